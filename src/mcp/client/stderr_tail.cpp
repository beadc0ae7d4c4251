/*
 * Splits a child's standard error into lines, keeps the newest in a bounded tail, and searches
 * them for signs of a missing dependency. The reading coroutine hands each line to the recorder,
 * which decodes, redacts, strips and trims it before storing it. Classification therefore matches
 * cleaned text, not the raw bytes. Recorder and classifier meet only in the tail, whose mutex each
 * takes for itself, so a caller must not already hold it.
 */
#include "mcp/client/stderr_tail.hpp"

#include <array>
#include <limits>
#include <span>

#include "core/child_process.hpp"
#include "core/text.hpp"

namespace tarvex::mcp::client {

namespace {

// Drops ESC and a control sequence that follows it, and every C0 and C1 control but TAB.
std::string strip_controls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        auto c = utf8_char_at(text, at);
        if (c.value == 0x1B) {
            at += c.length;
            // For "ESC[31mred" the parameters 3 and 1 lie below 0x40 and the final m ends the
            // sequence, leaving "red". Without a final character the rest of the line is dropped;
            // an ESC not followed by [ loses only itself.
            if (at < text.size() && text[at] == '[') {
                ++at;
                while (at < text.size()) {
                    auto inner = utf8_char_at(text, at);
                    at += inner.length;
                    if (inner.value >= 0x40 && inner.value <= 0x7E)
                        break;
                }
            }
            continue;
        }
        // Tests the decoded character, not its bytes: the euro sign contains byte 0x82 but is
        // U+20AC, so it stays.
        bool control = (c.value < 0x20 && c.value != '\t') || (c.value >= 0x7F && c.value <= 0x9F);
        if (!control)
            out.append(text.substr(at, c.length));
        at += c.length;
    }
    return out;
}

bool is_module_name(std::string_view name)
{
    if (name.empty() || name.size() > 128)
        return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok)
            return false;
    }
    return true;
}

enum class Quoted { Absent, Unclosed, Invalid, Valid };

// Looks at the first occurrence of the marker only, and writes `module` only when the result is
// Valid.
Quoted quoted_after(std::string_view line, std::string_view marker, std::string& module)
{
    auto at = line.find(marker);
    if (at == std::string_view::npos)
        return Quoted::Absent;
    auto rest = line.substr(at + marker.size());
    auto end = rest.find('\'');
    if (end == std::string_view::npos)
        return Quoted::Unclosed;
    if (!is_module_name(rest.substr(0, end)))
        return Quoted::Invalid;
    module.assign(rest.substr(0, end));
    return Quoted::Valid;
}

std::optional<StdioStartupFailure> classify_line(std::string_view line)
{
    std::string module;
    auto python = quoted_after(line, "No module named '", module);
    if (python == Quoted::Valid)
        return StdioStartupFailure{"dependency_missing", module};
    // A closed but unusable Python name skips the Node form for this line.
    if (python != Quoted::Invalid && quoted_after(line, "Cannot find module '", module) == Quoted::Valid)
        return StdioStartupFailure{"dependency_missing", module};
    // Also catches names refused above: "Cannot find module '/app/x.js'" has slashes, so it is
    // reported without a module name.
    for (std::string_view marker : {"MODULE_NOT_FOUND", "Cannot find module", "command not found"})
        if (line.find(marker) != std::string_view::npos)
            return StdioStartupFailure{"dependency_missing", std::nullopt};
    return std::nullopt;
}

} // namespace

void record_stderr_line(StderrTail& tail, std::string_view raw, std::vector<std::string> const& redaction_values)
{
    // The cut comes before decoding because it can fall inside a multi-byte character.
    auto text = utf8_lossy(raw.substr(0, stderr_line_max_bytes));
    for (auto const& value : redaction_values)
        if (!value.empty())
            text = replace_every(text, value, "[REDACTED]");
    // Trimming follows stripping, so a line of only colour codes and spaces becomes empty and is
    // not stored.
    auto cleaned = std::string(trim_unicode_whitespace(strip_controls(text)));
    if (cleaned.empty())
        return;
    std::lock_guard lock(tail.mutex);
    auto size = static_cast<std::uint64_t>(cleaned.size());
    tail.total_bytes = size > std::numeric_limits<std::uint64_t>::max() - tail.total_bytes
                           ? std::numeric_limits<std::uint64_t>::max()
                           : tail.total_bytes + size;
    tail.lines.push_back(std::move(cleaned));
    // Sixteen lines of 4096 bytes fill the 65536 exactly; one more byte evicts the oldest line.
    while (tail.lines.size() > stderr_tail_max_lines || (tail.total_bytes > stderr_tail_max_bytes && !tail.lines.empty())) {
        auto oldest = static_cast<std::uint64_t>(tail.lines.front().size());
        tail.total_bytes = oldest > tail.total_bytes ? 0 : tail.total_bytes - oldest;
        tail.lines.pop_front();
    }
}

std::optional<StdioStartupFailure> classify_stdio_startup_failure(StderrTail const& tail)
{
    std::lock_guard lock(tail.mutex);
    for (auto line = tail.lines.rbegin(); line != tail.lines.rend(); ++line)
        if (auto found = classify_line(*line))
            return found;
    return std::nullopt;
}

// The parameters are taken by value so that the coroutine owns them across its suspensions.
boost::asio::awaitable<void> read_mcp_stderr(std::vector<std::string> redaction_values, std::shared_ptr<child::Child> child,
                                             std::shared_ptr<StderrTail> tail)
{
    std::array<char, stderr_read_buffer_bytes> buffer{};
    // Bytes past the kept ones are dropped as they arrive, up to the next newline.
    std::string line;
    while (true) {
        auto read = co_await child->read_some(child::OutputStream::Error, std::span<char>(buffer));
        if (!read || *read == 0)
            break;
        std::string_view chunk(buffer.data(), *read);
        while (!chunk.empty()) {
            auto end = chunk.find('\n');
            auto piece = chunk.substr(0, end);
            // With 4000 bytes held and a piece of 500, 96 are appended and 404 dropped.
            if (line.size() < stderr_line_max_bytes) {
                line.append(piece.substr(0, stderr_line_max_bytes - line.size()));
            }
            // No newline yet: `line` is kept and the next read continues it.
            if (end == std::string_view::npos)
                break;
            record_stderr_line(*tail, line, redaction_values);
            line.clear();
            chunk.remove_prefix(end + 1);
        }
    }
    // The output can end without a final newline, and that last line may hold the startup error.
    if (!line.empty())
        record_stderr_line(*tail, line, redaction_values);
}

} // namespace tarvex::mcp::client

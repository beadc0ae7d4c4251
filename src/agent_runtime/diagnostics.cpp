#include "agent_runtime/diagnostics.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace tarvex::agent_runtime {

namespace {

constexpr std::array<std::string_view, 12> redaction_keys = {
    "api_key",       "apikey",          "authorization",    "bearer ",       "access_token", "refreshtoken",
    "refresh_token", "capabilitytoken", "capability_token", "client_secret", "password",     "cookie",
};

} // namespace

// The checks run on the bytes: the token and the keys are ASCII, so looking for them in the
// bytes finds exactly what looking in the decoded text would (an invalid sequence decodes to
// U+FFFD, which is part of neither).
std::string redact_diagnostic(std::string_view line, std::string_view control_token)
{
    if (!control_token.empty() && line.find(control_token) != std::string_view::npos)
        return std::string(redacted_diagnostic_line);
    auto const lower = ascii_lowercase(line);
    for (auto key : redaction_keys) {
        if (lower.find(key) != std::string::npos)
            return std::string(redacted_diagnostic_line);
    }
    return std::string(line);
}

void DiagnosticsBuffer::push(std::string_view text)
{
    std::lock_guard lock(mutex_);
    if (text.size() >= diagnostics_capacity_bytes) {
        bytes_.assign(text.end() - diagnostics_capacity_bytes, text.end());
        return;
    }
    auto overflow = bytes_.size() + text.size();
    if (overflow > diagnostics_capacity_bytes)
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(overflow - diagnostics_capacity_bytes));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
}

std::string DiagnosticsBuffer::contents() const
{
    std::lock_guard lock(mutex_);
    return std::string(bytes_.begin(), bytes_.end());
}

std::vector<std::string> DiagnosticLineSplitter::feed(std::string_view chunk)
{
    std::vector<std::string> kept;
    // Only the new bytes are looked through: the unfinished line before them holds no end.
    std::size_t const scanned = pending_.size();
    pending_.append(chunk);
    std::size_t start = 0;
    while (true) {
        auto end = pending_.find('\n', std::max(start, scanned));
        if (end == std::string::npos)
            break;
        kept.push_back(redact_diagnostic(std::string_view(pending_).substr(start, end + 1 - start), control_token_));
        start = end + 1;
    }
    pending_.erase(0, start);
    // The bound is checked after the complete lines are out, so a long line whose line feed
    // arrives in this chunk is still kept as a line.
    if (pending_.size() > diagnostics_pending_bound) {
        pending_.clear();
        kept.emplace_back(redacted_oversized_diagnostic_line);
    }
    return kept;
}

std::vector<std::string> DiagnosticLineSplitter::finish()
{
    std::vector<std::string> kept;
    if (!pending_.empty())
        kept.push_back(redact_diagnostic(pending_, control_token_));
    pending_.clear();
    return kept;
}

} // namespace tarvex::agent_runtime

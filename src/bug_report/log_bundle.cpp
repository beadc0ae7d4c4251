/*
 * Builds the diagnostics bundle in memory: each log file is read up to a fixed size, split into
 * lines, redacted line by line and appended to one Payload, which is then gzipped, hashed and
 * base64-encoded. Both files add to the same Payload in turn, so the size limit and the counts
 * cover them together, and the limit is measured on redacted text, not on the raw lines. A file
 * that cannot be used is passed over, while a failed compression ends the export with an error.
 */
#include "bug_report/log_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include "bug_report/diagnostics_log.hpp"
#include "bug_report/redaction.hpp"
#include "core/crypto.hpp"
#include "core/scope_guard.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tarvex::bug_report {

namespace fs = std::filesystem;

namespace {

// A file that keeps growing while its rotation fails is read only as far as the payload could
// use it, with room for the line that crosses the limit.
constexpr std::size_t max_file_read_bytes = 2 * bundle_payload_limit;

struct Payload {
    std::string bytes;
    std::uint64_t line_count = 0;
    std::uint64_t file_count = 0;
    bool truncated = false;
};

std::string bundle_line(std::string_view line)
{
    nlohmann::json value;
    // A line that is not JSON becomes an object with the one member "message", so that the output
    // stays JSON Lines.
    if (auto parsed = parse_json_text(line))
        value = std::move(*parsed);
    else
        value = nlohmann::json{{"message", redact_text(line)}};
    redact_bundle_value(value, std::nullopt);
    // Without an indent the result is one physical line, since line breaks inside strings are
    // escaped. The replace handler substitutes U+FFFD for invalid UTF-8, where the default would
    // throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The file's first bytes up to the limit, cut after its last whole line when it is longer;
// none when it cannot be opened or read.
std::optional<std::pair<std::string, bool>> read_prefix(fs::path const& path)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the fstat check then
    // turns away everything but a regular file.
    int const fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    ScopeGuard close_file([fd] { ::close(fd); });
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // The one extra byte tells a file of exactly the limit, which is whole, from a longer one.
    std::string bytes(max_file_read_bytes + 1, '\0');
    std::size_t used = 0;
    while (used < bytes.size()) {
        ssize_t const n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    bool const cut = used > max_file_read_bytes;
    // Ending on a newline also avoids splitting a UTF-8 character, which would make add_file skip
    // the whole file. With no newline in range, rfind gives npos and npos + 1 is 0, so the text is
    // empty.
    bytes.resize(cut ? bytes.rfind('\n', max_file_read_bytes) + 1 : used);
    return std::pair{std::move(bytes), cut};
}

void add_file(Payload& payload, fs::path const& path)
{
    auto read = read_prefix(path);
    // A missing, unreadable or non-UTF-8 file is skipped and not counted.
    if (!read || !is_valid_utf8(read->first))
        return;
    payload.file_count += 1;
    if (read->second)
        payload.truncated = true;
    std::string_view text = read->first;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (payload.bytes.size() >= bundle_payload_limit) {
            payload.truncated = true;
            return;
        }
        auto out = bundle_line(line);
        // The 1 is the newline: with 100 bytes left a 99-byte line fits and a 100-byte one does
        // not. Lines go in whole or not at all.
        if (payload.bytes.size() + out.size() + 1 > bundle_payload_limit) {
            payload.truncated = true;
            return;
        }
        payload.bytes += out;
        payload.bytes += '\n';
        payload.line_count += 1;
    }
}

} // namespace

void redact_bundle_value(nlohmann::json& value, std::optional<std::string_view> name)
{
    // The name is checked before the type, so {"error": {"code": 5}} loses the whole object, its
    // number included.
    if (name && is_sensitive_user_data_key(*name)) {
        value = std::string(redacted_user_data);
        return;
    }
    if (value.is_string()) {
        value = redact_text(value.get_ref<std::string const&>());
    } else if (value.is_array()) {
        for (auto& element : value)
            redact_bundle_value(element, std::nullopt);
    } else if (value.is_object()) {
        for (auto& [key, member] : value.items())
            redact_bundle_value(member, key);
    }
}

Result<std::string> gzip_compress(std::string_view payload)
{
    z_stream stream{};
    // Window bits 31: a gzip wrapper around a 32 KiB window.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(AppError::other(stream.msg ? stream.msg : "deflateInit2 failed"));
    gz_header header{};
    header.time = 0;
    header.os = 255;
    // zlib keeps this pointer instead of copying the header, so the header must live until deflate
    // has written it.
    deflateSetHeader(&stream, &header);
    // The bound is taken after the header is set, because it depends on it. With this much room a
    // single Z_FINISH call can consume the whole payload.
    std::string out(deflateBound(&stream, static_cast<uLong>(payload.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    stream.avail_in = static_cast<uInt>(payload.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int const status = deflate(&stream, Z_FINISH);
    std::string message = stream.msg ? stream.msg : "deflate failed";
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        return std::unexpected(AppError::other(message));
    return out;
}

// A directory with neither file still gives a bundle, with zero counts and the gzip of an empty
// payload.
Result<DiagnosticsLogBundle> export_diagnostics_bundle_from(fs::path const& directory)
{
    Payload payload;
    add_file(payload, directory / std::string(diagnostics_rotated_name));
    add_file(payload, directory / std::string(diagnostics_file_name));
    auto compressed = TRY(gzip_compress(payload.bytes));
    // The source size is that of the redacted lines, not of the files on disk. The hash covers the
    // gzip bytes, so a receiver must decode the base64 before comparing it.
    return DiagnosticsLogBundle{
        .encoding = std::string(bundle_encoding),
        .file_count = payload.file_count,
        .line_count = payload.line_count,
        .source_bytes = payload.bytes.size(),
        .compressed_bytes = compressed.size(),
        .sha256 = hex_lower(sha256(compressed)),
        .content_base64 = base64_encode(compressed),
        .truncated = payload.truncated,
    };
}

Result<DiagnosticsLogBundle> export_diagnostics_bundle()
{
    auto directory = diagnostics_log_dir();
    if (!directory)
        return std::unexpected(AppError::other("诊断日志目录不可用"));
    return export_diagnostics_bundle_from(*directory);
}

nlohmann::json serialize_diagnostics_log_bundle(DiagnosticsLogBundle const& bundle)
{
    return nlohmann::json{
        {"encoding", bundle.encoding},
        {"file_count", bundle.file_count},
        {"line_count", bundle.line_count},
        {"source_bytes", bundle.source_bytes},
        {"compressed_bytes", bundle.compressed_bytes},
        {"sha256", bundle.sha256},
        {"content_base64", bundle.content_base64},
        {"truncated", bundle.truncated},
    };
}

} // namespace tarvex::bug_report

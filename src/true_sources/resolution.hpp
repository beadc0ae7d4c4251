#pragma once
// Re-checking one reference against its source. Only local documents are read again, and only
// inside an added project or the data directory; "web" and "public_pdf" are never fetched.
// Claims are marked "source_changed" only on a definite change of the file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "true_sources/bundle.hpp"

namespace tarvex::shell {
class AppHandle;
}
namespace tarvex::project_context {
class LocalProjectPermissionState;
}

namespace tarvex::true_sources {

// Larger local documents count as changed without being read.
inline constexpr std::uint64_t max_reread_bytes = 52'428'800;
// Characters (scalar values) of an excerpt, cut before hashing.
inline constexpr std::size_t max_excerpt_chars = 4000;

struct TrueSourceResolution {
    TrueSourceReference reference;
    VerificationVerdict verdict = VerificationVerdict::Unable;
    bool source_changed = false;
};

// {"reference", "verdict", "sourceChanged"}.
[[nodiscard]] nlohmann::ordered_json to_json(TrueSourceResolution const& resolution);

// Pieces after each "\n", each without its "\n" and one "\r" before it; a last piece without
// "\n" is kept as it is; no line after a final "\n"; none for an empty text.
[[nodiscard]] std::vector<std::string_view> split_document_lines(std::string_view text);

// 1-based, both included, end within the text.
struct LineRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// "L12", "L3-L7", "3-7", " L3 - 7 ": trimmed, leading capital "L"s dropped, at most two parts at
// "-", each an unsigned decimal (one "+" allowed). Valid when 1 <= start <= line_count and
// start <= end; the end is clamped to line_count.
[[nodiscard]] std::optional<LineRange> parse_line_locator(std::string_view locator, std::size_t line_count);

// The first `count` characters of valid UTF-8 text.
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t count);

// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// The file's bytes; none when the file is definitely not the recorded one (gone: ENOENT or
// ENOTDIR; not a regular file; over max_reread_bytes); io with its kind for any other open,
// stat or read failure. One descriptor, opened without blocking, judged by fstat, read at most
// max_reread_bytes + 1 bytes: a FIFO or device is never read, a swapped path cannot deceive.
using DocumentRead = Result<std::optional<std::string>>;
[[nodiscard]] DocumentRead read_local_document(std::filesystem::path const& path);

// The canonical path of an absolute locator when it lies inside an added project or the data
// directory. A missing file is judged by its nearest existing ancestor, and only when what is
// missing is plainly absent (no dangling link, no ".."), so nothing outside can be probed.
[[nodiscard]] std::optional<std::filesystem::path>
allowed_document_path(project_context::LocalProjectPermissionState const& projects,
                      std::filesystem::path const& data_directory, std::string_view locator);

struct ResolveOptions {
    // How a local document is read, on the blocking pool.
    std::function<DocumentRead(std::filesystem::path const&)> read_document = &read_local_document;
};

// The command's body: the span's row (storage when missing), the kind and the whole reference
// decoded, then the checks in order. Fails without writing on a transient read failure (io),
// a failed conversion or plain text that is not UTF-8 (io).
[[nodiscard]] boost::asio::awaitable<Result<TrueSourceResolution>>
resolve_true_source_reference(shell::AppHandle& app, storage::StorageEngine const& storage,
                              project_context::LocalProjectPermissionState const& projects, std::string reference_id,
                              ResolveOptions options);
// The same with options at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<TrueSourceResolution>>
resolve_true_source_reference(shell::AppHandle& app, storage::StorageEngine const& storage,
                              project_context::LocalProjectPermissionState const& projects, std::string reference_id)
{
    return resolve_true_source_reference(app, storage, projects, std::move(reference_id), {});
}

// Marks every claim linked to the span, by any relation, "source_changed" (verdict and reason
// code) in one immediate transaction; answers the reference unchanged with "source_changed".
[[nodiscard]] boost::asio::awaitable<Result<TrueSourceResolution>>
mark_claims_source_changed(storage::StorageEngine const& storage, TrueSourceReference reference,
                           std::string reference_id);

} // namespace tarvex::true_sources

#pragma once
// File-type helpers of attachments and the pre-flight check of one file before it is attached.
// The check looks at metadata and opens the file without reading it; it never blocks on a
// FIFO or a device, because only regular files pass and the open does not wait.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::chat {

// At most this many files are checked per call; the rest are "too_many_files".
inline constexpr std::size_t max_preflight_files = 9;
inline constexpr std::uint64_t max_attachment_bytes = 50ull * 1024 * 1024;

// Each takes an extension already lower-cased (ASCII), or none.
[[nodiscard]] bool is_text_attachment_ext(std::optional<std::string_view> extension);
[[nodiscard]] bool is_convertible_document_ext(std::optional<std::string_view> extension);
[[nodiscard]] bool is_image_attachment_ext(std::optional<std::string_view> extension);
[[nodiscard]] std::string_view guess_attachment_mime(std::optional<std::string_view> extension);

// The text after the last dot of a file name, ASCII-lower-cased; none without a dot, when the
// only dot starts the name, or when the text is not valid UTF-8.
[[nodiscard]] std::optional<std::string> file_extension(std::string_view file_name);

struct AttachmentPreflightItem {
    std::string input_path;
    bool accepted = false;
    std::string path;
    std::string filename;
    std::uint64_t size_bytes = 0;
    std::string mime_type;
    std::string error_code;
};

// inputPath, accepted, then path/filename/sizeBytes/mimeType or errorCode.
[[nodiscard]] nlohmann::ordered_json to_json(AttachmentPreflightItem const& item);

// The verdict for the path at `position` of the list. Blocking: run it off the async workers.
[[nodiscard]] AttachmentPreflightItem preflight_attachment(std::string const& input_path, std::size_t position);
// The verdicts for a list, one path at a time on the blocking pool, in list order.
[[nodiscard]] boost::asio::awaitable<std::vector<AttachmentPreflightItem>>
preflight_attachments(Runtime& runtime, std::vector<std::string> paths);

} // namespace tarvex::chat

#include "chat/attachments.hpp"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"

namespace tarvex::chat {

namespace {

template <std::size_t N>
bool contains(std::array<std::string_view, N> const& list, std::optional<std::string_view> extension)
{
    if (!extension)
        return false;
    for (auto candidate : list)
        if (candidate == *extension)
            return true;
    return false;
}

constexpr std::array<std::string_view, 29> text_extensions = {
    "c",   "h",   "md",  "ts",  "js",  "rs",   "py",   "go",   "rb",   "txt",
    "csv", "tsv", "yml", "sql", "log", "ini",  "tsx",  "jsx",  "php",  "cpp",
    "css", "htm", "xml", "json", "toml", "yaml", "java", "html", "markdown",
};
constexpr std::array<std::string_view, 8> document_extensions = {"docx", "xlsx", "pptx", "html",
                                                                 "pdf",  "xls",  "htm",  "xml"};
constexpr std::array<std::string_view, 5> image_extensions = {"png", "jpg", "gif", "jpeg", "webp"};

AttachmentPreflightItem rejected(std::string const& input_path, std::string_view code)
{
    AttachmentPreflightItem item;
    item.input_path = input_path;
    item.error_code = std::string(code);
    return item;
}

} // namespace

bool is_text_attachment_ext(std::optional<std::string_view> extension) { return contains(text_extensions, extension); }

bool is_convertible_document_ext(std::optional<std::string_view> extension)
{
    return contains(document_extensions, extension);
}

bool is_image_attachment_ext(std::optional<std::string_view> extension) { return contains(image_extensions, extension); }

std::string_view guess_attachment_mime(std::optional<std::string_view> extension)
{
    if (!extension)
        return "text/plain";
    auto e = *extension;
    if (e == "md" || e == "markdown")
        return "text/markdown";
    if (e == "json")
        return "application/json";
    if (e == "html" || e == "htm")
        return "text/html";
    if (e == "docx")
        return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    if (e == "xlsx")
        return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    if (e == "pptx")
        return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
    if (e == "pdf")
        return "application/pdf";
    if (e == "csv")
        return "text/csv";
    if (e == "tsv")
        return "text/tab-separated-values";
    if (e == "xml")
        return "application/xml";
    if (e == "xls")
        return "application/vnd.ms-excel";
    if (e == "png")
        return "image/png";
    if (e == "jpg" || e == "jpeg")
        return "image/jpeg";
    if (e == "gif")
        return "image/gif";
    if (e == "webp")
        return "image/webp";
    return "text/plain";
}

std::optional<std::string> file_extension(std::string_view file_name)
{
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    auto extension = file_name.substr(dot + 1);
    if (!is_valid_utf8(extension))
        return std::nullopt;
    return ascii_lowercase(extension);
}

nlohmann::ordered_json to_json(AttachmentPreflightItem const& item)
{
    nlohmann::ordered_json value;
    value["inputPath"] = item.input_path;
    value["accepted"] = item.accepted;
    if (item.accepted) {
        value["path"] = item.path;
        value["filename"] = item.filename;
        value["sizeBytes"] = item.size_bytes;
        value["mimeType"] = item.mime_type;
    } else {
        value["errorCode"] = item.error_code;
    }
    return value;
}

AttachmentPreflightItem preflight_attachment(std::string const& input_path, std::size_t position)
{
    if (position >= max_preflight_files)
        return rejected(input_path, "too_many_files");

    // The system would end the path at a NUL and judge another file. A pasted path's line ending
    // is not part of the name unless an entry bears it; the verdict still quotes the input.
    auto named = user_path(input_path, PathUse::Read);
    if (!named)
        return rejected(input_path, "unreadable");
    auto const path = std::move(*named).native();
    // The entry itself: a link is judged as a link, not as what it points to.
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0)
        return rejected(input_path, errno == ENOENT ? "not_found" : "unreadable");
    if (!S_ISREG(entry.st_mode))
        return rejected(input_path, "not_regular_file");
    auto size = static_cast<std::uint64_t>(entry.st_size);
    if (size > max_attachment_bytes)
        return rejected(input_path, "file_too_large");

    std::error_code canonical_error;
    auto canonical = std::filesystem::canonical(path, canonical_error);
    if (canonical_error)
        return rejected(input_path, "unreadable");

    // O_NONBLOCK: if the path was swapped for a FIFO since the check above, the open must not
    // wait for a writer; fstat on the descriptor then judges what was actually opened.
    int fd = ::open(canonical.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return rejected(input_path, "unreadable");
    struct stat opened {};
    bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    ::close(fd);
    if (!regular)
        return rejected(input_path, "not_regular_file");

    auto name = canonical.filename().string();
    auto extension = file_extension(name);
    std::optional<std::string_view> ext_view;
    if (extension)
        ext_view = *extension;
    if (is_image_attachment_ext(ext_view))
        return rejected(input_path, "image_unsupported");
    if (!is_text_attachment_ext(ext_view) && !is_convertible_document_ext(ext_view))
        return rejected(input_path, "unsupported_type");

    AttachmentPreflightItem item;
    item.input_path = input_path;
    item.accepted = true;
    item.path = utf8_lossy(canonical.string());
    item.filename = name.empty() || !is_valid_utf8(name) ? "untitled" : name;
    item.size_bytes = size;
    item.mime_type = std::string(guess_attachment_mime(ext_view));
    return item;
}

asio::awaitable<std::vector<AttachmentPreflightItem>> preflight_attachments(Runtime& runtime,
                                                                          std::vector<std::string> paths)
{
    std::vector<AttachmentPreflightItem> items;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto const& path = paths[i];
        auto item = co_await run_blocking(runtime, [&path, i] { return preflight_attachment(path, i); });
        items.push_back(std::move(item));
    }
    co_return items;
}

} // namespace tarvex::chat

#include "platform/shell/asset_type.hpp"

#include <magic.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tarvex::shell {

namespace {

constexpr std::string_view log_target = "tarvex::platform::shell::asset_protocol";
// libmagic only needs the leading bytes; big fonts and images need not be scanned whole.
constexpr std::size_t magic_sniff_bytes = 16 * 1024;

std::string_view extension_of(std::string_view key)
{
    auto const slash = key.rfind('/');
    auto const name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    auto const dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

std::optional<std::string_view> type_by_extension(std::string_view key)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> types{{
        {"html", "text/html"},        {"htm", "text/html"},        {"js", "text/javascript"},
        {"mjs", "text/javascript"},   {"css", "text/css"},         {"json", "application/json"},
        {"map", "application/json"},  {"svg", "image/svg+xml"},    {"png", "image/png"},
        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
        {"webp", "image/webp"},       {"avif", "image/avif"},      {"ico", "image/x-icon"},
        {"woff", "font/woff"},        {"woff2", "font/woff2"},     {"ttf", "font/ttf"},
        {"otf", "font/otf"},          {"md", "text/markdown"},     {"txt", "text/plain"},
        {"wasm", "application/wasm"}, {"xml", "application/xml"},  {"pdf", "application/pdf"},
    }};
    auto const extension = extension_of(key);
    for (auto const& [name, type] : types)
        if (equals_ignoring_ascii_case(extension, name))
            return type;
    return std::nullopt;
}

// libmagic's verdict "type; charset=encoding". A handle is not safe for concurrent use.
std::optional<std::string> sniff_type(std::span<std::uint8_t const> bytes)
{
    static std::mutex mutex;
    static magic_t cookie = nullptr;
    static bool opened = false;
    std::lock_guard lock(mutex);
    if (!opened) {
        opened = true;
        cookie = ::magic_open(MAGIC_MIME_TYPE | MAGIC_MIME_ENCODING);
        if (cookie && ::magic_load(cookie, nullptr) != 0) {
            log::warn(log_target, "magic database failed to load", {{"reason", ::magic_error(cookie)}});
            ::magic_close(cookie);
            cookie = nullptr;
        }
    }
    if (!cookie || bytes.empty())
        return std::nullopt;
    auto const* verdict = ::magic_buffer(cookie, bytes.data(), std::min(bytes.size(), magic_sniff_bytes));
    if (!verdict)
        return std::nullopt;
    return std::string(verdict);
}

} // namespace

std::string asset_content_type(std::string_view key, std::span<std::uint8_t const> bytes)
{
    auto const by_extension = type_by_extension(key);
    // Text formats (scripts, style sheets, pages, SVG) are told apart only by their names;
    // the leading bytes decide for binary data that libmagic recognises.
    if (auto verdict = sniff_type(bytes)) {
        std::string_view text = *verdict;
        auto const separator = text.find("; charset=");
        auto const type = text.substr(0, separator);
        auto const charset = separator == std::string_view::npos ? std::string_view() : text.substr(separator + 10);
        bool const binary = charset == "binary";
        bool const identified = type != "application/octet-stream" && !type.empty() && type.find('/') != std::string_view::npos;
        if (identified && (binary || !by_extension))
            return std::string(type);
    }
    return std::string(by_extension.value_or("application/octet-stream"));
}

} // namespace tarvex::shell

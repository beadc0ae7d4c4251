#include "platform/shell/asset_protocol.hpp"

#include <magic.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tarvex::shell {

namespace {

constexpr std::string_view log_target = "tarvex::platform::shell::asset_protocol";
constexpr std::string_view entry_page_key = "/index.html";
// libmagic only needs the leading bytes; big fonts and images need not be scanned whole.
constexpr std::size_t magic_sniff_bytes = 16 * 1024;

// Percent-escapes are decoded when the path is a valid escaped string; a path with a broken
// escape is looked up as it stands, and so finds nothing but the fall-backs.
std::string decode_percent(std::string_view path)
{
    auto escaped = boost::urls::make_pct_string_view(path);
    if (!escaped)
        return std::string(path);
    return escaped->decode();
}

std::string asset_key_for(std::string_view request_path)
{
    if (request_path.ends_with('/'))
        request_path.remove_suffix(1);
    auto path = decode_percent(request_path);
    if (path.empty())
        return std::string(entry_page_key);
    if (path.starts_with('/'))
        path.erase(0, 1);
    return "/" + path;
}

// The first of key, key.html, key/index.html and the entry page that the provider has.
std::optional<std::pair<std::string, std::vector<std::uint8_t>>> find_asset(AssetProvider const& provider,
                                                                             std::string const& key)
{
    std::array<std::string, 4> const candidates{key, key + ".html", key + "/index.html", std::string(entry_page_key)};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (auto bytes = provider.get(candidates[i]))
            return std::pair{candidates[i], std::move(*bytes)};
        if (i + 1 < candidates.size())
            log::debug(log_target, "asset not found, trying the next name",
                       {{"path", candidates[i]}, {"next", candidates[i + 1]}});
    }
    return std::nullopt;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string_view> split_blanks(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i]))
            ++i;
        std::size_t const start = i;
        while (i < text.size() && !is_blank(text[i]))
            ++i;
        if (i > start)
            words.push_back(text.substr(start, i - start));
    }
    return words;
}

// Replaces every placeholder by a fresh nonce; gives the nonces in page order.
std::vector<std::uint64_t> replace_nonces(std::string& page, std::string_view placeholder)
{
    std::vector<std::uint64_t> nonces;
    std::size_t at = 0;
    while ((at = page.find(placeholder, at)) != std::string::npos) {
        auto const nonce = random_u64();
        auto const text = std::to_string(nonce);
        page.replace(at, placeholder.size(), text);
        at += text.size();
        nonces.push_back(nonce);
    }
    return nonces;
}

void add_sources(PolicyDirectives& directives, std::string_view name, std::vector<std::uint64_t> const& nonces,
                 std::vector<std::string> const& hashes)
{
    if (nonces.empty() && hashes.empty())
        return;
    auto& sources = directives[std::string(name)];
    if (std::ranges::find(sources, "'self'") == sources.end())
        sources.emplace_back("'self'");
    for (auto nonce : nonces)
        sources.push_back(fmt::format("'nonce-{}'", nonce));
    sources.insert(sources.end(), hashes.begin(), hashes.end());
}

std::string rewrite_page(AssetProvider const& provider, std::string_view key, std::string& page,
                         std::string_view policy)
{
    auto directives = parse_policy(policy);
    std::vector<std::string> script_hashes;
    std::vector<std::string> style_hashes;
    for (auto& source : provider.hash_sources(key))
        (source.kind == HashSourceKind::Script ? script_hashes : style_hashes).push_back(std::move(source.text));

    auto const script_nonces = replace_nonces(page, script_nonce_placeholder);
    add_sources(directives, "script-src", script_nonces, script_hashes);
    auto const style_nonces = replace_nonces(page, style_nonce_placeholder);
    add_sources(directives, "style-src", style_nonces, style_hashes);
    return write_policy(directives);
}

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

PolicyDirectives parse_policy(std::string_view policy)
{
    PolicyDirectives directives;
    while (!policy.empty()) {
        auto const semicolon = policy.find(';');
        auto const part = policy.substr(0, semicolon);
        policy = semicolon == std::string_view::npos ? std::string_view() : policy.substr(semicolon + 1);
        auto words = split_blanks(part);
        if (words.empty())
            continue;
        std::vector<std::string> sources(words.begin() + 1, words.end());
        // A repeated directive is ignored by browsers; keep the first.
        directives.try_emplace(std::string(words.front()), std::move(sources));
    }
    return directives;
}

std::string write_policy(PolicyDirectives const& directives)
{
    std::string text;
    for (auto const& [name, sources] : directives) {
        if (!text.empty())
            text += "; ";
        text += name;
        for (auto const& source : sources) {
            text += ' ';
            text += source;
        }
    }
    return text;
}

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

AssetResponse serve_asset(AssetProvider const& provider, std::optional<std::string_view> policy,
                          std::string_view request_path)
{
    auto const key = asset_key_for(request_path);
    auto found = find_asset(provider, key);
    if (!found) {
        auto message = fmt::format("asset not found: {}", key);
        log::error(log_target, "asset request failed", {{"path", key}, {"error", message}});
        AssetResponse failure;
        failure.status = 500;
        failure.content_type = "text/plain";
        failure.body.assign(message.begin(), message.end());
        return failure;
    }

    auto& [found_key, bytes] = *found;
    AssetResponse response;
    response.content_type = asset_content_type(found_key, bytes);
    if (found_key.ends_with(".html") && policy) {
        auto page = utf8_lossy(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
        response.content_security_policy = rewrite_page(provider, found_key, page, *policy);
        response.body.assign(page.begin(), page.end());
        return response;
    }
    response.body = std::move(bytes);
    return response;
}

} // namespace tarvex::shell

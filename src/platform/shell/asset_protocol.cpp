#include "platform/shell/asset_protocol.hpp"

#include <algorithm>
#include <array>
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
    auto stored_type = provider.stored_content_type(found_key);
    response.content_type = stored_type ? std::string(*stored_type) : asset_content_type(found_key, bytes);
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

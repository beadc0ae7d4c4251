#pragma once
// The application protocol that serves the embedded front-end: the asset provider interface,
// the content-security-policy rewrite of HTML pages and the serving of one request.
// Pure logic, no GTK: the window layer hands each request of its custom scheme to serve_asset.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/asset_type.hpp"

namespace tarvex::shell {

// The nonce placeholders the front-end build writes into a page's nonce attributes, e.g.
// <style nonce="__TARVEX_STYLE_NONCE__">. Every load of the page replaces each occurrence by a
// fresh random number and adds the matching "'nonce-N'" source to the page's policy. These two
// tokens are the contract with the front-end build; they are defined here and nowhere else.
inline constexpr std::string_view script_nonce_placeholder = "__TARVEX_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__TARVEX_STYLE_NONCE__";

enum class HashSourceKind : std::uint8_t { Script, Style };

// A content-security-policy source such as "'sha256-...='" and the directive it belongs to.
struct HashSource {
    HashSourceKind kind = HashSourceKind::Script;
    std::string text;
};

// The embedded front-end: asset keys are "/"-rooted, case-sensitive paths below the front-end
// folder ("/index.html", "/assets/index.js").
class AssetProvider {
public:
    virtual ~AssetProvider() = default;
    // The asset's uncompressed bytes, or none when the key is unknown or its data is damaged.
    [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
    // The MIME type fixed when the asset was stored, if this provider keeps one; serve_asset
    // decides the type from the key and the bytes otherwise.
    [[nodiscard]] virtual std::optional<std::string_view> stored_content_type(std::string_view) const
    {
        return std::nullopt;
    }
    // The hash sources for a page: those that apply to every page, then the page's own.
    [[nodiscard]] virtual std::vector<HashSource> hash_sources(std::string_view page_key) const = 0;
    // Every key with its bytes as stored (compressed, or as they are), in key order.
    virtual void iterate(std::function<void(std::string_view key, std::span<std::uint8_t const> stored)> const& visit) const = 0;
};

struct AssetResponse {
    std::uint16_t status = 200;
    std::string content_type;
    std::optional<std::string> content_security_policy; // only for HTML pages
    std::vector<std::uint8_t> body;
};

// Serves one request path of the application protocol. Unknown paths fall back to
// path.html, path/index.html and the entry page; when nothing is found the answer is a 500
// with a plain-text body. HTML pages get fresh nonces and their policy header when a policy
// is given.
[[nodiscard]] AssetResponse serve_asset(AssetProvider const& provider, std::optional<std::string_view> policy,
                                        std::string_view request_path);

// A policy as directive name -> sources. Directive order is not significant.
using PolicyDirectives = std::map<std::string, std::vector<std::string>, std::less<>>;

[[nodiscard]] PolicyDirectives parse_policy(std::string_view policy);
[[nodiscard]] std::string write_policy(PolicyDirectives const& directives);

} // namespace tarvex::shell

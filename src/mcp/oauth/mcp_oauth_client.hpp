#pragma once
// The OAuth 2.0 client of one remote MCP plugin: authorization-server metadata (stored or
// discovered), the client's configuration, and the access token from the plugin's token store,
// refreshed when it is about to expire.
//
// Every request goes through the remote address policy of the MCP transports: the URL's host is
// resolved once and must be all loopback (http or https) or all public (https only); the transfer
// is pinned to those addresses, with no proxy and no redirects. A refused address fails before
// any packet is sent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "mcp/client/remote_address_policy.hpp"
#include "mcp/oauth/mcp_secret_store.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::mcp {

// Each discovery or token request.
inline constexpr std::chrono::milliseconds mcp_oauth_request_timeout{30'000};
// The protocol version that discovery requests announce.
inline constexpr std::string_view mcp_oauth_discovery_protocol_version = "2024-11-05";
// A token with fewer seconds than this left is refreshed before use.
inline constexpr std::uint64_t mcp_oauth_refresh_margin_seconds = 30;

// RFC 8414 metadata; the two endpoints are required, the rest kept when given.
struct McpOAuthServerMetadata {
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::optional<std::string> registration_endpoint;
    std::optional<std::string> issuer;
    std::optional<std::string> jwks_uri;
    std::optional<std::vector<std::string>> scopes_supported;
    std::optional<std::vector<std::string>> response_types_supported;
    std::optional<std::vector<std::string>> code_challenge_methods_supported;
    // Every other member, in the server's order.
    nlohmann::ordered_json other = nlohmann::ordered_json::object();
};

// Reads a metadata object; a failure says which member is wrong ("Metadata error: ...").
// Endpoints must be present; emptiness is the caller's test.
// `source_text`, the text the value was read from, gives the other members their written order
// (a parsed value keeps its members sorted by name).
[[nodiscard]] Result<McpOAuthServerMetadata> parse_mcp_oauth_metadata(nlohmann::json const& value,
                                                                                         std::string_view source_text = {});
// The eight named members first (null when absent), then the others.
[[nodiscard]] nlohmann::ordered_json mcp_oauth_metadata_json(McpOAuthServerMetadata const& metadata);

struct McpOAuthClientConfig {
    std::string client_id;
    std::optional<std::string> client_secret;
    std::vector<std::string> scopes;
    std::string redirect_uri;
    // The token endpoint authentication the server registered the client for (RFC 7591), when
    // known; otherwise the metadata decides.
    std::optional<std::string> token_endpoint_auth_method;
};

// How a token request authenticates the client: "none" (the id alone) without a secret; else
// the registered method when it is one of "client_secret_basic", "client_secret_post" and
// "none", else the first of those the metadata's token_endpoint_auth_methods_supported lists,
// else "client_secret_basic" (RFC 8414's default).
[[nodiscard]] std::string_view mcp_oauth_token_auth_method(McpOAuthClientConfig const& config,
                                                           McpOAuthServerMetadata const& metadata);

// The `resource` of protected-resource metadata must name the server's address, or a resource of
// the same origin whose path holds the server's path (trailing "/" aside); anything else is
// refused ("Metadata error: ...").
[[nodiscard]] Result<void> check_mcp_oauth_protected_resource(std::string_view server_url,
                                                              nlohmann::json const& resource);

// Why no access token came out: the user must authorise again, or something else failed.
struct McpOAuthTokenError {
    enum class Kind : std::uint8_t { AuthorizationRequired, Other };
    Kind kind = Kind::Other;
    std::string text;
};

// The answer of one policy-checked request: every status comes back with its body.
struct McpOAuthHttpAnswer {
    long status = 0;
    std::string body;
};

class McpOAuthClient {
public:
    using Clock = std::function<std::uint64_t()>;

    // The base address must be an absolute http or https URL with a host
    // ("URL parse error: ..." otherwise). The resolver and the clock are for tests.
    [[nodiscard]] static Result<McpOAuthClient>
    create(Runtime& runtime, std::string_view base_url, std::chrono::milliseconds timeout = mcp_oauth_request_timeout,
           client::RemoteMcpResolver resolver = {}, Clock clock = {});

    // The base address in its normalised form (the resource indicator of token requests).
    [[nodiscard]] std::string const& base_url() const { return base_url_; }

    // Replaces the client's credential store (none until set: the token is then unavailable).
    void set_token_store(McpOAuthTokenStore store) { token_store_.emplace(std::move(store)); }
    void set_metadata(McpOAuthServerMetadata metadata) { metadata_ = std::move(metadata); }
    [[nodiscard]] std::optional<McpOAuthServerMetadata> const& metadata() const { return metadata_; }

    // RFC 9728 protected-resource metadata of the base address, then the named authorization
    // server's RFC 8414 or OpenID Connect metadata (the base address's origin when no resource
    // metadata is found). Resource metadata that names another resource fails the discovery
    // (check_mcp_oauth_protected_resource). Sets and returns the metadata.
    [[nodiscard]] boost::asio::awaitable<Result<McpOAuthServerMetadata>> discover_metadata();

    // Refuses an empty client id or redirect address ("Client credentials error: ...").
    [[nodiscard]] Result<void> configure(McpOAuthClientConfig config);
    [[nodiscard]] std::optional<McpOAuthClientConfig> const& config() const { return config_; }

    // The stored access token; refreshed first when fewer than 30 seconds of its known lifetime
    // remain. No stored token, no refresh token, or a refresh that fails in any way: the user
    // must authorise again. A token store that cannot be read or written: Other.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, McpOAuthTokenError>> access_token();

    // A form POST to the token endpoint under the policy; the parsed token response, or the
    // reason ("OAuth error: ...", "HTTP error: ..."). Needs metadata and configuration.
    [[nodiscard]] boost::asio::awaitable<Result<McpOAuthTokenResponse>>
    request_token(std::vector<std::pair<std::string, std::string>> form);

    // One request under the address policy ("HTTP error: ..." when refused, not answered or
    // answered with a redirect, which is never followed).
    [[nodiscard]] boost::asio::awaitable<Result<McpOAuthHttpAnswer>>
    send(std::string method, std::string url, std::vector<std::string> headers, std::optional<std::string> body) const;

private:
    McpOAuthClient(Runtime& runtime, std::string base_url, std::chrono::milliseconds timeout,
                   client::RemoteMcpResolver resolver, Clock clock)
        : runtime_(&runtime), base_url_(std::move(base_url)), timeout_(timeout), resolver_(std::move(resolver)),
          clock_(std::move(clock))
    {
    }

    [[nodiscard]] boost::asio::awaitable<std::expected<std::string, McpOAuthTokenError>>
    refresh(StoredOAuthCredentials stored);

    Runtime* runtime_;
    std::string base_url_;
    std::chrono::milliseconds timeout_;
    client::RemoteMcpResolver resolver_;
    Clock clock_;
    std::optional<McpOAuthTokenStore> token_store_;
    std::optional<McpOAuthServerMetadata> metadata_;
    std::optional<McpOAuthClientConfig> config_;
};

// "a=b&c=d" with every name and value percent-encoded.
[[nodiscard]] std::string mcp_oauth_form_body(std::vector<std::pair<std::string, std::string>> const& form);

} // namespace tarvex::mcp

#pragma once
// The browser sign-in of a remote MCP plugin: the checks Tarvex makes itself and the pieces of
// the authorization-code grant with PKCE that the plugin's OAuth client does not do at launch
// (client registration, the authorization address, the code exchange).
//
// The verifier, the code, the tokens and the client secret are never logged; neither is an
// authorization address with its query.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::mcp {

class McpOAuthClient;
class McpOAuthTokenStore;
struct McpOAuthClientConfig;

inline constexpr std::string_view mcp_oauth_client_name = "Tarvex";

// 32 random bytes in base64url: 43 characters, 256 bits.
[[nodiscard]] std::string new_mcp_oauth_pkce_verifier();
// A fresh state per run, 256 random bits in base64url.
[[nodiscard]] std::string new_mcp_oauth_state();

// The catalogue must declare transport "http" and auth type "oauth"; a declared remote address
// must equal the requested one once trailing "/" are removed from both (case counts).
[[nodiscard]] Result<void> check_mcp_oauth_catalog_declaration(
    std::string_view transport, std::string_view auth_type, std::optional<std::string_view> catalog_url,
    std::string_view requested_url);
// Only an absent, empty or all-blank scope list is accepted.
[[nodiscard]] Result<void> check_mcp_oauth_requested_scopes(
    std::optional<std::vector<std::string>> const& scopes);

// What the metadata must offer before a client is registered or a browser opened: "code" among
// the response types when they are listed, and S256 among the listed PKCE methods (a server
// that lists none is refused).
[[nodiscard]] Result<void> check_mcp_oauth_authorization_support(
    std::optional<std::vector<std::string>> const& response_types,
    std::optional<std::vector<std::string>> const& challenge_methods);
// The browser is sent only to https, or to plain http on a loopback address, never with
// credentials in the address.
[[nodiscard]] Result<void> check_mcp_oauth_browser_endpoint(std::string_view url);

// RFC 7591 registration of a public client, members in this order.
[[nodiscard]] std::string mcp_oauth_registration_body(std::string_view redirect_uri);
struct McpOAuthRegisteredClient {
    std::string client_id;
    std::optional<std::string> client_secret;
    std::optional<std::string> token_endpoint_auth_method;
};
// A 2xx JSON answer with a client id whose redirect_uris holds ours ("Registration failed: ...");
// its secret and token endpoint authentication method are taken when it names them.
[[nodiscard]] Result<McpOAuthRegisteredClient>
read_mcp_oauth_registration(long status, std::string_view body, std::string_view redirect_uri);

struct McpOAuthAuthorizationParams {
    std::string endpoint;
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
    std::string state;
    std::string resource;
};
// The endpoint with response_type, client_id, redirect_uri, the S256 challenge, state and
// resource appended to its query.
[[nodiscard]] std::string mcp_oauth_authorization_url(McpOAuthAuthorizationParams const& params);

// Only bearer tokens are used ("Invalid token type: ..." otherwise); the name's case is free.
[[nodiscard]] Result<void> check_mcp_oauth_token_type(std::string_view token_type);
// The scopes a token answer names, split at blanks; none when it names none.
[[nodiscard]] std::vector<std::string> mcp_oauth_granted_scopes(std::optional<std::string> const& scope);

// ---- Operations of the plugin's OAuth client for the sign-in ----

// RFC 7591 registration of a public client at the metadata's registration endpoint, after the
// metadata passed check_mcp_oauth_authorization_support. Failures: "Registration failed: ...",
// "HTTP error: ...".
[[nodiscard]] boost::asio::awaitable<Result<McpOAuthClientConfig>>
register_mcp_oauth_client(McpOAuthClient& client, std::string redirect_uri);

// One authorization under way: the address for the browser, and the state and verifier kept
// for the exchange.
struct McpOAuthPendingAuthorization {
    std::string url;
    std::string state;
    std::string verifier;
};
// Needs the client's metadata and configuration; checks the metadata and the endpoint first.
[[nodiscard]] Result<McpOAuthPendingAuthorization>
begin_mcp_oauth_authorization(McpOAuthClient const& client);

// Exchanges the code of the redirect (its state must be the pending one) with the verifier,
// the redirect address and the resource; saves the bearer tokens with the client id, the
// granted scopes and `received_at` in the token store. The granted scopes.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>>>
exchange_mcp_oauth_code(Runtime& runtime, McpOAuthClient& client, McpOAuthTokenStore const& store,
                        McpOAuthPendingAuthorization const& pending, std::string code, std::string state,
                        std::uint64_t received_at);

} // namespace tarvex::mcp

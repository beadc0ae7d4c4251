#pragma once
// The browser sign-in of a remote MCP plugin (`mcp_oauth_authorize`): the plugin's OAuth client
// discovers the authorization server, registers a client unless one is given, sends the system
// browser to the authorization address and waits on the loopback listener for the redirect; the
// code's tokens go to the plugin's token store, the client secret beside them, the non-secret
// facts into mcp_oauth_credentials. Every failure is the user-facing text.
//
// Each run has its own listener, state and verifier; two runs for one plugin may proceed at once
// and the last to finish wins (the row is an upsert). A refusal in the browser, or any failure
// before the exchange, leaves an earlier authorization of the plugin untouched.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json_read.hpp"
#include "core/result.hpp"
#include "mcp/client/remote_address_policy.hpp"
#include "mcp/oauth/mcp_oauth_callback.hpp"
#include "mcp/oauth/mcp_oauth_client.hpp"
#include "mcp/oauth/mcp_oauth_record.hpp"

namespace tarvex {
class Runtime;
}
namespace tarvex::platform {
class Opener;
}
namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::mcp {

// The command argument `request`.
struct McpOAuthAuthorizeRequest {
    std::string plugin_id;
    std::string remote_url;
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;
    std::optional<std::vector<std::string>> scopes;
};

// What the catalogue says of the plugin.
struct McpOAuthPluginDeclaration {
    std::string transport;
    std::string auth_type;
    std::optional<std::string> remote_url;
};
// The installed plugin's catalogue entry, or the lookup's failure text.
using McpOAuthPluginLookup =
    std::function<boost::asio::awaitable<Result<McpOAuthPluginDeclaration>>(std::string plugin_id)>;

struct McpOAuthSignInServices {
    Runtime& runtime;
    storage::StorageEngine const& storage;
    std::shared_ptr<SecretStore> secrets;
    platform::Opener& opener;
    McpOAuthPluginLookup lookup;
    // Tests give a resolver stub, a clock and a short wait.
    client::RemoteMcpResolver resolver = {};
    McpOAuthClient::Clock clock = {};
    std::chrono::milliseconds callback_wait = mcp_oauth_callback_wait;
    std::chrono::milliseconds request_timeout = mcp_oauth_request_timeout;
};

[[nodiscard]] boost::asio::awaitable<Result<McpOAuthStatus>>
run_mcp_oauth_authorization(McpOAuthAuthorizeRequest request, McpOAuthSignInServices services);

} // namespace tarvex::mcp

namespace tarvex {

// pluginId and remoteUrl required; clientId, clientSecret and scopes optional (null is absent);
// exact types, a scope list of strings only; other keys ignored.
// JsonRead's failure is the reader's text, quoted whole in the command's invalid-argument answer.
template <>
struct JsonRead<mcp::McpOAuthAuthorizeRequest> {
    static TextResult<mcp::McpOAuthAuthorizeRequest> read(json const& value);
};

} // namespace tarvex

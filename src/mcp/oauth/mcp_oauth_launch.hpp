#pragma once
// The access token of a remote "http" plugin at launch: the plugin's OAuth client rebuilt from its
// stored record, the stored authorization-server metadata reused (or discovered), and the token
// from the plugin's token store, refreshed when it is about to expire. It never opens a browser;
// when the user has to authorise again it says so in a text that sends them to the plugin details.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mcp/oauth/mcp_oauth_client.hpp"

namespace tarvex {
class Runtime;
}
namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::mcp {

inline constexpr std::string_view mcp_oauth_not_authorized_text = "尚未完成 OAuth 授权，请先在插件详情里点「去授权」。";
inline constexpr std::string_view mcp_oauth_expired_text = "OAuth 授权已失效，请在插件详情里重新授权。";
// Where the sign-in flow's loopback listener answers; the port is chosen at sign-in.
inline constexpr std::string_view mcp_oauth_redirect_uri = "http://127.0.0.1/oauth/mcp";

// How the launch step reaches the network; tests give a resolver stub and a clock.
struct McpOAuthLaunchOptions {
    client::RemoteMcpResolver resolver;
    McpOAuthClient::Clock clock;
    std::chrono::milliseconds timeout = mcp_oauth_request_timeout;
};

// The access token text (no "Bearer " word), or the failure text of the failing step. Writes
// nothing but the refreshed tokens.
[[nodiscard]] boost::asio::awaitable<Result<std::string>>
resolve_mcp_oauth_access_token(Runtime& runtime, std::shared_ptr<SecretStore> secrets,
                               storage::StorageEngine const& storage, std::string plugin_id,
                               McpOAuthLaunchOptions options);
// The same with options at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<std::string>>
resolve_mcp_oauth_access_token(Runtime& runtime, std::shared_ptr<SecretStore> secrets,
                               storage::StorageEngine const& storage, std::string plugin_id)
{
    return resolve_mcp_oauth_access_token(runtime, std::move(secrets), storage, std::move(plugin_id), {});
}

} // namespace tarvex::mcp

#pragma once
// The McpServerConfig with which one installed plugin's connection is opened: its referenced
// secrets read back, its transport typed, the bearer of a remote "http" server, and a stdio
// command fitted to this machine.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "mcp/launch/mcp_child_launch.hpp"
#include "mcp/lifecycle/mcp_plugin_store.hpp"
#include "mcp/mcp_server_config.hpp"
#include "mcp/oauth/mcp_oauth_launch.hpp"

namespace tarvex::mcp {

// Secrets of a header reference go into headers, all others into the environment. An "http"
// server authorised with OAuth gets the access token as bearer, but only when the stored
// authorization server is the plugin's own address (no token passthrough); otherwise its bearer
// is the "AUTHORIZATION" secret, or the only secret when there is exactly one (not for a
// bundle's plugin, whose bearer is only the one it declared).
[[nodiscard]] boost::asio::awaitable<Result<McpServerConfig>>
build_mcp_connection_spec(storage::StorageEngine const& storage, std::shared_ptr<SecretStore> secrets,
                          McpLaunchConfig const& config, std::optional<ManagedNpxLaunch> const& launch,
                          McpOAuthLaunchOptions oauth_options);
// The same with oauth_options at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<McpServerConfig>>
build_mcp_connection_spec(storage::StorageEngine const& storage, std::shared_ptr<SecretStore> secrets,
                          McpLaunchConfig const& config, std::optional<ManagedNpxLaunch> const& launch)
{
    return build_mcp_connection_spec(storage, std::move(secrets), config, launch, {});
}

} // namespace tarvex::mcp

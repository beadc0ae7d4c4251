#pragma once
// The launch configuration of one enable, in two steps: resolving it reads the catalogue draft and
// the stored row and checks the request without writing anything; storing its secrets writes each
// new secret as a connector credential and puts the references into the configuration.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "mcp/lifecycle/mcp_enable_request.hpp"
#include "mcp/lifecycle/mcp_plugin_store.hpp"
#include "mcp/oauth/mcp_secret_store.hpp"

namespace tarvex::mcp {

// A secret of the request still to be stored, and the reference it becomes.
struct McpPendingSecret {
    std::string input_key;
    std::string target; // environment name or "HTTP_HEADER::" + header name
    std::string value;
};

struct McpLaunchResolution {
    McpLaunchConfig config; // references of the stored row only
    std::vector<McpPendingSecret> pending_secrets;
};

// Required inputs checked, argument placeholders filled, the request's secrets set apart.
// Secrets in command arguments are refused.
[[nodiscard]] boost::asio::awaitable<Result<McpLaunchResolution>>
resolve_mcp_launch_config(storage::StorageEngine const& storage, McpCatalogEntry const& entry,
                          McpPluginEnableRequest const& request);
// Stores every pending secret in order; the configuration with their references.
[[nodiscard]] boost::asio::awaitable<Result<McpLaunchConfig>>
store_mcp_launch_secrets(std::shared_ptr<SecretStore> secrets, storage::StorageEngine const& storage,
                         McpLaunchResolution resolution);

} // namespace tarvex::mcp

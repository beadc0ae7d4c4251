#pragma once
// The MCP servers that installed agent plugins declare in their bundles: each is an MCP plugin
// of its own under an id beginning "bundle-", with a row marked 'bundle', its declared secrets
// as connector credentials and, when ready, a live connection under that id. Failures are plain
// texts, as everywhere in the lifecycle.
//
// The plugin installation calls activation and removal holding the MCP lifecycle lock; neither
// takes it. The activation takes the manager's mutex only for its snapshot of live names and for
// unregistering a server that needs configuration; each ready server's activation task holds it
// for its whole run.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "installed_plugins/bundle_mcp_server.hpp"
#include "mcp/lifecycle/mcp_plugin_lifecycle.hpp"

namespace tarvex::mcp {

inline constexpr std::string_view bundle_mcp_missing_inputs_text = "Bundle MCP 需要用户补齐配置或 OAuth 授权。";

// At least 7 bytes and beginning "bundle-", case-sensitive.
[[nodiscard]] bool is_bundle_mcp_plugin_id(std::string_view plugin_id);

// "bundle_env_" + the first 16 lower-case hex digits of SHA-256 of the name: the credential key
// depends on the name alone, so a changed value overwrites the same credential.
[[nodiscard]] std::string bundle_env_credential_key(std::string_view name);

// Inserts or replaces the server's row with the bundle's fixed marks and policy; the status and
// last error are the caller's, the tool count 0 and auto-connect on. A later upsert keeps
// permissions, source URLs, created_at and enabled_at.
[[nodiscard]] boost::asio::awaitable<Result<void>>
upsert_bundle_mcp_config(storage::StorageEngine const& storage, installed_plugins::BundleMcpServer const& server,
                         McpLaunchConfig const& config, std::string status, std::optional<std::string> last_error);

// Brings one ready server into service under the manager's mutex: discover, stage, mark the row
// 'enabled' only while it is still this owner's 'draft', then activate. Every failure is undone
// and given as one text; the row's last error is the caller's to write.
[[nodiscard]] boost::asio::awaitable<Result<void>>
run_bundle_mcp_activation(std::shared_ptr<storage::StorageEngine> storage,
                          std::shared_ptr<McpConnectionManager> manager, McpServerConfig config,
                          installed_plugins::BundleMcpServer server);

// Removes the previous ids no longer declared, stores the declared secrets, writes each server's
// row and activates the ready ones one at a time, in declaration order. The result: "mcp:" + id
// of every server now live, and "mcp:playwright" for a managed browser declaration, sorted and
// without repeats. A server that cannot be connected ends in 'needs_config' with its text; the
// activation ends early only where a row, credential or status write fails, or a row vanished
// or changed owner before its activation (servers before it keep what was done).
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>>>
activate_bundle_mcp(McpLifecycleServices services, McpLaunchResolver resolve_launch,
                    std::vector<installed_plugins::BundleMcpServer> servers, std::vector<std::string> previous_ids);

// remove_mcp_plugin for each id in order; the first failure ends it.
[[nodiscard]] boost::asio::awaitable<Result<void>> remove_bundle_mcp(McpLifecycleServices services,
                                                                        std::vector<std::string> plugin_ids);

} // namespace tarvex::mcp

#pragma once
// Taking an MCP plugin into and out of service: enable (stored configuration to live, published
// tools), disable, removal of a bundle's plugin, the record of a failed enable, and the
// auto-connect pass at start. Failures are plain texts.
//
// Lock order: the MCP lifecycle lock for a whole operation (enable, disable and the pass take it
// themselves; remove expects its caller to hold it), then the manager's mutex only around the
// manager's operations. Discovery runs without the manager's mutex.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/json.hpp"
#include "mcp/import/mcp_import_error.hpp"
#include "mcp/lifecycle/mcp_connection_spec.hpp"
#include "mcp/lifecycle/mcp_enable_request.hpp"
#include "mcp/lifecycle/mcp_plugin_store.hpp"
#include "mcp/oauth/mcp_secret_store.hpp"

namespace tarvex::mcp {

class McpConnectionManager;

// The managed runtime's launch, or none when it cannot be had.
using McpLaunchResolver = std::function<boost::asio::awaitable<std::optional<ManagedNpxLaunch>>()>;

// The guard of a lifecycle or manager lock; only a cancelled caller fails to take it.
[[nodiscard]] boost::asio::awaitable<Result<AsyncMutex::Guard>> take_mcp_lock(AsyncMutex& mutex);

inline constexpr std::string_view mcp_zero_tools_text =
    "MCP initialize 成功，但 tools/list 未返回任何工具；插件不会标记为已启用。";

struct McpEnableResult {
    McpCatalogEntry plugin;
    std::string server_name;
    std::uint32_t tool_count = 0;
};
// {"plugin", "serverName", "toolCount"}.
[[nodiscard]] nlohmann::ordered_json mcp_enable_result_json(McpEnableResult const& result);

// What the lifecycle operations work on; the same handles the commands and the start-up task
// receive.
struct McpLifecycleServices {
    AsyncMutex* lifecycle_lock = nullptr;
    std::shared_ptr<storage::StorageEngine> storage;
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<McpConnectionManager> manager;
};

[[nodiscard]] boost::asio::awaitable<Result<McpEnableResult>>
enable_mcp_plugin(McpLifecycleServices services, McpPluginEnableRequest request, std::optional<ManagedNpxLaunch> launch,
                  std::optional<std::filesystem::path> profile_dir);

// From now on a live server whose calls fail because it could not be brought back (a new
// session or a restart failed too) has its "enabled" row marked "failed" with what happened, and
// set back to "enabled" when a call is answered again; enable and disable write the row as ever.
// The mark is the health of this run: the next start's pass enables such a row again.
void follow_mcp_call_health(McpLifecycleServices services);

// Closes the live connection, sets the row to "draft" and records both events; the entry as it
// was before.
[[nodiscard]] boost::asio::awaitable<Result<McpCatalogEntry>> disable_mcp_plugin(McpLifecycleServices services,
                                                                                   std::string plugin_id);

// Everything held for a bundle's plugin (other ids are left alone); the caller holds the lock.
[[nodiscard]] boost::asio::awaitable<Result<void>> remove_mcp_plugin(McpLifecycleServices services,
                                                                        std::string plugin_id);

// Deletes the secrets of `accounts` and of the plugin's connector credentials and its OAuth
// tokens from the credential store, then in one transaction its connector credentials, OAuth
// record and configuration row. Every step tolerates what is already gone.
[[nodiscard]] boost::asio::awaitable<Result<void>>
purge_mcp_plugin_records(storage::StorageEngine const& storage, std::shared_ptr<SecretStore> secrets,
                         std::string plugin_id, std::vector<std::string> accounts);

// A row that is not "enabled" becomes "needs_config" (TVX-MCP-6001) or "failed", and an
// "enable"/"error" event with the failure's incident id is appended, in one write.
[[nodiscard]] boost::asio::awaitable<McpImportResult<void>>
record_mcp_enable_failure(storage::StorageEngine const& storage, std::string plugin_id, McpImportFailure failure);

// The pass at start: rows a call of an earlier run marked "failed" are "enabled" again, then
// every "enabled", auto-connect row with tools is reconnected; a failure that needs the user
// moves its row to "needs_config", any other is retried at the next start.
// Fails only before the first candidate is touched.
enum class BrowserPluginState : std::uint8_t { NotInstalled, Starting, Connected, ConnectionFailed, Disabled,
                                               NeedsReconnect };
struct PlaywrightPluginState {
    BrowserPluginState state = BrowserPluginState::NotInstalled;
    bool enabled = false;       // a live "playwright" server
    bool profile_ready = false; // the profile folder exists
};
// {"pluginId": "playwright", "state", "enabled", "profileReady"}.
[[nodiscard]] nlohmann::ordered_json playwright_plugin_state_json(PlaywrightPluginState const& state);
// The managed browser plugin as its row, the live servers and the profile folder show it. The
// market's install-state set does not exist yet, so a missing row reads "not_installed".
[[nodiscard]] boost::asio::awaitable<Result<PlaywrightPluginState>>
load_playwright_plugin_state(storage::StorageEngine const& storage, McpConnectionManager& manager,
                             std::filesystem::path profile_dir);

struct McpAutoConnectSteps {
    // The managed launch, resolved once per pass; none when it cannot be had.
    McpLaunchResolver resolve_launch;
    std::function<Result<std::filesystem::path>()> profile_dir;
};
[[nodiscard]] boost::asio::awaitable<Result<void>> auto_connect_mcp_plugins(McpLifecycleServices services,
                                                                               McpAutoConnectSteps steps);

} // namespace tarvex::mcp

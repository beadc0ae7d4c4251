#pragma once
// The rows of the MCP plugin lifecycle: writes and events of mcp_plugin_configs and
// mcp_plugin_events, installed-plugin lookups, the stored launch configuration of one plugin, and
// the two read-only gates (authentication evidence, launch readiness).
// Every failure's message is the text its caller answers; callers hold the MCP lifecycle lock around their sequences.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mcp/mcp_catalog.hpp"

namespace tarvex::storage {
class StorageEngine;
class Row;
} // namespace tarvex::storage

namespace tarvex::mcp {

// One parameterised statement through the write actor; the changed-row count is not looked at.
[[nodiscard]] boost::asio::awaitable<Result<void>>
execute_mcp_market_write(storage::StorageEngine const& storage, std::string sql, std::vector<nlohmann::json> params);
// Appends one event with a fresh id.
[[nodiscard]] boost::asio::awaitable<Result<void>>
record_mcp_plugin_event(storage::StorageEngine const& storage, std::string action, std::string status,
                        std::string message, std::optional<std::string> plugin_id);

// How one plugin is launched; secrets appear only as connector credential ids.
struct McpLaunchConfig {
    std::string plugin_id;
    std::string server_name;
    std::string transport = "stdio";
    std::vector<std::string> args;
    std::string status = "draft";
    std::optional<std::string> command;
    // Environment name, or "HTTP_HEADER::" + header name, to a connector credential id.
    std::map<std::string, std::string> env_credential_refs;
    nlohmann::json non_secret_inputs = nlohmann::json::object(); // keys sorted
    std::uint32_t tool_count = 0;
    bool auto_connect = false;
};

inline constexpr std::string_view mcp_header_ref_prefix = "HTTP_HEADER::";
// Set in the inputs of a plugin installed from the open registry: its npm children run without
// install scripts.
inline constexpr std::string_view mcp_npm_ignore_scripts_key = "npm_ignore_scripts";

[[nodiscard]] Result<McpLaunchConfig> decode_mcp_launch_row(storage::Row const& row);
[[nodiscard]] boost::asio::awaitable<Result<std::optional<McpLaunchConfig>>>
load_mcp_launch_config(storage::StorageEngine const& storage, std::string plugin_id);
// The string elements of non_secret_inputs."credential_targets".<name>, else none.
[[nodiscard]] std::vector<std::string> mcp_credential_targets(McpLaunchConfig const& config, std::string_view name);
// Every listed target is referenced; without targets, the name itself is.
[[nodiscard]] bool lookup_credential_targets(McpLaunchConfig const& config, std::string_view name);

// The catalogue merged with the installed rows (without storage, the catalogue alone); the
// first entry of that id, or "MCP 插件不存在: " + id.
[[nodiscard]] boost::asio::awaitable<Result<McpCatalogEntry>>
load_installed_mcp_plugin(std::shared_ptr<storage::StorageEngine> storage, std::string plugin_id);

[[nodiscard]] boost::asio::awaitable<Result<void>>
install_mcp_catalog_entry(storage::StorageEngine const& storage, McpCatalogEntry const& entry,
                          McpLaunchConfig const& config);
// "enabled" with 0 tools is refused; an update to "enabled" moves enabled_at to now.
[[nodiscard]] boost::asio::awaitable<Result<void>>
update_mcp_plugin_status(storage::StorageEngine const& storage, std::string plugin_id, std::string status,
                         std::optional<std::string> last_error, std::uint32_t tool_count);
// The failure last recorded on the plugin's row: none without a row or a recorded failure.
[[nodiscard]] boost::asio::awaitable<Result<std::optional<std::string>>>
load_mcp_plugin_last_error(storage::StorageEngine const& storage, std::string plugin_id);
[[nodiscard]] boost::asio::awaitable<Result<void>>
mark_mcp_enable_failed(storage::StorageEngine const& storage, McpCatalogEntry const& entry, bool auto_connect);

enum class McpAuthVerdict : std::uint8_t { NotApplicable, Unverified, AuthDeclared, NoAuth };
struct McpAuthEvidence {
    McpAuthVerdict verdict = McpAuthVerdict::NotApplicable;
    bool has_credential_material = false;
};
// What an imported or legacy row proves about authentication; catalogue rows are not judged.
[[nodiscard]] boost::asio::awaitable<Result<McpAuthEvidence>>
check_mcp_auth_evidence(storage::StorageEngine const& storage, std::string plugin_id);
// The catalogue draft, or for a row not from the market its own launch columns.
[[nodiscard]] boost::asio::awaitable<Result<McpConfigDraft>>
assess_mcp_launch_readiness(storage::StorageEngine const& storage, McpCatalogEntry const& entry);

} // namespace tarvex::mcp

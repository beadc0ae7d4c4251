#pragma once
// The MCP catalogue as the agent runtime reads it: the market's entries (none are curated or
// cached yet) completed with the configured plugins of mcp_plugin_configs, each with its install
// status and tool count.

#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::mcp {

enum class McpPluginInstallStatus : std::uint8_t { Market, Draft, Enabled, NeedsConfig, Failed, Unavailable };
// The market's name for the same vocabulary: the `status` of a catalogue entry.
using McpCatalogEntryStatus = McpPluginInstallStatus;

// The `status` of a connection test's reply.
enum class McpPreflightStatus : std::uint8_t { Ready, NeedsDraft, MissingDependency, NeedsConfig, Unsupported };
[[nodiscard]] std::string_view mcp_preflight_status_text(McpPreflightStatus status);

[[nodiscard]] std::string_view mcp_plugin_install_status_text(McpPluginInstallStatus status);
// "draft", "needs_config", "failed"; "enabled" only with tools (else failed); anything else market.
[[nodiscard]] McpPluginInstallStatus parse_mcp_plugin_status(std::string_view status, std::uint64_t tool_count);

struct McpCatalogEntry {
    std::string id;
    std::string display_name;
    std::string description;
    std::string category;
    std::string provider;
    std::string official_status;
    std::string transport;
    std::string auth_type;
    std::vector<std::string> permissions;
    std::vector<std::string> source_urls;
    std::string install_notes;
    std::string risk_level;
    McpPluginInstallStatus install_status = McpPluginInstallStatus::Market;
    std::uint64_t tool_count = 0;
};

// The market's catalogue. No curated or registry entries exist yet: the list is empty.
[[nodiscard]] Result<std::vector<McpCatalogEntry>> current_mcp_catalog();
// The catalogue completed with every mcp_plugin_configs row (rows the catalogue lacks are
// decoded into entries of their own) and each row's status and tool count. A failing query or
// row is `other` with its text.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<McpCatalogEntry>>>
list_installed_mcp_plugins(std::shared_ptr<storage::StorageEngine> storage, std::vector<McpCatalogEntry> catalog);
// The entries in "draft", "enabled", "needs_config" or "failed", in catalogue order.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<McpCatalogEntry>>>
list_configured_mcp_plugins(std::shared_ptr<storage::StorageEngine> storage);

} // namespace tarvex::mcp

#pragma once
// Installed plugins that the runtime cannot use right now still show in its capability
// catalogue, as unavailable entries that say what to do; and the rule by which enabled agent
// plugins enter the automatic plugin snapshot. Pure except for the lock listing.

#include "installed_plugins/plugin_locks.hpp"
#include "mcp/mcp_catalog.hpp"
#include "tools/capability_records.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarvex::agent_runtime {

using PreferredToolSources = std::set<std::string>; // byte order

// Every character that is not an ASCII letter or digit becomes one "_" (a multi-byte UTF-8
// character counts once).
[[nodiscard]] std::string sanitize_capability_name_part(std::string_view plugin_id);

// The entry of an MCP plugin in draft, needs_config or failed; none when enabled or unnamed.
[[nodiscard]] std::optional<tools::CapabilityCatalogEntry>
installed_plugin_availability(PreferredToolSources const& preferred, mcp::McpCatalogEntry const& plugin);
// The entry of a disabled agent plugin (id, name); none when unnamed.
[[nodiscard]] std::optional<tools::CapabilityCatalogEntry>
installed_plugin_availability(PreferredToolSources const& preferred, std::pair<std::string, std::string> const& plugin);

// (pluginId, name) of the disabled locks, sorted, repeats removed.
[[nodiscard]] std::vector<std::pair<std::string, std::string>>
list_disabled_agent_plugins(std::filesystem::path const& app_data_dir);

// The MCP entries, then the disabled agent plugins' entries.
[[nodiscard]] std::vector<tools::CapabilityCatalogEntry>
unavailable_capability_entries(PreferredToolSources const& preferred, std::vector<mcp::McpCatalogEntry> const& mcp_plugins,
                               std::vector<std::pair<std::string, std::string>> const& disabled_agent_plugins);

// Enabled locks whose authentication policy is not "ON_INSTALL", or that have an mcp component.
[[nodiscard]] std::vector<std::string>
select_auto_snapshot_plugins(std::vector<installed_plugins::InstalledPluginLock> const& locks);

} // namespace tarvex::agent_runtime

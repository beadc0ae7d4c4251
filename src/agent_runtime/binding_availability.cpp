#include "agent_runtime/binding_availability.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace tarvex::agent_runtime {
namespace {

nlohmann::json empty_object_schema()
{
    return nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}, {"additionalProperties", false}};
}

tools::CapabilityCatalogEntry unavailable_entry(std::string capability_id, std::string schema_hash, std::string name,
                                                std::string description, std::string source, std::string availability,
                                                std::string reason, PreferredToolSources const& preferred)
{
    tools::CapabilityCatalogEntry entry;
    entry.capability_id = std::move(capability_id);
    entry.capability_version = "installed-v1";
    entry.schema_hash = std::move(schema_hash);
    entry.name = std::move(name);
    entry.description = std::move(description);
    entry.input_schema = empty_object_schema();
    entry.preferred = preferred.contains(source);
    entry.source = std::move(source);
    entry.availability = std::move(availability);
    entry.unavailable_reason = std::move(reason);
    entry.action_class = "irreversible";
    entry.requires_approval = true;
    return entry;
}

} // namespace

std::string sanitize_capability_name_part(std::string_view plugin_id)
{
    return replace_unkept_chars(plugin_id, {}, '_');
}

std::optional<tools::CapabilityCatalogEntry> installed_plugin_availability(PreferredToolSources const& preferred,
                                                                           mcp::McpCatalogEntry const& plugin)
{
    auto name_part = sanitize_capability_name_part(plugin.id);
    if (name_part.empty())
        return std::nullopt;
    std::string availability;
    std::string reason;
    switch (plugin.install_status) {
    case mcp::McpPluginInstallStatus::Draft:
        availability = "disabled";
        reason = "Enable and configure this installed MCP capability.";
        break;
    case mcp::McpPluginInstallStatus::NeedsConfig:
        availability = "needs_auth";
        reason = "Complete authentication or required connection settings.";
        break;
    case mcp::McpPluginInstallStatus::Failed:
        availability = "needs_review";
        reason = "MCP activation failed; review the structured error and import a corrected standard configuration.";
        break;
    default:
        return std::nullopt;
    }
    return unavailable_entry("mcp-plugin:" + plugin.id, "disabled-mcp:" + plugin.id, "mcp_plugin_" + name_part,
                             plugin.description, "mcp:" + plugin.id, std::move(availability), std::move(reason),
                             preferred);
}

std::optional<tools::CapabilityCatalogEntry>
installed_plugin_availability(PreferredToolSources const& preferred, std::pair<std::string, std::string> const& plugin)
{
    auto const& [id, name] = plugin;
    auto name_part = sanitize_capability_name_part(id);
    if (name_part.empty())
        return std::nullopt;
    return unavailable_entry("plugin:" + id, "disabled-plugin:" + id, "plugin_" + name_part,
                             name + " is installed but disabled. Enable it in Plugins to use its capabilities.",
                             "tarvex:package:" + name_part, "disabled", "Enable this installed plugin in Plugins.",
                             preferred);
}

std::vector<std::pair<std::string, std::string>> list_disabled_agent_plugins(std::filesystem::path const& app_data_dir)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (auto const& installed : installed_plugins::list_installed_plugin_locks(app_data_dir))
        if (!installed.lock.enabled)
            out.emplace_back(installed.lock.plugin_id, installed.lock.name);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<tools::CapabilityCatalogEntry>
unavailable_capability_entries(PreferredToolSources const& preferred, std::vector<mcp::McpCatalogEntry> const& mcp_plugins,
                               std::vector<std::pair<std::string, std::string>> const& disabled_agent_plugins)
{
    std::vector<tools::CapabilityCatalogEntry> out;
    for (auto const& plugin : mcp_plugins)
        if (auto entry = installed_plugin_availability(preferred, plugin))
            out.push_back(std::move(*entry));
    for (auto const& plugin : disabled_agent_plugins)
        if (auto entry = installed_plugin_availability(preferred, plugin))
            out.push_back(std::move(*entry));
    return out;
}

std::vector<std::string> select_auto_snapshot_plugins(std::vector<installed_plugins::InstalledPluginLock> const& locks)
{
    std::vector<std::string> out;
    for (auto const& installed : locks)
        if (installed_plugins::admitted_to_agent_runtime(installed.lock))
            out.push_back(installed.lock.plugin_id);
    return out;
}

} // namespace tarvex::agent_runtime

#include "plugin_install/plugin_frame.hpp"

#include <algorithm>
#include <system_error>

#include "mcp/lifecycle/bundle_mcp.hpp"
#include "mcp/market/mcp_managed_browser.hpp"
#include "plugin_market/bundle_declarations.hpp"
#include "plugin_market/plugin_paths.hpp"

namespace tarvex::plugin_install {

namespace fs = std::filesystem;
using plugin_market::PluginComponentKind;

ordered_json to_json(PluginOperationResult const& result)
{
    ordered_json out = ordered_json::object();
    out["pluginId"] = result.plugin_id;
    out["operation"] = result.operation;
    out["success"] = result.success;
    out["message"] = result.message;
    out["entry"] = result.entry ? to_json(*result.entry) : ordered_json(nullptr);
    return out;
}

std::expected<std::vector<std::string>, std::string> owned_bundle_mcp_server_ids(fs::path const& folder,
                                                                                 PluginInstallLock const& lock)
{
    std::vector<std::string> ids;
    if (!lock.mcp_server_ids.empty()) {
        // The managed browser is the program's own server; no plugin owns it.
        for (auto const& [declared_name, id] : lock.mcp_server_ids) // std::map: names in byte order
            if (id != mcp::managed_browser_plugin_id)
                ids.push_back(id);
        return ids;
    }
    // No record (a lock written before the ids were recorded): every server the bundle declares,
    // whether or not the plugin or its MCP components are on now.
    auto everything_on = lock;
    everything_on.enabled = true;
    for (auto const& component : everything_on.components)
        if (component.kind == PluginComponentKind::Mcp)
            everything_on.component_states[plugin_market::component_state_key(component.kind, component.path)] = true;
    auto declared = plugin_market::read_bundle_mcp_declarations(folder, everything_on);
    if (!declared)
        return std::unexpected(std::move(declared).error());
    for (auto const& server : *declared)
        ids.push_back(server.mcp_plugin_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::expected<std::vector<std::string>, std::string> find_owned_bundle_mcp_servers(fs::path const& app_data_dir,
                                                                                   std::string_view reference)
{
    auto found = plugin_market::find_installed_plugin(plugin_market::list_installed_plugin_locks(app_data_dir), reference);
    if (!found)
        return std::vector<std::string>{};
    return owned_bundle_mcp_server_ids(found->folder, found->lock);
}

std::expected<std::vector<plugin_market::BundleMcpServer>, std::string>
load_installed_bundle_declarations(fs::path const& app_data_dir, std::string_view reference)
{
    auto found = plugin_market::find_installed_plugin(plugin_market::list_installed_plugin_locks(app_data_dir), reference);
    if (!found)
        return std::unexpected("插件尚未安装: " + std::string(reference));
    return plugin_market::read_bundle_mcp_declarations(found->folder, found->lock);
}

boost::asio::awaitable<std::expected<void, std::string>>
reactivate_bundle_mcp(fs::path app_data_dir, std::string reference, std::vector<std::string> previous_ids,
                      mcp::McpLifecycleServices services, mcp::McpLaunchResolver resolve_launch)
{
    auto declared = load_installed_bundle_declarations(app_data_dir, reference);
    if (!declared)
        co_return std::unexpected(std::move(declared).error());
    auto activating = mcp::activate_bundle_mcp(std::move(services), std::move(resolve_launch), std::move(*declared),
                                               std::move(previous_ids));
    auto activated = co_await std::move(activating);
    if (!activated)
        co_return std::unexpected(activated.error().message());
    co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> check_plugin_folder(fs::path const& app_data_dir, fs::path const& folder)
{
    auto const name = folder.filename().string();
    std::error_code error;
    auto const status = fs::symlink_status(folder, error);
    if (error)
        return std::unexpected("插件安装目录不可用: " + error.message());
    // A link would carry the write or the deletion to wherever it points.
    if (fs::is_symlink(status) || !fs::is_directory(status))
        return std::unexpected("插件安装目录不是普通目录，已拒绝: " + name);
    auto root = plugin_market::resolve_data_folder(app_data_dir, plugin_market::plugins_dir(app_data_dir));
    if (!root)
        return std::unexpected(std::move(root).error());
    auto const resolved = fs::canonical(folder, error);
    if (error || resolved.parent_path() != *root)
        return std::unexpected("插件安装目录逃逸: " + name);
    return {};
}

} // namespace tarvex::plugin_install

#include "plugin_install/plugin_frame.hpp"

#include <algorithm>
#include <system_error>

#include "installed_plugins/bundle_declarations.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "installed_plugins/plugin_runtime.hpp"
#include "mcp/lifecycle/bundle_mcp.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "mcp/market/mcp_managed_browser.hpp"

namespace tarvex::plugin_install {

namespace fs = std::filesystem;
using installed_plugins::PluginComponentKind;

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

Result<std::vector<std::string>> owned_bundle_mcp_server_ids(fs::path const& folder, PluginInstallLock const& lock)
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
            everything_on.component_states[installed_plugins::component_state_key(component.kind, component.path)] = true;
    auto declared = TRY(market_result(installed_plugins::read_bundle_mcp_declarations(folder, everything_on),
                                      &AppError::validation));
    for (auto const& server : declared)
        ids.push_back(server.mcp_plugin_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

Result<std::vector<std::string>> find_owned_bundle_mcp_servers(fs::path const& app_data_dir, std::string_view reference)
{
    auto found =
        installed_plugins::find_installed_plugin(installed_plugins::list_installed_plugin_locks(app_data_dir), reference);
    if (!found)
        return std::vector<std::string>{};
    return owned_bundle_mcp_server_ids(found->folder, found->lock);
}

Result<std::vector<installed_plugins::BundleMcpServer>> load_installed_bundle_declarations(fs::path const& app_data_dir,
                                                                                      std::string_view reference)
{
    auto found =
        installed_plugins::find_installed_plugin(installed_plugins::list_installed_plugin_locks(app_data_dir), reference);
    if (!found)
        return std::unexpected(AppError::invalid_input("插件尚未安装: " + std::string(reference)));
    auto declared = TRY(market_result(installed_plugins::read_bundle_mcp_declarations(found->folder, found->lock),
                                      &AppError::validation));
    if (declared.empty())
        return declared;
    // The servers run in the copy of the plugin that its runs read, which no author can name.
    auto projection = TRY(market_result(installed_plugins::project_plugin_runtime(app_data_dir, found->folder, found->lock),
                                        &AppError::validation));
    for (auto& server : declared)
        server.working_dir = projection.string();
    return declared;
}

boost::asio::awaitable<Result<std::vector<NotStartedBundleServer>>>
reactivate_bundle_mcp(fs::path app_data_dir, std::string reference, std::vector<std::string> previous_ids,
                      mcp::McpLifecycleServices services, mcp::McpLaunchResolver resolve_launch)
{
    auto declared = CO_TRY(load_installed_bundle_declarations(app_data_dir, reference));
    auto const storage = services.storage;
    auto activating = mcp::activate_bundle_mcp(std::move(services), std::move(resolve_launch), declared,
                                               std::move(previous_ids));
    auto activated = co_await std::move(activating);
    auto live = CO_TRY(std::move(activated));
    std::vector<NotStartedBundleServer> not_live;
    for (auto const& server : declared) {
        if (std::find(live.begin(), live.end(), mcp::mcp_tool_source_key(server.mcp_plugin_id)) != live.end())
            continue;
        auto reading = mcp::load_mcp_plugin_last_error(*storage, server.mcp_plugin_id);
        auto read = co_await std::move(reading);
        auto reason = CO_TRY(std::move(read));
        not_live.push_back({server.declared_name, reason.value_or("")});
    }
    co_return not_live;
}

Result<void> check_plugin_folder(fs::path const& app_data_dir, fs::path const& folder)
{
    auto const name = folder.filename().string();
    std::error_code error;
    auto const status = fs::symlink_status(folder, error);
    if (error)
        return std::unexpected(AppError::io(io_error_kind_from_errno(error.value()), "插件安装目录不可用: " + error.message()));
    // A link would carry the write or the deletion to wherever it points.
    if (fs::is_symlink(status) || !fs::is_directory(status))
        return std::unexpected(AppError::security_violation("插件安装目录不是普通目录，已拒绝: " + name));
    auto root = TRY(market_result(installed_plugins::resolve_data_folder(app_data_dir, installed_plugins::plugins_dir(app_data_dir)),
                                  &AppError::security_violation));
    auto const resolved = fs::canonical(folder, error);
    if (error || resolved.parent_path() != root)
        return std::unexpected(AppError::security_violation("插件安装目录逃逸: " + name));
    return {};
}

} // namespace tarvex::plugin_install

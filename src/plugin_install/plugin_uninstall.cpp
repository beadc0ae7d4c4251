#include "plugin_install/plugin_uninstall.hpp"

#include <system_error>

#include "core/error.hpp"
#include "core/error_retell.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/staged_folder.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "mcp/lifecycle/bundle_mcp.hpp"

namespace tarvex::plugin_install {

namespace fs = std::filesystem;

// (1) The plugin folder is checked before the first change: a link or a folder outside "plugins"
//     is refused, so the rename and the deletion stay inside the plugins folder; the deletion
//     removes links found inside as links, never what they point to.
// (2) MCP servers first, then the folder: a plugin whose servers could not be removed stays
//     installed, so the uninstall can be repeated.
boost::asio::awaitable<Result<PluginOperationResult>>
uninstall_plugin(fs::path app_data_dir, std::string reference, mcp::McpLifecycleServices services)
{
    auto found =
        installed_plugins::find_installed_plugin(installed_plugins::list_installed_plugin_locks(app_data_dir), reference);
    if (!found)
        co_return std::unexpected(AppError::invalid_input("插件尚未安装: " + reference));
    auto const& [folder, lock] = *found;
    CO_TRY(check_plugin_folder(app_data_dir, folder)); // (1)
    auto owned = CO_TRY(owned_bundle_mcp_server_ids(folder, lock));
    auto removing = mcp::remove_bundle_mcp(std::move(services), std::move(owned)); // (2)
    auto removed = co_await std::move(removing);
    CO_TRY(removed);

    // What killed uninstalls left goes; a running one's folder is locked and stays.
    install::sweep_staging_folders(installed_plugins::plugins_dir(app_data_dir), uninstalling_prefix);
    auto staging = install::StagingFolder::move_aside(folder, uninstalling_prefix, lock.name + "-");
    if (!staging)
        co_return std::unexpected(with_message_prefix("暂存待卸载插件失败: ", staging.error()));
    if (auto const error = staging->remove()) {
        (void)staging->move_to(folder);
        co_return std::unexpected(with_message_prefix("卸载插件失败: ", AppError::io_from_errno(error.value())));
    }
    log::info("tarvex::commands::plugin_market", "plugin bundle uninstalled",
              {{"operation", "plugin.uninstall"}, {"plugin_id", lock.plugin_id}, {"plugin_name", lock.name}});
    PluginOperationResult result;
    result.plugin_id = lock.plugin_id;
    result.operation = "uninstall";
    result.message = "插件已卸载。";
    co_return result;
}

} // namespace tarvex::plugin_install

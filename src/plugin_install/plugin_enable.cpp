#include "plugin_install/plugin_enable.hpp"

#include "core/log.hpp"
#include "installed_plugins/plugin_runtime.hpp"

namespace tarvex::plugin_install {

namespace fs = std::filesystem;
using installed_plugins::component_state_key;

namespace {

constexpr std::string_view log_target = "tarvex::commands::plugin_market";

Result<InstalledPluginLock> find_plugin(fs::path const& app_data_dir, std::string_view reference)
{
    auto found =
        installed_plugins::find_installed_plugin(installed_plugins::list_installed_plugin_locks(app_data_dir), reference);
    if (!found)
        return std::unexpected(AppError::invalid_input("插件尚未安装: " + std::string(reference)));
    TRY(check_plugin_folder(app_data_dir, found->folder));
    return std::move(*found);
}

AppError write_failure(std::string text) { return AppError::io(IoErrorKind::Other, std::move(text)); }

Result<void> write_lock(InstalledPluginLock const& installed)
{
    // The plugin's folder came from its repository: a link in it is refused, not written through.
    FileInFilledFolder const lock_file{installed.folder, installed_plugins::plugin_lock_file_name};
    return market_result(installed_plugins::write_plugin_data(lock_file, installed_plugins::to_json(installed.lock)),
                         &write_failure);
}

} // namespace

Result<PluginOperationResult> update_plugin_enabled_state(fs::path const& app_data_dir, std::string_view reference,
                                                          bool enabled)
{
    auto installed = TRY(find_plugin(app_data_dir, reference));
    auto& lock = installed.lock;
    lock.enabled = enabled;
    if (enabled) {
        // Enabling switches every component back on.
        for (auto const& component : lock.components)
            lock.component_states[component_state_key(component.kind, component.path)] = true;
        // The projection verifies the installed files; nothing is written unless they hold.
        TRY(market_result(installed_plugins::project_plugin_runtime(app_data_dir, installed.folder, lock),
                          &AppError::validation));
    }
    lock.updated_at = installed_plugins::utc_now_rfc3339();
    TRY(write_lock(installed));
    log::info(log_target, "plugin state changed",
              {{"operation", enabled ? "plugin.enable" : "plugin.disable"},
               {"plugin_id", lock.plugin_id},
               {"plugin_name", lock.name}});
    PluginOperationResult result;
    result.plugin_id = lock.plugin_id;
    result.operation = enabled ? "enable" : "disable";
    result.message = enabled ? "插件已启用。" : "插件已停用。";
    return result;
}

Result<PluginOperationResult> update_component_enabled_state(fs::path const& app_data_dir,
                                                             PluginComponentStateRequest const& request)
{
    auto installed = TRY(find_plugin(app_data_dir, request.plugin_id));
    auto& lock = installed.lock;
    // Byte for byte: the request names a component as the lock lists it, although paths that
    // differ only in case share one switch.
    auto component = std::find_if(lock.components.begin(), lock.components.end(), [&](auto const& candidate) {
        return candidate.kind == request.kind && candidate.path == request.path;
    });
    if (component == lock.components.end())
        return std::unexpected(AppError::invalid_input("插件组件不存在或已在更新中移除。"));
    lock.component_states[component_state_key(component->kind, component->path)] = request.enabled;
    if (request.enabled)
        lock.enabled = true;
    lock.schema_version = 2;
    lock.updated_at = installed_plugins::utc_now_rfc3339();
    TRY(write_lock(installed));
    PluginOperationResult result;
    result.plugin_id = lock.plugin_id;
    result.operation = "set_component_enabled";
    result.message = request.enabled ? "插件组件已启用。" : "插件组件已停用。";
    return result;
}

} // namespace tarvex::plugin_install

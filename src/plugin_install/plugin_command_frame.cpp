#include "plugin_install/plugin_command_frame.hpp"

#include <algorithm>

#include "core/error_retell.hpp"
#include "core/log.hpp"
#include "installed_plugins/plugin_locks.hpp"
#include "mcp/lifecycle/bundle_mcp.hpp"
#include "plugin_install/plugin_enable.hpp"
#include "plugin_install/plugin_uninstall.hpp"

// The frame of one command, in this order:
// (1) The MCP lifecycle lock is taken once, waiting behind every earlier holder, and held to the
//     end of the command on every path (the guard's destructor frees it, a dropped command too).
//     Nothing called under it takes it again: the MCP steps are handed the held lock.
// (2) Under the lock, before anything reads the plugins folder, an interrupted swap is repaired.
// (3) The bundle servers owned before the change are taken before the core runs.
// (4) The MCP step runs after the core's change is written; its failure fails the command and
//     leaves the change in place, and the command run again repeats the step.

namespace tarvex::plugin_install {

namespace fs = std::filesystem;

namespace {

using Outcome = Result<PluginOperationResult>;

constexpr std::string_view log_target = "tarvex::commands::plugin_market";

PluginCommand command_of(PluginCommandRequest const& request)
{
    if (std::holds_alternative<PluginInstallRequest>(request))
        return PluginCommand::Install;
    if (auto const* named = std::get_if<PluginReference>(&request))
        return named->command;
    return PluginCommand::SetComponentEnabled;
}

std::string reference_of(PluginCommandRequest const& request)
{
    if (auto const* install = std::get_if<PluginInstallRequest>(&request))
        return install->plugin_id;
    if (auto const* named = std::get_if<PluginReference>(&request))
        return named->reference;
    return std::get<PluginComponentStateRequest>(request).plugin_id;
}

// The lock and the data directory of a command; the guard frees the lock when dropped.
struct FrameHold {
    AsyncMutex::Guard guard;
    fs::path app_data_dir;
};

boost::asio::awaitable<Result<FrameHold>> enter_frame(PluginFrameServices const& services)
{
    if (services.mcp.lifecycle_lock == nullptr)
        co_return std::unexpected(AppError::internal("MCP 生命周期锁不可用"));
    auto locked = co_await mcp::take_mcp_lock(*services.mcp.lifecycle_lock); // (1)
    if (!locked)
        co_return std::unexpected(with_message_prefix("插件命令未能取得 MCP 生命周期锁: ", locked.error()));
    auto dir = services.app_data_dir ? services.app_data_dir() : std::nullopt;
    if (!dir)
        co_return std::unexpected(AppError::other("插件安装目录不可用: application data directory unavailable"));
    recover_interrupted_plugin_swaps(*dir); // (2)
    co_return FrameHold{std::move(*locked), std::move(*dir)};
}

// The core of the command, with the owned servers of (3) already taken.
boost::asio::awaitable<Outcome> run_core(PluginFrameServices const& services, PluginCommandRequest const& request,
                                         fs::path const& app_data_dir)
{
    auto context = services.install;
    context.app_data_dir = app_data_dir;
    switch (command_of(request)) {
    case PluginCommand::Install: {
        auto installing = install_plugin(std::move(context), std::get<PluginInstallRequest>(request));
        co_return co_await std::move(installing);
    }
    case PluginCommand::Update: {
        auto updating = update_plugin(std::move(context), reference_of(request));
        co_return co_await std::move(updating);
    }
    case PluginCommand::Uninstall: {
        auto uninstalling = uninstall_plugin(app_data_dir, reference_of(request), services.mcp);
        co_return co_await std::move(uninstalling);
    }
    case PluginCommand::Enable:
    case PluginCommand::Disable:
        co_return update_plugin_enabled_state(app_data_dir, reference_of(request),
                                              command_of(request) == PluginCommand::Enable);
    case PluginCommand::SetComponentEnabled:
        co_return update_component_enabled_state(app_data_dir, std::get<PluginComponentStateRequest>(request));
    }
    co_return std::unexpected(AppError::internal("unknown plugin command"));
}

// The MCP step after the change (4); the servers that did not start, each with its reason.
boost::asio::awaitable<Result<std::vector<NotStartedBundleServer>>>
run_mcp_step(PluginFrameServices const& services, PluginCommand command, fs::path const& app_data_dir,
             std::string reference, std::vector<std::string> owned)
{
    switch (command) {
    case PluginCommand::Uninstall: // removed its servers itself
        co_return std::vector<NotStartedBundleServer>{};
    case PluginCommand::Disable: {
        auto removing = mcp::remove_bundle_mcp(services.mcp, std::move(owned));
        auto removed = co_await std::move(removing);
        CO_TRY(std::move(removed));
        co_return std::vector<NotStartedBundleServer>{};
    }
    default: {
        auto reactivating = reactivate_bundle_mcp(app_data_dir, std::move(reference), std::move(owned), services.mcp,
                                                  services.resolve_launch);
        co_return co_await std::move(reactivating);
    }
    }
}

} // namespace

std::string_view plugin_command_operation(PluginCommand command)
{
    switch (command) {
    case PluginCommand::Install: return "plugin.install";
    case PluginCommand::Update: return "plugin.update";
    case PluginCommand::Uninstall: return "plugin.uninstall";
    case PluginCommand::Enable: return "plugin.enable";
    case PluginCommand::Disable: return "plugin.disable";
    case PluginCommand::SetComponentEnabled: return "plugin.component.set_enabled";
    }
    return "plugin.unknown";
}

boost::asio::awaitable<Outcome> run_plugin_command(PluginFrameServices services, PluginCommandRequest request)
{
    auto entered = co_await enter_frame(services);
    auto const hold = CO_TRY(std::move(entered));
    auto const& dir = hold.app_data_dir;
    auto const command = command_of(request);

    std::vector<std::string> owned; // install: nothing owned yet; uninstall takes its own list
    if (command != PluginCommand::Install && command != PluginCommand::Uninstall) // (3)
        owned = CO_TRY(find_owned_bundle_mcp_servers(dir, reference_of(request)));

    auto running = run_core(services, request, dir);
    auto changed = co_await std::move(running);
    if (!changed)
        co_return std::unexpected(std::move(changed).error());

    // An install names the plugin by the id it was installed under; the others as passed.
    auto reference = command == PluginCommand::Install ? changed->plugin_id : reference_of(request);
    auto stepping = run_mcp_step(services, command, dir, std::move(reference), std::move(owned));
    auto stepped = co_await std::move(stepping);
    if (!stepped) {
        log::warn(log_target, "plugin bundle MCP step failed after the plugin change was written",
                  {{"operation", plugin_command_operation(command)},
                   {"plugin_id", changed->plugin_id},
                   {"step", command == PluginCommand::Disable ? "remove_bundle_mcp" : "activate_bundle_mcp"}});
        co_return std::unexpected(with_message_prefix("插件 Bundle MCP 同步失败（插件变更已保存）: ", stepped.error()));
    }
    if (!stepped->empty()) {
        // The change holds, but the user would otherwise take the plugin's servers for running;
        // each is named with why, since no list the user can open shows the reason.
        std::string names;
        for (auto const& server : *stepped) {
            names += (names.empty() ? "" : "；") + server.declared_name;
            if (!server.reason.empty())
                names += "（" + server.reason + "）";
        }
        changed->message += "但以下 MCP 服务器未启动：" + names + "。";
    }
    co_return std::move(*changed);
}

Result<std::vector<PluginInstallLock>> list_installed_plugin_records(fs::path const& app_data_dir)
{
    auto broken = installed_plugins::list_broken_plugin_installs(app_data_dir);
    if (!broken.empty()) {
        std::string joined;
        for (auto const& message : broken)
            joined += (joined.empty() ? "" : "; ") + message;
        return std::unexpected(AppError::validation("检测到损坏的插件安装记录，已停止隐藏式降级: " + joined));
    }
    std::vector<PluginInstallLock> locks;
    for (auto& installed : installed_plugins::list_installed_plugin_locks(app_data_dir))
        locks.push_back(std::move(installed.lock));
    std::stable_sort(locks.begin(), locks.end(), [](auto const& a, auto const& b) { return a.name < b.name; });
    return locks;
}

boost::asio::awaitable<Result<std::vector<PluginInstallLock>>> run_plugin_list_installed(PluginFrameServices services)
{
    auto entered = co_await enter_frame(services);
    auto hold = CO_TRY(std::move(entered));
    auto const dir = hold.app_data_dir;
    // The list itself only reads and takes no lock.
    hold.guard.unlock();
    co_return list_installed_plugin_records(dir);
}

} // namespace tarvex::plugin_install

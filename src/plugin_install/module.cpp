#include "plugin_install/module.hpp"

#include <filesystem>
#include <memory>

#include "core/log.hpp"
#include "mcp/lifecycle/mcp_lifecycle_lock.hpp"
#include "mcp/lifecycle/mcp_plugin_lifecycle.hpp"
#include "platform/shell/app_handle.hpp"
#include "plugin_install/commands/plugin_install_commands.hpp"
#include "plugin_install/plugin_install.hpp"
#include "plugin_market/installed_entries.hpp"

namespace tarvex::plugin_install {

namespace {

namespace fs = std::filesystem;

// The repair under the lifecycle lock, which every plugin change holds across its swap.
boost::asio::awaitable<void> repair_under_lock(std::shared_ptr<mcp::McpLifecycleLock> lock, fs::path app_data_dir)
{
    auto locked = co_await mcp::take_mcp_lock(lock->mutex);
    if (!locked) {
        log::warn("tarvex::commands::plugin_market", "plugin swap repair skipped: the lifecycle lock was not taken",
                  {{"error", locked.error().message()}});
        co_return;
    }
    recover_interrupted_plugin_swaps(app_data_dir);
}

// The market's list repairs an interrupted swap through this area (plugin_market::PluginSwapRepair).
boost::asio::awaitable<Result<void>> plugin_swap_repair(dispatch::StartupContext& context)
{
    auto lock = context.app->state().get<mcp::McpLifecycleLock>();
    if (!lock)
        co_return std::unexpected(AppError::internal("no MCP lifecycle lock"));
    auto repair = std::make_shared<plugin_market::PluginSwapRepair>();
    repair->run = [lock](fs::path app_data_dir) { return repair_under_lock(lock, std::move(app_data_dir)); };
    if (!context.app->state().manage(std::move(repair)))
        log::error("tarvex", "managed state registered twice", {{"state", "PluginSwapRepair"}});
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"plugin_swap_repair", &plugin_swap_repair},
};

} // namespace

dispatch::AreaModule module() { return {"plugin_install", commands::plugin_install_commands(), phases}; }

} // namespace tarvex::plugin_install

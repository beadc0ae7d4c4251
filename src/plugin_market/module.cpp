#include "plugin_market/module.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/market_settings.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "plugin_market/commands/plugin_market_commands.hpp"
#include "plugin_market/market_sync.hpp"
#include "storage/storage.hpp"

namespace tarvex::plugin_market {

namespace {

namespace asio = boost::asio;

constexpr std::string_view periodic_operation = "desktop.plugin_market.periodic_sync";
constexpr std::string_view plugin_log_target = "tarvex::commands::plugin_market";
// The sleep follows each run, so runs drift by their own length.
constexpr std::chrono::seconds periodic_sync_interval{86'400};

// One unforced run: the data directory, the addresses, the lock, the sync. Gives its failure
// or the result.
asio::awaitable<Result<PluginMarketSyncResult>>
periodic_run(std::weak_ptr<shell::AppHandle> weak, std::shared_ptr<storage::StorageEngine> storage,
             std::shared_ptr<PluginMarketSyncLock> lock)
{
    auto app = weak.lock();
    if (!app)
        co_return std::unexpected(AppError::other("插件市场目录不可用: 程序正在退出"));
    auto data_dir = app->app_data_dir();
    if (!data_dir)
        co_return std::unexpected(AppError::config("插件市场目录不可用: application data directory unavailable"));
    auto loaded = co_await config::read_market_settings(*storage);
    if (!loaded)
        co_return std::unexpected(std::move(loaded).error());
    auto guard = co_await lock->mutex.lock();
    if (!guard)
        co_return std::unexpected(std::move(guard).error());
    auto& runtime = app->runtime();
    auto names = app->state().get<InstalledSkillNames>();
    SkillNameReader skill_name = names ? names->read : SkillNameReader{};
    app.reset(); // the run does not keep a leaving program alive
    auto syncing = sync_plugin_market(runtime, *data_dir, false, std::move(*loaded), std::move(skill_name));
    co_return co_await std::move(syncing);
}

void log_run(Result<PluginMarketSyncResult> const& run)
{
    if (!run) {
        log::warn(plugin_log_target, "Codex 插件市场后台同步失败，保留本机最后快照",
                  {{"operation", periodic_operation}, {"source_kind", "githubMarketplace"}, {"error", run.error().message()}});
    } else if (!run->warning) {
        log::info(plugin_log_target, "Codex 插件市场同步完成",
                  {{"operation", periodic_operation},
                   {"plugin_count", run->plugin_count},
                   {"changed", run->changed},
                   {"commit", run->commit}});
    } else {
        log::warn(plugin_log_target, "Codex 插件市场同步失败，继续使用最后成功快照",
                  {{"operation", periodic_operation},
                   {"plugin_count", run->plugin_count},
                   {"commit", run->commit},
                   {"error", *run->warning}});
    }
}

// Syncs once at start, then a day after each run ends, for the life of the program.
asio::awaitable<void> run_plugin_market_periodic_sync(std::weak_ptr<shell::AppHandle> weak,
                                                      std::shared_ptr<storage::StorageEngine> storage,
                                                      std::shared_ptr<PluginMarketSyncLock> lock)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto run = co_await periodic_run(weak, storage, lock);
        log_run(run);
        timer.expires_after(periodic_sync_interval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<Result<void>> plugin_market_periodic_sync(dispatch::StartupContext& context)
{
    auto& app = *context.app;
    auto lock = std::make_shared<PluginMarketSyncLock>(app.runtime());
    if (!app.state().manage(lock))
        log::error("tarvex", "managed state registered twice", {{"state", "PluginMarketSyncLock"}});
    if (!context.storage) {
        log_run(std::unexpected(AppError::storage("插件市场目录不可用: storage unavailable")));
        co_return Result<void>{};
    }
    // Spawned and never awaited: start-up does not wait for the network, and exit does not
    // wait for a run (the snapshot is only ever replaced whole).
    asio::co_spawn(app.runtime().io(),
                   run_plugin_market_periodic_sync(std::weak_ptr<shell::AppHandle>(context.app), context.storage,
                                                   std::move(lock)),
                   [](std::exception_ptr thrown) {
                       if (thrown)
                           log::error(plugin_log_target, "插件市场后台同步任务异常结束",
                                      {{"operation", periodic_operation}});
                   });
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"plugin_market_periodic_sync", &plugin_market_periodic_sync},
};

} // namespace

// The snapshot, and the icons cached under their addresses' digests.
constexpr std::string_view written_folders[] = {"plugin-market", "plugin-market/icons"};

dispatch::AreaModule module()
{
    return {.name = "plugin_market",
            .commands = commands::plugin_market_commands(),
            .phases = phases,
            .written_folders = written_folders};
}

} // namespace tarvex::plugin_market

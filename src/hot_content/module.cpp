#include "hot_content/module.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "hot_content/commands/hot_content_commands.hpp"
#include "hot_content/update.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::hot_content {

namespace {

// The update lock, before any command can take it.
asio::awaitable<Result<void>> hot_content_lock(dispatch::StartupContext& context)
{
    auto& app = *context.app;
    if (!app.state().manage(std::make_shared<HotContentLock>(app.runtime())))
        log::error("tarvex", "managed state registered twice", {{"state", "HotContentLock"}});
    co_return Result<void>{};
}

// What updates killed in an earlier run left, before any command can take the update lock.
asio::awaitable<Result<void>> hot_content_leftovers(dispatch::StartupContext& context)
{
    if (auto data_dir = context.app->app_data_dir())
        remove_hot_content_leftovers(*data_dir);
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"hot_content_lock", &hot_content_lock},
    {"hot_content_leftovers", &hot_content_leftovers},
};

} // namespace

dispatch::AreaModule module() { return {"hot_content", commands::hot_content_commands(), phases}; }

} // namespace tarvex::hot_content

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

constexpr dispatch::StartupPhase phases[] = {
    {"hot_content_lock", &hot_content_lock},
};

} // namespace

dispatch::AreaModule module() { return {"hot_content", commands::hot_content_commands(), phases}; }

} // namespace tarvex::hot_content

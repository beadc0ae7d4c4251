#include "workflow_designer/module.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "workflow_designer/commands/workflow_designer_commands.hpp"
#include "workflow_designer/workflow_sessions.hpp"

namespace tarvex::workflow_designer {

namespace {

asio::awaitable<Result<void>> workflow_session_lock(dispatch::StartupContext& context)
{
    if (!context.app->state().manage(std::make_shared<WorkflowSessionLock>(context.app->runtime())))
        log::error("tarvex", "managed state registered twice", {{"state", "WorkflowSessionLock"}});
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"workflow_session_lock", &workflow_session_lock},
};

} // namespace

dispatch::AreaModule module() { return {"workflow_designer", commands::workflow_designer_commands(), phases}; }

} // namespace tarvex::workflow_designer

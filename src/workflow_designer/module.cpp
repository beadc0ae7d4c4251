#include "workflow_designer/module.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "workflow_designer/commands/workflow_designer_commands.hpp"
#include "workflow_designer/workflow_sessions.hpp"
#include "workflow_designer/workflow_store.hpp"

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

// The kept texts of damaged drafts, each under a name of its own.
constexpr std::string_view written_folders[] = {damaged_drafts_folder};

dispatch::AreaModule module()
{
    return {.name = "workflow_designer",
            .commands = commands::workflow_designer_commands(),
            .phases = phases,
            .written_folders = written_folders};
}

} // namespace tarvex::workflow_designer

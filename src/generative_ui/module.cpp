#include "generative_ui/module.hpp"

#include <vector>

#include "core/async.hpp"
#include "generative_ui/approvals.hpp"
#include "generative_ui/commands/ui_artifact_commands.hpp"
#include "generative_ui/commands/ui_composer_commands.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::generative_ui {

namespace {

// The pending approvals exist, empty, before any command can answer one.
asio::awaitable<Result<void>> approvals_state(dispatch::StartupContext& context)
{
    if (!context.app->state().manage(std::make_shared<ApprovalsRegistry>(context.app->runtime())))
        co_return std::unexpected(AppError::internal("approvals state registered twice"));
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"approvals_state", dispatch::StartupStep::ClaimedSessionCleanup, 1, &approvals_state},
};

} // namespace

dispatch::AreaModule module()
{
    static std::vector<dispatch::CommandEntry> const commands = [] {
        std::vector<dispatch::CommandEntry> entries;
        for (auto part : {commands::ui_artifact_commands(), commands::ui_composer_commands()})
            entries.insert(entries.end(), part.begin(), part.end());
        return entries;
    }();
    return {"generative_ui", commands, phases};
}

} // namespace tarvex::generative_ui

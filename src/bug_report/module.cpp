#include "bug_report/module.hpp"

#include "bug_report/bug_reporter.hpp"
#include "config/settings_store.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::bug_report {

namespace {

boost::asio::awaitable<Result<void>> bind_reporter(dispatch::StartupContext& context)
{
    auto& state = context.app->state();
    if (auto reporter = state.get<BugReporter>())
        reporter->bind_report_context(state.get<config::SettingsStore>());
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"bug_reporter_binding", &bind_reporter},
};

} // namespace

dispatch::AreaModule module() { return {"bug_report", {}, phases}; }

} // namespace tarvex::bug_report

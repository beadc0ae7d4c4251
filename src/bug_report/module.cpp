#include "bug_report/module.hpp"

#include "bug_report/bug_reporter.hpp"
#include "bug_report/commands/bug_report_commands.hpp"
#include "bug_report/submit/report_upload.hpp"
#include "config/settings_store.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::bug_report {

namespace {

// Binds the settings to the reporter and gives it the launcher of automatic reports. Both are
// managed state the reporter only observes, so they end with the program's state, before the
// runtime they spawn on.
boost::asio::awaitable<Result<void>> bind_reporter(dispatch::StartupContext& context)
{
    auto& app = *context.app;
    auto launcher = make_runtime_report_launcher(app.runtime());
    if (!app.state().manage(launcher))
        log::error("tarvex", "managed state registered twice", {{"state", "AutomaticReportLauncher"}});
    if (auto reporter = app.state().get<BugReporter>()) {
        reporter->set_automatic_report_launcher(app.state().get<AutomaticReportLauncher>());
        reporter->bind_report_context(app.state().get<config::SettingsStore>());
    }
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"bug_reporter_binding", &bind_reporter},
};

} // namespace

dispatch::AreaModule module() { return {"bug_report", commands::bug_report_commands(), phases}; }

} // namespace tarvex::bug_report

#include "workflow_html_runtime/module.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "workflow_html_runtime/commands/workflow_html_runtime_commands.hpp"
#include "workflow_html_runtime/runtime_server.hpp"

namespace tarvex::workflow_html_runtime {

namespace {

constexpr std::string_view startup_target = "tarvex::workflow_html_runtime";

// Pages opened from disk reach the program through this server. Without it only they are lost,
// so a failure (another instance on the port) is logged and start-up goes on without the state.
asio::awaitable<Result<void>> workflow_html_runtime_start(dispatch::StartupContext& context)
{
    WorkflowHtmlRuntimeOptions options;
    options.port = workflow_html_runtime_port();
    auto served = WorkflowHtmlRuntime::serve(context.app->runtime(), context.data_dir, options);
    if (!served) {
        log::warn(startup_target, "HTML 工作流 Runtime 启动失败，外部浏览器工作流暂不可用",
                  {{"operation", "desktop.startup.workflow_html_runtime"}, {"error", format_app_error(served.error())}});
        co_return Result<void>{};
    }
    if (!context.app->state().manage(*served))
        log::error(startup_target, "managed state registered twice", {{"state", "WorkflowHtmlRuntime"}});
    log::info(startup_target, "HTML 工作流 Runtime 已启动，workflow.html 可通过外部浏览器连接",
              {{"operation", "desktop.startup.workflow_html_runtime"}, {"base_url", (*served)->base_url()}});
    co_return Result<void>{};
}

void stop_workflow_html_runtime(shell::AppHandle& app)
{
    if (auto runtime = app.state().get<WorkflowHtmlRuntime>())
        runtime->stop();
}

// Right after the storage opens, before any later phase: the port is bound before a command can
// ask for the state.
constexpr dispatch::StartupPhase phases[] = {
    {"workflow_html_runtime", &workflow_html_runtime_start},
};

} // namespace

// The package registry; the packages' own folders hold what their archives laid.
constexpr std::string_view written_folders[] = {"workflow-html-runtime"};

dispatch::AreaModule module()
{
    return {.name = "workflow_html_runtime",
            .commands = commands::workflow_html_runtime_commands(),
            .phases = phases,
            .at_exit = &stop_workflow_html_runtime,
            .written_folders = written_folders};
}

} // namespace tarvex::workflow_html_runtime

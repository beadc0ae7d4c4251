#include "agent_runtime/module.hpp"

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/binding_flow.hpp"
#include "agent_runtime/supervisor.hpp"
#include "auth/cloud_session.hpp"
#include "agent_runtime/run_control.hpp"
#include "agent_runtime/commands/agent_package_commands.hpp"
#include "agent_runtime/commands/agent_provider_commands.hpp"
#include "agent_runtime/self_check.hpp"
#include "agent_runtime/commands/agent_readiness_commands.hpp"
#include "agent_runtime/commands/agent_run_commands.hpp"
#include "agent_runtime/commands/agent_session_commands.hpp"
#include "agent_runtime/commands/provider_auth_commands.hpp"
#include "config/settings_store.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "llm/provider/service.hpp"
#include "platform/shell/app_handle.hpp"
#include "tools/registry/tool_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace tarvex::agent_runtime {

namespace {

constexpr std::string_view startup_target = "tarvex";
// Exit waits this long for the runtime processes to end.
constexpr std::chrono::seconds shutdown_bound{10};

// Cannot fail: a part that start-up did not build leaves the binding refusing, not the program.
asio::awaitable<Result<void>> agent_runtime(dispatch::StartupContext& context)
{
    auto& app = *context.app;
    AgentRuntimeServiceParts parts{context.storage, app.state().get<llm::provider::LlmProviderService>(),
                                   app.state().get<config::SettingsStore>(), app.state().get<tools::ToolRegistry>(),
                                   auth::cloud_session_for(app)};
    auto service = std::make_shared<AgentRuntimeService>(app, context.data_dir, std::move(parts));
    // Provider sign-in runs its helper on the service's Node runtime with its provider accounts.
    auto provider_auth = std::make_shared<ProviderAuthService>();
    provider_auth->agent = service;
    // The watchdog holds only a weak reference: it ends on its first tick after the service.
    start_run_watchdog(service);
    if (!app.state().manage(std::move(service)))
        log::error(startup_target, "managed state registered twice", {{"state", "AgentRuntimeService"}});
    if (!app.state().manage(std::move(provider_auth)))
        log::error(startup_target, "managed state registered twice", {{"state", "ProviderAuthService"}});
    log::info(startup_target, "Agent runtime service 已注入 AppState", {{"operation", "desktop.startup.agent_runtime"}});
    co_return Result<void>{};
}

void shutdown_at_exit(shell::AppHandle& app)
{
    auto service = app.state().get<AgentRuntimeService>();
    if (!service)
        return;
    auto done = asio::co_spawn(app.runtime().io(), shutdown_agent_runtime(*service), asio::use_future);
    std::optional<Result<void>> outcome;
    if (done.wait_for(shutdown_bound) == std::future_status::ready)
        outcome = done.get();
    if (outcome && *outcome) {
        log::info(startup_target, "Agent runtime sidecar 和私有控制通道已停止",
                  {{"operation", "desktop.shutdown.agent_runtime"}});
        return;
    }
    log::warn(startup_target, "Agent runtime 退出清理未完全成功",
              {{"operation", "desktop.shutdown.agent_runtime"},
               {"source_kind", "runtimeShutdown"},
               {"error", outcome ? format_app_error(outcome->error()) : std::string("timed out")}});
}

// Only with a report path: the check runs, its report is written and the program ends with the
// check's code through the ordinary exit, whose handling stops the canary's runtime processes.
asio::awaitable<Result<void>> runtime_self_check(dispatch::StartupContext& context)
{
    if (!context.self_check_output)
        co_return Result<void>{};
    auto& app = *context.app;
    auto token = read_smoke_access_token(std::getenv(std::string(smoke_access_token_variable).c_str()));
    int code = self_check_failed_exit;
    if (auto service = app.state().get<AgentRuntimeService>())
        code = co_await run_runtime_self_check(*service, app.state().get<config::SettingsStore>().get(),
                                               *context.self_check_output, std::move(token));
    else
        log::error(startup_target, "Agent runtime 自检缺少运行时服务", {{"operation", "desktop.runtime_self_check"}});
    context.process_ending = true;
    app.exit(code);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> start_first_spare_host_of(std::weak_ptr<AgentRuntimeService> weak)
{
    auto service = weak.lock();
    if (!service)
        co_return Result<void>{};
    auto started = co_await start_first_spare_host(*service);
    co_return started;
}

// Once the program is handed over: the first session of the run then finds its host loaded, as
// every later one does. The spare starts in the background; start-up does not wait for it.
asio::awaitable<Result<void>> first_spare_host(dispatch::StartupContext& context)
{
    spawn_reported(context.app->runtime(), "agent runtime first spare",
                   start_first_spare_host_of(context.app->state().get<AgentRuntimeService>()));
    co_return Result<void>{};
}

constexpr dispatch::StartupPhase phases[] = {
    {"agent_runtime", &agent_runtime},
    {"runtime_self_check", &runtime_self_check},
    {"agent_runtime_spare", &first_spare_host},
};

// The session, run and provider commands, in one table.
std::span<dispatch::CommandEntry const> agent_runtime_commands()
{
    static std::vector<dispatch::CommandEntry> const all = [] {
        std::vector<dispatch::CommandEntry> entries;
        for (auto part : {commands::agent_session_commands(), commands::agent_run_commands(),
                          commands::agent_provider_commands(), commands::agent_readiness_commands(),
                          commands::agent_package_commands(), commands::provider_auth_commands()})
            entries.insert(entries.end(), part.begin(), part.end());
        return entries;
    }();
    return all;
}

} // namespace

dispatch::AreaModule module() { return {"agent_runtime", agent_runtime_commands(), phases, &shutdown_at_exit}; }

} // namespace tarvex::agent_runtime

#include "agent_runtime/runtime_readiness.hpp"

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/binding_prerequisites.hpp"
#include "agent_runtime/legacy_migration.hpp"
#include "agent_runtime/run_context.hpp"
#include "agent_runtime/run_control.hpp"
#include "agent_runtime/session_runs.hpp"
#include "agent_runtime/run_emit.hpp"
#include "agent_runtime/run_liveness.hpp"
#include "agent_runtime/run_state.hpp"
#include "core/async.hpp"
#include "core/async_mutex.hpp"
#include "core/child_process.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform_node_runtime/environment.hpp"
#include "platform_node_runtime/preparation.hpp"
#include "storage/storage.hpp"

namespace tarvex::agent_runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

json readiness_event(std::string_view phase, bool failed)
{
    return json{{"phase", phase},
                {"version", runtime_version},
                {"target", platform_node_runtime::platform_node_target()},
                {"fault", failed ? json{{"code", readiness_error_code}} : json(nullptr)}};
}

void set_readiness_phase(AgentRuntimeService& service, std::string phase, std::optional<std::string> error_code)
{
    service.set_runtime_phase(std::move(phase), std::move(error_code));
}

storage::SqlStatement repair_claimed_chat_sessions()
{
    return {"UPDATE chat_sessions SET status = 'active', updated_at = datetime('now') "
            "WHERE status = 'claimed' AND (EXISTS (SELECT 1 FROM chat_messages m WHERE m.session_id = chat_sessions.id) "
            "OR EXISTS (SELECT 1 FROM agent_runs r JOIN agent_sessions a ON a.id = r.agent_session_id "
            "WHERE a.chat_session_id = chat_sessions.id))",
            {}};
}

// The doctor's verdict is its exit; what it prints is only logged.
constexpr platform::CaptureBounds doctor_output_bounds{1 << 20, 64 << 10, child::OutputUse::Drained};

asio::awaitable<Result<void>> run_runtime_doctor(fs::path node, fs::path script, std::chrono::milliseconds limit)
{
    // The doctor starts like the runtime: our environment's tokens (the release-smoke token among
    // them) stay with us.
    child::ChildSpec launch_setup;
    launch_setup.program = std::move(node);
    launch_setup.arguments = platform_node_runtime::managed_node_arguments({script.string(), std::string(doctor_flag)});
    launch_setup.environment = child::allow_listed_environment(child::runtime_environment_allow_list);
    launch_setup.standard_input = child::StreamMode::Closed;
    for (int attempt = 0; attempt < doctor_attempts; ++attempt) {
        auto ran = co_await platform::run_captured(launch_setup, limit, doctor_output_bounds);
        if (!ran) {
            if (ran.error().kind() == AppErrorKind::Timeout)
                co_return std::unexpected(AppError::timeout("agent runtime doctor timed out"));
            co_return std::unexpected(std::move(ran).error());
        }
        if (ran->status.success())
            co_return Result<void>{};
        if (attempt == 0)
            log::warn(service_log_target,
                      "agent runtime doctor failed on first attempt, retrying: " + utf8_lossy(ran->standard_error));
    }
    co_return std::unexpected(AppError::runtime_unavailable("bundled Pi runtime doctor failed"));
}

asio::awaitable<Result<void>> run_recovery_pass(AgentRuntimeService& service)
{
    auto locked = co_await service.prepare_gate().lock();
    auto gate = CO_TRY(std::move(locked)); // (1)
    if (service.recovery_done())
        co_return Result<void>{};
    auto context = run_context(service);
    std::vector<storage::SqlStatement> repair;
    repair.push_back(repair_claimed_chat_sessions());
    auto repaired = co_await context.writer.exec_transaction(std::move(repair));
    CO_TRY(std::move(repaired));
    auto now = run_timestamp_now();
    RunAbort abort = [&service](RuntimeProcessKey key, std::string request_id) {
        return stop_run_turn(service, std::move(key), std::move(request_id));
    };
    co_await finalize_timed_out_runs(context, abort);
    auto maintained = co_await maintain_active_run_leases(context, std::move(now));
    CO_TRY(std::move(maintained));
    service.recovery_done() = true;
    co_return Result<void>{};
}

namespace {

asio::awaitable<Result<void>> prepare_steps(AgentRuntimeService& service)
{
    auto node_runtime = co_await service.ensure_platform_node_runtime();
    auto node = CO_TRY(std::move(node_runtime));
    auto resource_dir = CO_TRY(resolve_agent_runtime_resource_dir(service.app().resource_dir()));
    auto script = resource_dir / runtime_entry_script;
    std::chrono::milliseconds const limit = doctor_time_limit;
    auto doctor = co_await run_runtime_doctor(node.node_executable, std::move(script), limit);
    CO_TRY(std::move(doctor));
    auto migrated = co_await migrate_legacy_sessions(service, node);
    CO_TRY(std::move(migrated));
    auto recovered = co_await run_recovery_pass(service);
    CO_TRY(std::move(recovered));
    co_return Result<void>{};
}

} // namespace

asio::awaitable<Result<AgentRuntimeState>> prepare_runtime(AgentRuntimeService& service)
{
    auto& app = service.app();
    set_readiness_phase(service, "preparing", std::nullopt);
    app.emit(readiness_event_name, readiness_event("preparing", false));
    auto prepared = co_await prepare_steps(service);
    if (!prepared) {
        set_readiness_phase(service, "error", std::string(readiness_error_code));
        app.emit(readiness_event_name, readiness_event("error", true));
        co_return std::unexpected(std::move(prepared).error());
    }
    set_readiness_phase(service, "ready", std::nullopt);
    auto state = co_await runtime_state_snapshot(service);
    app.emit(readiness_event_name, readiness_event(state.phase, false));
    co_return state;
}

} // namespace tarvex::agent_runtime

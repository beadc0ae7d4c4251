#include "agent_runtime/session_runs.hpp"

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/run_context.hpp"
#include "agent_runtime/run_liveness.hpp"
#include "agent_runtime/run_projection.hpp"
#include "agent_runtime/run_settlement.hpp"
#include "agent_runtime/run_side.hpp"
#include "agent_runtime/run_state.hpp"
#include "agent_runtime/supervisor.hpp"
#include "core/async.hpp"
#include "core/channel.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::agent_runtime {
namespace {

// A coroutine of its own whose frame keeps the supervisor and the key for as long as it runs.
asio::awaitable<Result<void>> end_runtime_tree(std::shared_ptr<RuntimeSupervisor> supervisor, RuntimeProcessKey key)
{
    co_return co_await kill_runtime_process_tree(*supervisor, key);
}

// The consumer holds its launch until its end is projected: whoever waits for that holds it too.
asio::awaitable<Result<void>> consume_runtime_events(AgentRuntimeService& service, RuntimeProcessKey key,
                                                     RuntimeProcessHandle process, RuntimeEventReceiver receiver)
{
    auto context = run_context(service);
    EndRuntimeProcess end_process = [supervisor = service.supervisor()](RuntimeProcessKey key) {
        return end_runtime_tree(supervisor, std::move(key));
    };
    EventProjected projected = [process](std::uint64_t sequence) { process->note_projected(sequence); };
    auto const launch = process->launch();
    RunEventProjection projection(context, std::move(key), launch, std::weak_ptr<void>(process), std::move(end_process),
                                  std::move(projected));
    // Every event comes, in order: the output reader waits while this consumer is behind.
    co_await project_runtime_events(projection, receiver);
    co_await projection.process_exited(process_end_stop_reason(*process));
    process->note_projection_finished();
    co_return Result<void>{};
}

} // namespace

std::string process_end_stop_reason(RuntimeProcess const& process)
{
    // A tree that an unanswered abort had to end ends its runs as forced; any other end is the
    // process's own.
    return process.ended_by_forced_abort() ? "forced_termination" : "unexpected_exit";
}

RunContext run_context(AgentRuntimeService& service)
{
    auto const& side = service.run_side();
    return RunContext{service.app().runtime(), side->runs, side->pending_ui, side->events,
                      service.parts().storage ? service.parts().storage->writer() : storage::WriteActorHandle{}, side};
}

Result<void> start_runtime_event_consumer(AgentRuntimeService& service, RuntimeProcessKey const& key)
{
    auto process = TRY(service.supervisor()->find(key));
    auto receiver = process->events.subscribe();
    // Before the task runs: a cancel that comes first waits for it all the same.
    process->note_projection_started();
    spawn_reported(service.app().runtime(), "agent runtime event consumer",
                   consume_runtime_events(service, key, std::move(process), std::move(receiver)));
    return {};
}

asio::awaitable<Result<bool>> stop_run_turn(AgentRuntimeService& service, RuntimeProcessKey key, std::string request_id)
{
    auto supervisor = service.supervisor();
    // Found before the abort, which may end the tree: its consumer's progress is still read.
    auto process = supervisor->find(key);
    auto aborted = co_await request_runtime_abort(*supervisor, std::move(key), std::move(request_id), abort_budget);
    if (process) {
        auto caught_up = co_await await_events_projected(*process, projection_stall_net);
        (void)caught_up; // the run settles with what arrived either way
    }
    co_return aborted;
}

asio::awaitable<Result<std::vector<std::string>>> mark_session_runs_cancelling(AgentRuntimeService& service,
                                                                                std::string chat_session_id)
{
    auto& runs = service.runs();
    auto guard = co_await runs.lock().lock();
    auto runs_held = CO_TRY(std::move(guard));
    std::vector<std::string> marked;
    for (auto& [id, run] : runs.map()) {
        if (run.summary.session_id == chat_session_id && is_active_run_status(run.summary.status)) {
            run.summary.status = "cancelling";
            marked.push_back(id);
        }
    }
    co_return marked;
}

asio::awaitable<Result<void>> settle_cancelled_runs(AgentRuntimeService& service, std::vector<std::string> execution_ids)
{
    auto context = run_context(service);
    std::optional<AppError> first_error;
    for (auto& id : execution_ids) {
        std::string outcome = "cancelled";
        std::optional<std::string> reason = "aborted";
        auto settled = co_await settle_run(context, std::move(id), std::move(outcome), std::move(reason));
        if (!settled && !first_error)
            first_error = std::move(settled).error();
    }
    if (first_error)
        co_return std::unexpected(std::move(*first_error));
    co_return Result<void>{};
}

} // namespace tarvex::agent_runtime

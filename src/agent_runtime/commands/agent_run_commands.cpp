/*
 * Maps run control and message queueing onto awaited operations of the shared AgentRuntimeService.
 * Cancelling a run and aborting its retry take an execution id, while looking up the active run
 * takes a session id. Steering and follow-up messages share one helper and differ only in the kind
 * they queue. Answering a prompt is the one command that uses a second service, because the
 * response may belong to a provider sign-in. Commands with nothing to report answer null on
 * success.
 */
#include "agent_runtime/commands/agent_run_commands.hpp"

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/run_control.hpp"
#include "agent_runtime/run_messages.hpp"
#include "agent_runtime/session_operations.hpp"

namespace tarvex::agent_runtime::commands {

namespace {

namespace asio = boost::asio;
using agent_runtime::AgentRuntimeService;
using dispatch::CommandContext;
using dispatch::Outcome;

asio::awaitable<Outcome> handle_agent_runtime_run(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto request = CO_TRY(context.arg<agent_runtime::AgentRunRequest>("request"));
    auto started = co_await agent_runtime::start_run(*service, std::move(request));
    auto summary = CO_TRY(std::move(started));
    co_return agent_runtime::serialize_run_summary(summary);
}

asio::awaitable<Outcome> handle_agent_runtime_active_run(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto session_id = CO_TRY(context.arg<std::string>("sessionId"));
    auto active = co_await agent_runtime::find_active_run(*service, std::move(session_id));
    // Having no active run is a normal answer, null, and not a failure. The result is tested
    // directly here instead of going through CO_TRY.
    if (!active)
        co_return nullptr;
    co_return agent_runtime::serialize_run_summary(*active);
}

asio::awaitable<Outcome> handle_agent_runtime_cancel(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto execution_id = CO_TRY(context.arg<std::string>("executionId"));
    auto cancelled = co_await agent_runtime::cancel_run(*service, std::move(execution_id));
    auto summary = CO_TRY(std::move(cancelled));
    co_return agent_runtime::serialize_run_summary(summary);
}

asio::awaitable<Outcome> handle_agent_runtime_state(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    // The snapshot is used as it comes, with no CO_TRY, so the service lookup is the only step
    // here that can end the command with an error result.
    auto state = co_await agent_runtime::runtime_state_snapshot(*service);
    co_return agent_runtime::serialize_runtime_state(state);
}

// Sends one response to one of two services, chosen by the prefix of its id: sign-in prompts go to
// ProviderAuthService, all other ids to the runtime. Both services are fetched before the id is
// looked at, so a failed lookup of either one ends the command whichever way the response would
// have gone.
asio::awaitable<Outcome> handle_agent_extension_ui_respond(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto auth = CO_TRY(context.state<agent_runtime::ProviderAuthService>("providerAuth"));
    auto response = CO_TRY(context.arg<agent_runtime::ExtensionUiResponse>("response"));
    // The id has to be tested before the response is moved into one of the two calls.
    if (response.id.starts_with(agent_runtime::provider_auth_prompt_prefix)) {
        auto answered = co_await agent_runtime::respond_provider_auth(*auth, std::move(response));
        // Converted by hand so that the error carries the sign-in action name. A failure in the
        // runtime branch goes through CO_TRY instead and falls under the table's
        // agent.extension_ui.respond.
        if (!answered)
            co_return std::unexpected(into_command_error(std::move(answered).error(), "provider.auth.interaction.respond"));
        co_return nullptr;
    }
    auto answered = co_await agent_runtime::respond_extension_ui(*service, std::move(response));
    CO_TRY(std::move(answered));
    co_return nullptr;
}

// Shared body of steer and follow-up: both read the same request type, and only kind tells the
// runtime which of the two was asked for.
asio::awaitable<Outcome> queue_message(CommandContext& context, agent_runtime::QueuedMessageKind kind)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto request = CO_TRY(context.arg<agent_runtime::AgentQueueMessageRequest>("request"));
    // Two members are moved out of the request separately, so it must not be read after this call.
    auto queued = co_await agent_runtime::queue_run_message(*service, std::move(request.execution_id),
                                                            std::move(request.message), kind);
    CO_TRY(std::move(queued));
    co_return nullptr;
}

asio::awaitable<Outcome> handle_agent_runtime_steer(CommandContext& context)
{
    // Not a coroutine itself: it hands back the helper's awaitable, which still refers to context,
    // so context must stay alive until that awaitable has finished.
    return queue_message(context, agent_runtime::QueuedMessageKind::Steer);
}

asio::awaitable<Outcome> handle_agent_runtime_follow_up(CommandContext& context)
{
    return queue_message(context, agent_runtime::QueuedMessageKind::FollowUp);
}

// Takes an execution id as cancel does, but answers null where cancel answers the run's summary.
asio::awaitable<Outcome> handle_agent_runtime_abort_retry(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto execution_id = CO_TRY(context.arg<std::string>("executionId"));
    auto aborted = co_await agent_runtime::abort_run_retry(*service, std::move(execution_id));
    CO_TRY(std::move(aborted));
    co_return nullptr;
}

asio::awaitable<Outcome> handle_agent_runtime_compact(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto request = CO_TRY(context.arg<agent_runtime::AgentCompactionRequest>("request"));
    auto compacted = co_await agent_runtime::compact_session(*service, std::move(request));
    CO_TRY(std::move(compacted));
    co_return nullptr;
}

// Answers the session state that the change returns, so the caller need not ask for it separately.
asio::awaitable<Outcome> handle_agent_runtime_set_auto_retry(CommandContext& context)
{
    auto service = CO_TRY(context.state<AgentRuntimeService>("service"));
    auto request = CO_TRY(context.arg<agent_runtime::AgentAutoRetryRequest>("request"));
    auto set = co_await agent_runtime::set_session_auto_retry(*service, std::move(request));
    auto state = CO_TRY(std::move(set));
    co_return agent_runtime::agent_session_state_json(state);
}

// The rows for active_run and state have an empty third field in place of a fault record. These
// are the two handlers that do not unwrap their operation's result, which leaves the service
// lookup and the argument as their sources of error.
constexpr dispatch::CommandEntry entries[] = {
    {"agent_runtime_run", &handle_agent_runtime_run, dispatch::fault_record("agent.runtime.run")},
    {"agent_runtime_active_run", &handle_agent_runtime_active_run, {}},
    {"agent_runtime_cancel", &handle_agent_runtime_cancel, dispatch::fault_record("agent.runtime.cancel")},
    {"agent_runtime_state", &handle_agent_runtime_state, {}},
    {"agent_runtime_steer", &handle_agent_runtime_steer, dispatch::fault_record("agent.runtime.steer")},
    {"agent_runtime_follow_up", &handle_agent_runtime_follow_up, dispatch::fault_record("agent.runtime.follow_up")},
    {"agent_runtime_compact", &handle_agent_runtime_compact, dispatch::fault_record("agent.runtime.compact")},
    {"agent_runtime_set_auto_retry", &handle_agent_runtime_set_auto_retry,
     dispatch::fault_record("agent.runtime.set_auto_retry")},
    {"agent_runtime_abort_retry", &handle_agent_runtime_abort_retry, dispatch::fault_record("agent.runtime.abort_retry")},
    {"agent_extension_ui_respond", &handle_agent_extension_ui_respond,
     dispatch::fault_record("agent.extension_ui.respond")},
};

} // namespace

std::span<dispatch::CommandEntry const> agent_run_commands() { return entries; }

} // namespace tarvex::agent_runtime::commands

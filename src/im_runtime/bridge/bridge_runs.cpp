// The run routes: a prompt reserves its session, checks it, binds it and starts an agent run; a
// cancel aborts the recorded run; an abort-start withdraws a prompt whose run has not started.
//
// (1) From its reservation on, a prompt that fails releases its own reservation and nothing
//     else: a prompt that came after an abort-start holds another reservation.
// (2) A prompt learns only through record_run whether an abort-start won the race while its run
//     was starting; then it aborts that run itself.
// (3) The prompt table's lock is released before the agent runtime's pending-request locks are
//     taken (bridge_state.hpp (2)).

#include <map>

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/binding_flow.hpp"
#include "agent_runtime/run_control.hpp"
#include "core/ids.hpp"
#include "core/scope_guard.hpp"
#include "im_runtime/bridge/bridge_router.hpp"
#include "im_runtime/bridge/bridge_state.hpp"
#include "llm/provider/service.hpp"

namespace tarvex::im_runtime {

namespace {

constexpr std::string_view bridge_response_locale = "zh-CN";

asio::awaitable<void> reached(ImBridgeState& state, PromptStage stage)
{
    if (state.prompt_stage_hook)
        co_await state.prompt_stage_hook(stage);
}

// A "settled" that a lagging consumer never saw would keep the session busy until a cancel: an
// entry whose run is no longer active gives way.
asio::awaitable<bool> reserve_or_release_stale(ImBridgeState& state, std::string const& session_id,
                                               std::string const& reservation)
{
    if (state.prompts.reserve(session_id, reservation))
        co_return true;
    auto recorded = state.prompts.current_run(session_id);
    if (!recorded)
        co_return false; // still starting
    auto active = co_await agent_runtime::find_active_run(*state.parts.agent, session_id);
    if (active && active->execution_id == *recorded)
        co_return false;
    if (!state.prompts.release_stale_run(session_id, *recorded))
        co_return false;
    co_return state.prompts.reserve(session_id, reservation);
}

asio::awaitable<Result<llm::provider::ModelRoute>> session_route(ImBridgeState& state, std::string const& session_id)
{
    auto unavailable = AppError::config("im_acp_model_route_unavailable");
    if (!state.parts.providers)
        co_return std::unexpected(std::move(unavailable));
    std::map<std::string, std::string> parameters;
    parameters.emplace("session_id", session_id);
    auto resolved = co_await llm::provider::resolve_session_route(*state.parts.providers, std::move(parameters));
    if (!resolved)
        co_return std::unexpected(std::move(unavailable)); // the resolution's own error stays here
    co_return std::move(*resolved);
}

} // namespace

asio::awaitable<Result<json>> prompt_bridge_session(ImBridgeState& state, SessionPromptRequest request)
{
    // The sender is still signing in: nothing is reserved and no run starts.
    if (state.authorization_window_open.load())
        co_return std::unexpected(AppError::validation("im_acp_authorization_pending"));
    auto const& session_id = request.session_id;
    auto valid = validate_bridge_session_id(session_id);
    CO_TRY(valid);
    auto prompt = validate_bridge_prompt(request.prompt);
    CO_TRY(prompt);

    auto const reservation = "reservation:" + new_uuid_v4();
    auto reserved = co_await reserve_or_release_stale(state, session_id, reservation);
    if (!reserved)
        co_return std::unexpected(AppError::validation("im_acp_session_busy"));
    ScopeGuard release([&] { state.prompts.release_reservation(session_id, reservation); }); // (1)

    auto loaded = co_await load_bridge_session(state, session_id);
    CO_TRY(loaded);
    auto files = collect_prompt_attachments(request.file_references, state.parts.attachment_root);
    CO_TRY(files);
    auto route = co_await session_route(state, session_id);
    CO_TRY(route);
    auto const mode = state.modes.mode(session_id);

    agent_runtime::SessionBindRequest bind;
    bind.session_id = session_id;
    bind.model_route = *route;
    bind.permission_mode = mode;
    bind.response_locale = std::string(bridge_response_locale);
    auto bound = co_await agent_runtime::ensure_session_bound(*state.parts.agent, std::move(bind));
    if (!bound)
        co_return std::unexpected(pi_unavailable_error(std::move(bound).error()));

    co_await reached(state, PromptStage::Bound);
    if (!state.prompts.is_current(session_id, reservation))
        co_return std::unexpected(AppError::validation("im_acp_session_start_aborted"));

    agent_runtime::AgentRunRequest run;
    run.session_id = session_id;
    run.prompt = std::move(*prompt);
    run.model_route = *route;
    run.permission_mode = mode;
    run.client_user_message_id = new_uuid_v4();
    run.client_assistant_message_id = new_uuid_v4();
    run.file_references = std::move(*files);
    auto started = co_await agent_runtime::start_run(*state.parts.agent, std::move(run));
    if (!started)
        co_return std::unexpected(pi_unavailable_error(std::move(started).error()));
    auto const execution_id = started->execution_id;

    co_await reached(state, PromptStage::Started);
    auto recorded = state.prompts.record_run(session_id, reservation, execution_id);
    release.release();
    if (recorded == RecordRun::Lost) { // (2)
        auto aborted = co_await agent_runtime::abort_agent_run(*state.parts.agent, execution_id);
        (void)aborted;
        co_return std::unexpected(AppError::validation("im_acp_session_start_aborted"));
    }
    co_return json{{"executionId", execution_id}};
}

asio::awaitable<Result<json>> cancel_bridge_run(ImBridgeState& state, SessionCancelRequest request)
{
    auto valid = validate_bridge_session_id(request.session_id);
    CO_TRY(valid);
    auto execution_id = state.prompts.current_run(request.session_id);
    if (!execution_id)
        co_return std::unexpected(AppError::invalid_input("im_acp_no_active_run"));
    auto aborted = co_await agent_runtime::abort_agent_run(*state.parts.agent, *execution_id);
    if (!aborted)
        co_return std::unexpected(pi_unavailable_error(std::move(aborted).error()));
    state.prompts.release_run(request.session_id, *execution_id);
    co_return json{{"cancelled", true}, {"executionId", *execution_id}};
}

asio::awaitable<Result<json>> abort_bridge_start(ImBridgeState& state, SessionCancelRequest request)
{
    auto valid = validate_bridge_session_id(request.session_id);
    CO_TRY(valid);
    bool const aborted = state.prompts.withdraw_unstarted(request.session_id);
    std::size_t cancelled = 0;
    if (aborted) // (3)
        cancelled = co_await agent_runtime::cancel_session_extension_ui_requests(*state.parts.agent, request.session_id);
    co_return json{{"aborted", aborted}, {"cancelledPermissions", cancelled}};
}

} // namespace tarvex::im_runtime

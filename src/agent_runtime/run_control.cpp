#include "agent_runtime/run_control.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "agent_control/credential_adapter.hpp"
#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/binding_flow.hpp"
#include "agent_runtime/run_context.hpp"
#include "agent_runtime/run_emit.hpp"
#include "agent_runtime/run_liveness.hpp"
#include "agent_runtime/run_projection.hpp"
#include "agent_runtime/run_settlement.hpp"
#include "agent_runtime/run_side.hpp"
#include "agent_runtime/run_state.hpp"
#include "agent_runtime/session_runs.hpp"
#include "core/async.hpp"
#include "core/async_mutex.hpp"
#include "core/async_shared_mutex.hpp"
#include "core/ids.hpp"
#include "core/json_value.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "llm/provider/json_forms.hpp"
#include "platform/shell/app_handle.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::agent_runtime {
namespace {

using nlohmann::json;
using Params = std::vector<json>;

// An answer written to the runtime's standard input must be taken within this bound.
inline constexpr std::chrono::seconds answer_write_bound{5};

std::string flatten_line_breaks(std::string text)
{
    for (char& c : text) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    return text;
}

bool same_route(llm::provider::ModelRoute const& a, llm::provider::ModelRoute const& b)
{
    return a.access_mode == b.access_mode && a.provider_id == b.provider_id && a.account_id == b.account_id &&
           a.model_id == b.model_id;
}

// Settles a run that failed to start; settlement's own failure replaces the start's error.
asio::awaitable<AppError> settle_failed_start(RunContext& context, std::string execution_id, std::string reason,
                                              AppError error)
{
    std::string outcome = "failed";
    std::optional<std::string> stop_reason = std::move(reason);
    auto settled = co_await settle_run(context, std::move(execution_id), std::move(outcome), std::move(stop_reason));
    if (!settled)
        co_return std::move(settled).error();
    co_return error;
}

// What a start's delivery of its run to the session's process came to: the launch that took the
// prompt, or why none did.
struct Delivery {
    RuntimeProcessHandle taken_by;
    std::optional<AppError> error;
    std::string stop_reason;
    // The process had ended before it answered (it died by itself, unnoticed until then).
    bool process_ended = false;
    // The launch the run was sent to, whatever it answered: a turn it began for an answer that
    // came too late streams to this run all the same.
    RuntimeProcessHandle sent_to;
};

// The run's thinking level, then its prompt, each written and answered.
asio::awaitable<Delivery> deliver_run(RuntimeSupervisor& supervisor, RuntimeProcessKey key, std::string execution_id,
                                      std::optional<std::string> thinking_level, std::string prompt)
{
    auto found = supervisor.find(key);
    if (!found)
        co_return Delivery{nullptr, std::move(found).error(), "prompt_transport_failed", true};
    auto process = std::move(*found);
    // An answer that never came: the process's end answered instead, or its time ran out.
    auto unanswered = [&process](AppError error, std::string reason) {
        bool const ended = process->ended();
        return Delivery{nullptr, std::move(error), std::move(reason), ended, process};
    };
    if (thinking_level) {
        json parameters = {{"level", *thinking_level}};
        std::string command_type = "set_thinking_level";
        auto answer = co_await call_official_command(supervisor, key, execution_id, std::move(command_type),
                                                     std::move(parameters));
        if (!answer)
            co_return unanswered(std::move(answer).error(), "thinking_level_failed");
        if (auto accepted = check_official_rpc_response(*answer); !accepted)
            co_return Delivery{nullptr, std::move(accepted).error(), "thinking_level_failed", false, process};
    }
    RuntimeRpcCommand command{RuntimeRpcCommandKind::Prompt, "prompt-" + execution_id, std::move(prompt)};
    std::optional<std::string> run_id = execution_id;
    auto answer = co_await send_runtime_rpc(supervisor, key, std::move(command), prompt_timeout, std::move(run_id));
    if (!answer)
        co_return unanswered(std::move(answer).error(), "prompt_transport_failed");
    if (!check_official_rpc_response(*answer))
        co_return Delivery{nullptr, AppError::agent_start_failed(), "prompt_rejected", false, process};
    co_return Delivery{process, std::nullopt, {}, false, process};
}

// The session bound again as it was, on a new process, after its process ended, and that binding.
asio::awaitable<Result<BoundSession>> bind_ended_session_again(AgentRuntimeService& service,
                                                               std::string chat_session_id)
{
    auto restarted = co_await restart_ended_session_process(service, chat_session_id);
    CO_TRY(std::move(restarted));
    co_return co_await find_bound_session(service, std::move(chat_session_id));
}

// The answer to a pending extension-UI request, written to the runtime. It goes only to the
// launch that asked, never to a process that replaced it.
asio::awaitable<Result<void>> deliver_ui_answer(AgentRuntimeService& service, std::string const& id,
                                                PendingUiRequest const& request, json answer)
{
    auto asked = request.process.lock();
    auto current = service.supervisor()->find(request.process_key);
    if (!asked || !current || current->get() != asked.get())
        co_return std::unexpected(AppError::invalid_input("extension UI request is no longer pending"));
    answer["type"] = "extension_ui_response";
    answer["id"] = id;
    co_return co_await write_official_rpc_command(*service.supervisor(), request.process_key, std::nullopt,
                                                  std::move(answer), answer_write_bound);
}

} // namespace

std::string run_metadata_text(std::string const& execution_id)
{
    json metadata = {{"agentExecutionId", execution_id}, {"runtime", runtime_name}, {"runtimeVersion", runtime_version}};
    return metadata.dump();
}

Result<std::string> parse_thinking_level(std::string_view level)
{
    if (level == "disabled")
        return std::string("off");
    for (auto accepted : {"off", "minimal", "low", "medium", "high", "xhigh", "max"}) {
        if (level == accepted)
            return std::string(level);
    }
    return std::unexpected(AppError::invalid_input("unsupported Pi thinking level"));
}

Result<std::string> append_attached_files(std::string const& prompt, std::vector<AgentFileReference> const& references)
{
    if (references.empty())
        return prompt;
    std::string text = prompt + "\n\nAttached local files:\n";
    for (auto const& reference : references) {
        if (!std::filesystem::path(reference.path).is_absolute())
            return std::unexpected(AppError::invalid_input("attached file path must be absolute"));
        text += "- " + flatten_line_breaks(reference.filename) + ": " + reference.path + " (" +
                flatten_line_breaks(reference.mime_type) + ")\n";
    }
    return text;
}

Result<void> StartRunRecords::run(storage::Connection& connection) const
{
    // A reused assistant id would have its earlier answer overwritten at settlement; an empty
    // one is a retry after a failed start and goes on.
    auto earlier = TRY(connection.query_row("SELECT content FROM chat_messages WHERE id = ?",
                                            Params{assistant_message_id}));
    if (earlier && !earlier->text_or_empty("content").empty())
        return std::unexpected(AppError::invalid_input("agent assistant message id is already used"));

    for (auto const& [id, role, content] : {std::tuple{user_message_id, "user", prompt},
                                            std::tuple{assistant_message_id, "assistant", std::string()}}) {
        TRY(connection.execute("INSERT OR IGNORE INTO chat_messages (id, session_id, role, content, tool_calls, "
                               "message_kind, metadata, agent_session_id, created_at) "
                               "VALUES (?, ?, ?, ?, NULL, 'normal', ?, ?, datetime('now'))",
                               Params{id, chat_session_id, role, content, metadata_json, agent_session_id}));
    }
    TRY(connection.execute("INSERT INTO agent_runs (id, agent_session_id, user_message_id, assistant_message_id, "
                           "provider_id, account_id, model_id, status, resource_snapshot_hash, started_at, "
                           "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'running', ?, datetime('now'), "
                           "datetime('now'), datetime('now'))",
                           Params{execution_id, agent_session_id, user_message_id, assistant_message_id, provider_id,
                                  text_or_null(account_id), model_id, snapshot_hash}));
    TRY(connection.execute("UPDATE agent_sessions SET status = 'busy', updated_at = datetime('now') WHERE id = ?",
                           Params{agent_session_id}));
    TRY(connection.execute("UPDATE chat_sessions SET status = 'active', message_count = (SELECT COUNT(*) FROM "
                           "chat_messages WHERE session_id = ?), last_active_at = datetime('now'), "
                           "updated_at = datetime('now') WHERE id = ?",
                           Params{chat_session_id, chat_session_id}));
    return {};
}

asio::awaitable<Result<AgentRunSummary>> start_run(AgentRuntimeService& service, AgentRunRequest request)
{
    if (trim_unicode_whitespace(request.prompt).empty())
        co_return std::unexpected(AppError::invalid_input("agent prompt must not be empty"));

    auto session_lock = service.run_lock(request.session_id);
    auto locked = co_await session_lock->lock();
    auto held = CO_TRY(std::move(locked)); // (1)
    // A session whose process ended takes the run on a new one, where the prompt would meet a
    // closed pipe.
    auto restarted = co_await restart_ended_session_process(service, request.session_id);
    CO_TRY(std::move(restarted));

    auto active = co_await find_active_run(service, request.session_id);
    if (active)
        co_return std::unexpected(AppError::agent_already_running());
    auto found = co_await find_bound_session(service, request.session_id);
    auto session = CO_TRY(std::move(found));
    if (!same_route(request.model_route, session.binding.model_route) ||
        request.preferred_plugin_ids != session.preferred_plugin_ids ||
        request.permission_mode != session.permission_mode)
        co_return std::unexpected(AppError::validation("agent run route or plugin snapshot differs from its binding"));
    std::optional<std::string> thinking_level;
    if (request.thinking_level)
        thinking_level = CO_TRY(parse_thinking_level(*request.thinking_level));
    auto runtime_prompt = CO_TRY(append_attached_files(request.prompt, request.file_references));

    auto const execution_id = new_uuid_v4();
    auto const started_at = run_timestamp_now();
    AgentRunSummary summary{
        .execution_id = execution_id,
        .session_id = request.session_id,
        .runtime_session_id = session.binding.runtime_session_id,
        .snapshot_id = session.binding.snapshot_id,
        .status = "running",
        .started_at = started_at,
    };

    auto context = run_context(service);
    StartRunRecords records{
        .execution_id = execution_id,
        .chat_session_id = request.session_id,
        .agent_session_id = session.agent_session_id,
        .user_message_id = request.client_user_message_id,
        .assistant_message_id = request.client_assistant_message_id,
        .prompt = request.prompt,
        .metadata_json = run_metadata_text(execution_id),
        .provider_id = agent_control::map_pi_provider_id(request.model_route.provider_id),
        .account_id = request.model_route.account_id,
        .model_id = request.model_route.model_id,
        .snapshot_hash = session.binding.snapshot_sha256,
    };
    auto written = co_await context.writer.submit(std::move(records));
    CO_TRY(std::move(written));

    ActiveRun run;
    run.summary = summary;
    run.process_key = session.process_key;
    run.agent_session_id = session.agent_session_id;
    run.assistant_message_id = request.client_assistant_message_id;
    run.user_message_id = request.client_user_message_id;
    run.liveness = new_active_run_state(started_at);
    run.started = RunClock::now();
    run.deadline = run.started + run_time_limit;
    co_await service.runs().put(std::move(run));

    auto& supervisor = *service.supervisor();
    auto delivered = co_await deliver_run(supervisor, session.process_key, execution_id, thinking_level, runtime_prompt);
    if (delivered.error && delivered.process_ended) {
        // The process had ended by itself before the program noticed it: the session is bound
        // again as it was, and the run goes on on the process that starts.
        auto rebound = co_await bind_ended_session_again(service, request.session_id);
        if (!rebound) {
            auto failure =
                co_await settle_failed_start(context, execution_id, delivered.stop_reason, std::move(rebound).error());
            co_return std::unexpected(std::move(failure));
        }
        session = std::move(*rebound);
        summary.runtime_session_id = session.binding.runtime_session_id;
        {
            auto guard = co_await service.runs().lock().lock();
            auto runs_held = CO_TRY(std::move(guard));
            if (auto* entry = service.runs().find_unsettled_locked(execution_id)) {
                entry->process_key = session.process_key;
                entry->summary.runtime_session_id = summary.runtime_session_id;
            }
        }
        delivered = co_await deliver_run(supervisor, session.process_key, execution_id, thinking_level, runtime_prompt);
    }
    if (delivered.error) {
        // What the process wrote for the run before its start failed (a turn whose answer came
        // too late streams meanwhile) is taken first: the stored answer is what the page showed.
        if (delivered.sent_to) {
            auto caught_up = co_await await_events_projected(delivered.sent_to, projection_stall_net);
            (void)caught_up; // settled with what arrived either way
        }
        auto failure =
            co_await settle_failed_start(context, execution_id, delivered.stop_reason, std::move(*delivered.error));
        co_return std::unexpected(std::move(failure));
    }

    // The run is the launch's from here: its end settles it.
    auto const& taken_by = delivered.taken_by;
    {
        auto guard = co_await service.runs().lock().lock();
        auto runs_held = CO_TRY(std::move(guard));
        if (auto* entry = service.runs().find_unsettled_locked(execution_id))
            entry->process_launch = taken_by->launch();
    }
    if (taken_by->ended()) {
        // It ended after its answer, and the projection of its end may have passed the run over:
        // once it has taken what the process wrote, what is still open is settled here.
        auto caught_up = co_await await_events_projected(taken_by, projection_stall_net);
        (void)caught_up; // settled with what arrived either way
        std::string outcome = "failed";
        std::optional<std::string> reason = process_end_stop_reason(*taken_by);
        auto settled = co_await settle_run(context, execution_id, std::move(outcome), std::move(reason));
        CO_TRY(std::move(settled));
    }
    co_return summary;
}

asio::awaitable<std::optional<AgentRunSummary>> find_active_run(AgentRuntimeService& service,
                                                                std::string chat_session_id)
{
    return find_active_run(service.runs(), std::move(chat_session_id));
}

asio::awaitable<Result<AgentRunSummary>> cancel_run(AgentRuntimeService& service, std::string execution_id)
{
    auto& runs = service.runs();
    std::string looked_up = execution_id;
    auto copy = co_await runs.find(std::move(looked_up));
    if (!copy)
        co_return std::unexpected(AppError::invalid_input("agent run does not exist"));
    if (!is_active_run_status(copy->summary.status))
        co_return copy->summary;

    // (2) Held from the mark to the settlement.
    auto session_lock = service.run_lock(copy->summary.session_id);
    auto locked = co_await session_lock->lock();
    auto held = CO_TRY(std::move(locked));
    auto process_key = copy->process_key;
    {
        auto guard = co_await runs.lock().lock();
        auto runs_held = CO_TRY(std::move(guard));
        auto entry = runs.map().find(execution_id);
        if (entry != runs.map().end()) {
            // Settled while this cancel waited for the session: nothing left to cancel.
            if (!is_active_run_status(entry->second.summary.status))
                co_return entry->second.summary;
            entry->second.summary.status = "cancelling";
            // A start that met an ended process moved the run to the session's new one.
            process_key = entry->second.process_key;
        }
    }

    auto context = run_context(service);
    // The run settles once the projection has taken its turn's last frame: every delta read
    // before it is the run's (the page shows them), and that frame settles the run there, so a
    // run sent next is never settled by it. After a forced end, the end of the process's events
    // settles it with what arrived.
    auto aborted = co_await stop_run_turn(service, process_key, "abort-" + new_uuid_v4());
    std::optional<std::string> reason = aborted && *aborted ? "aborted" : "forced_termination";
    std::string outcome = "cancelled";
    std::string settled_id = execution_id;
    // A failed abort has ended the tree, or the process is gone: the run must not stay
    // "cancelling", which the watchdog would never end.
    auto settled = co_await settle_run(context, std::move(settled_id), std::move(outcome), std::move(reason));
    if (!aborted)
        co_return std::unexpected(std::move(aborted).error());
    CO_TRY(std::move(settled));

    looked_up = execution_id;
    auto after = co_await runs.find(std::move(looked_up));
    if (!after)
        co_return std::unexpected(AppError::internal("agent run projection disappeared"));
    co_return after->summary;
}

asio::awaitable<Result<void>> respond_extension_ui(AgentRuntimeService& service, ExtensionUiResponse response)
{
    auto& side = *service.run_side();
    bool trust = false;
    {
        auto guard = co_await side.pending_trust.lock().lock_shared();
        auto runs_held = CO_TRY(std::move(guard));
        trust = side.pending_trust.map().contains(response.id);
    }
    if (trust)
        co_return co_await answer_project_trust(side, std::move(response));

    json answer = json::object();
    if (response.value)
        answer["value"] = *response.value;
    if (response.confirmed)
        answer["confirmed"] = *response.confirmed;
    if (response.cancelled)
        answer["cancelled"] = *response.cancelled;
    if (answer.empty())
        co_return std::unexpected(AppError::invalid_input("extension UI response has no value"));

    auto& pending = service.pending_ui_requests();
    std::string request_id = response.id;
    auto taken = co_await pending.take(std::move(request_id));
    if (!taken)
        co_return std::unexpected(AppError::invalid_input("extension UI request is no longer pending"));
    auto written = co_await deliver_ui_answer(service, response.id, *taken, std::move(answer));
    if (!written) {
        std::string id = response.id;
        co_await pending.put(std::move(id), std::move(*taken));
        co_return std::unexpected(std::move(written).error());
    }
    co_return Result<void>{};
}

asio::awaitable<std::size_t> cancel_session_extension_ui_requests(AgentRuntimeService& service,
                                                                  std::string chat_session_id)
{
    auto& side = *service.run_side();
    std::size_t answered = 0;
    {
        auto guard = co_await side.pending_trust.lock().lock();
        if (guard)
            answered += cancel_session_project_trust_prompts(side.pending_trust.map(), chat_session_id);
    }
    auto taken = co_await service.pending_ui_requests().take_session(std::move(chat_session_id));
    for (auto& [id, request] : taken) {
        json answer = {{"cancelled", true}};
        auto written = co_await deliver_ui_answer(service, id, request, std::move(answer));
        if (written)
            ++answered;
    }
    co_return answered;
}

asio::awaitable<void> run_watchdog_pass(AgentRuntimeService& service)
{
    auto context = run_context(service);
    RunAbort abort = [&service](RuntimeProcessKey key, std::string request_id) {
        return stop_run_turn(service, std::move(key), std::move(request_id));
    };
    co_await run_watchdog_tick(context, abort);
}

namespace {

asio::awaitable<void> run_watchdog(std::weak_ptr<AgentRuntimeService> weak, Runtime& runtime)
{
    asio::steady_timer timer(runtime.io());
    for (;;) {
        auto const tick_started = RunClock::now();
        {
            auto service = weak.lock();
            if (!service)
                co_return;
            co_await run_watchdog_pass(*service);
        }
        // A late tick delays the following ones; there is no burst to catch up.
        timer.expires_at(tick_started + watchdog_interval);
        if (RunClock::now() >= timer.expiry())
            timer.expires_after(std::chrono::milliseconds(0));
        auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return;
    }
}

} // namespace

void start_run_watchdog(std::weak_ptr<AgentRuntimeService> service)
{
    auto strong = service.lock();
    if (!strong)
        return;
    auto& runtime = strong->app().runtime();
    strong.reset();
    asio::co_spawn(runtime.io(), run_watchdog(std::move(service), runtime), [](std::exception_ptr thrown) {
        if (thrown)
            log::error(service_log_target, "agent runtime watchdog threw", {{"operation", "agent.runtime.watchdog"}});
    });
}

asio::awaitable<AgentRuntimeState> runtime_state_snapshot(AgentRuntimeService& service)
{
    std::uint32_t active = 0;
    {
        auto guard = co_await service.runs().lock().lock_shared();
        if (guard) {
            for (auto const& [id, run] : service.runs().map())
                active += is_active_run_status(run.summary.status) ? 1 : 0;
        }
    }
    auto status = service.runtime_status();
    auto state = default_runtime_state(active);
    state.phase = status.phase == "ready" && active > 0 ? std::string("running") : status.phase;
    state.updated_at = status.updated_at;
    state.last_error_code = status.last_error_code;
    co_return state;
}

asio::awaitable<Result<void>> respond_provider_auth(ProviderAuthService& auth, ExtensionUiResponse response)
{
    log::info(service_log_target, "Provider 认证交互响应已收到",
              {{"operation", "provider.auth.interaction.respond"}, {"stage", "received"}});
    auto delivered = co_await deliver_provider_auth_answer(auth, std::move(response));
    CO_TRY(std::move(delivered));
    log::info(service_log_target, "Provider 认证交互响应已转发",
              {{"operation", "provider.auth.interaction.respond"}, {"stage", "forwarded"}});
    co_return Result<void>{};
}

asio::awaitable<Result<void>> shutdown_agent_runtime(AgentRuntimeService& service)
{
    auto stopped = co_await shutdown_runtime_processes(*service.supervisor(), abort_budget);
    // Closed also when a run's abort was refused: an open channel's frame would hold the run side
    // past the runtime's teardown, and end it there.
    co_await service.clear_control_channels();
    co_return stopped;
}

} // namespace tarvex::agent_runtime

namespace tarvex {

namespace {

constexpr std::array<std::string_view, 9> run_request_keys{
    "sessionId",  "prompt", "modelRoute", "preferredPluginIds", "permissionMode", "clientUserMessageId",
    "clientAssistantMessageId", "thinkingLevel", "fileReferences"};
constexpr std::array<std::string_view, 3> file_reference_keys{"filename", "path", "mimeType"};
constexpr std::array<std::string_view, 4> ui_response_keys{"id", "value", "confirmed", "cancelled"};

// A member reader of the request's reader, which quotes its text under the member's name.
TextResult<std::vector<agent_runtime::AgentFileReference>> read_file_references(json const& list)
{
    if (!list.is_array())
        return std::unexpected(invalid_type_text(list, "a sequence"));
    std::vector<agent_runtime::AgentFileReference> references;
    for (auto const& item : list) {
        auto reference = JsonRead<agent_runtime::AgentFileReference>::read(item);
        if (!reference)
            return std::unexpected(std::move(reference).error());
        references.push_back(std::move(*reference));
    }
    return references;
}

} // namespace

TextResult<agent_runtime::AgentRunRequest>
JsonRead<agent_runtime::AgentRunRequest>::read(json const& value)
{
    // A field with a default may be left off the array's end only with all after it.
    JsonStructReader reader(value, run_request_keys.size(),
                            {.map = agent_runtime::agent_request_rules("AgentRunRequest", run_request_keys)});
    agent_runtime::AgentRunRequest request;
    request.session_id = reader.required<std::string>("sessionId", json_member_reader<std::string>());
    request.prompt = reader.required<std::string>("prompt", json_member_reader<std::string>());
    request.model_route =
        reader.required<llm::provider::ModelRoute>("modelRoute", json_member_reader<llm::provider::ModelRoute>());
    request.preferred_plugin_ids = reader.defaulted<std::vector<std::string>>(
        "preferredPluginIds", json_member_reader<std::vector<std::string>>());
    request.permission_mode = reader.defaulted<config::ChatPermissionMode>(
        "permissionMode", json_member_reader<config::ChatPermissionMode>(), config::ChatPermissionMode::FullAccess);
    request.client_user_message_id =
        reader.required<std::string>("clientUserMessageId", json_member_reader<std::string>());
    request.client_assistant_message_id =
        reader.required<std::string>("clientAssistantMessageId", json_member_reader<std::string>());
    request.thinking_level = reader.optional<std::string>("thinkingLevel", json_member_reader<std::string>());
    request.file_references = reader.defaulted<std::vector<agent_runtime::AgentFileReference>>(
        "fileReferences", [](json const& list, auto const&, auto const&) { return read_file_references(list); });
    return reader.finish(std::move(request));
}

TextResult<agent_runtime::AgentFileReference>
JsonRead<agent_runtime::AgentFileReference>::read(json const& value)
{
    JsonStructReader reader(value, file_reference_keys.size(),
                            {.map = agent_runtime::agent_request_rules("AgentFileReference", file_reference_keys)});
    agent_runtime::AgentFileReference reference;
    reference.filename = reader.required<std::string>("filename", json_member_reader<std::string>());
    reference.path = reader.required<std::string>("path", json_member_reader<std::string>());
    reference.mime_type = reader.required<std::string>("mimeType", json_member_reader<std::string>());
    return reader.finish(std::move(reference));
}

TextResult<agent_runtime::ExtensionUiResponse>
JsonRead<agent_runtime::ExtensionUiResponse>::read(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct ExtensionUiResponse"));
    JsonRecordReader reader(value, {.record = "ExtensionUiResponse",
                                    .unknown_keys = JsonRecordRules::UnknownKeys::Refuse,
                                    .known_keys = ui_response_keys});
    agent_runtime::ExtensionUiResponse response;
    response.id = reader.required<std::string>("id", json_member_reader<std::string>());
    response.value = reader.optional<std::string>("value", json_member_reader<std::string>());
    response.confirmed = reader.optional<bool>("confirmed", json_member_reader<bool>());
    response.cancelled = reader.optional<bool>("cancelled", json_member_reader<bool>());
    return reader.finish(std::move(response));
}

} // namespace tarvex

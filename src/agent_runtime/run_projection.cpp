#include "agent_runtime/run_projection.hpp"

#include "agent_runtime/run_classify.hpp"
#include "agent_runtime/run_context.hpp"
#include "agent_runtime/run_emit.hpp"
#include "agent_runtime/run_events.hpp"
#include "agent_runtime/run_json.hpp"
#include "agent_runtime/run_settlement.hpp"
#include "core/async.hpp"
#include "core/channel.hpp"
#include "core/freed_memory.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::agent_runtime {
namespace {

using nlohmann::json;
using Params = std::vector<json>;

inline constexpr std::string_view extension_ui_version = "agent.extension_ui.v1";

// The runtime waits for an answer to these; the other methods are notifications.
bool awaits_answer(std::string_view method)
{
    return method == "select" || method == "confirm" || method == "input" || method == "editor";
}

// The role of an appended entry: its message's, else (only when nothing is there) its data's.
json const* entry_role(json const& entry)
{
    if (auto const* role = json_at(entry, {"message", "role"}))
        return role;
    return json_at(entry, {"data", "message", "role"});
}

// Whether a cut line may have held some of the answer's text: a text delta, or a line whose head
// did not tell what it was. A line that only closes the answer (a block's or the message's end),
// a delta of thinking or of a tool call, or a line after the answer (a turn's or the runtime's
// end, an entry, a reply) takes nothing from the text the deltas brought.
bool may_hold_answer_text(SkippedFrameLabel const& cut)
{
    if (!cut.type)
        return true;
    if (*cut.type == "message_update")
        return !cut.update_type || *cut.update_type == "text_delta";
    return *cut.type == "message_start";
}

// Whether the answer (the last assistant message) lost any of its text to a cut line; a cut end
// of the answer closes it, and the run's text is then the deltas'.
void track_answer(ActiveRun& run, RuntimeEvent const& event, std::string_view type)
{
    auto const* message = json_at(event.payload, {"message"});
    bool const assistant = message && string_is(*message, "role", "assistant");
    if (assistant && (type == "message_start" || type == "message_end")) {
        run.answer_open = type == "message_start";
        run.answer_frame_skipped = false;
        if (type == "message_start")
            run.answer_text_pending = true;
        return;
    }
    if (type != "frame_truncated" || !run.answer_open)
        return;
    if (event.skipped_frames.empty())
        run.answer_frame_skipped = true;
    for (auto const& cut : event.skipped_frames) {
        if (!run.answer_open)
            break;
        if (cut.type == std::optional<std::string>("message_end"))
            run.answer_open = false;
        else if (may_hold_answer_text(cut))
            run.answer_frame_skipped = true;
    }
}

} // namespace

Result<void> RecordRunEventSequence::run(storage::Connection& connection) const
{
    TRY(connection.execute("UPDATE agent_runs SET first_event_sequence = COALESCE(first_event_sequence, ?), "
                           "last_event_sequence = ?, updated_at = datetime('now') WHERE id = ?",
                           Params{sequence, sequence, execution_id}));
    return {};
}

Result<void> LinkRunEntry::run(storage::Connection& connection) const
{
    TRY(connection.execute("UPDATE agent_sessions SET current_leaf_entry_id = ?, "
                           "projection_cursor = projection_cursor + 1, updated_at = datetime('now') WHERE id = ?",
                           Params{entry_id, agent_session_id}));
    if (chat_message_id) {
        TRY(connection.execute("UPDATE chat_messages SET agent_entry_id = ?, agent_session_id = ? WHERE id = ?",
                               Params{entry_id, agent_session_id, *chat_message_id}));
    }
    return {};
}

RunEventProjection::RunEventProjection(RunContext& context, RuntimeProcessKey process_key,
                                       std::uint64_t process_instance, std::weak_ptr<void> process,
                                       EndRuntimeProcess end_process, EventProjected projected)
    : context_(context), process_key_(std::move(process_key)), process_instance_(process_instance),
      process_(std::move(process)), end_process_(std::move(end_process)), projected_(std::move(projected))
{
}

asio::awaitable<Result<void>> RunEventProjection::project(RuntimeEvent const& event)
{
    auto const& payload = event.payload;
    auto const type = string_at(payload, {"type"}).value_or(std::string());

    {
        auto guard = co_await context_.runs.lock().lock();
        if (!guard)
            co_return std::unexpected(std::move(guard).error());
        if (auto* run = context_.runs.find_unsettled_locked(event.run_id)) {
            track_run_activity(run->liveness, type, payload, event.emitted_at);
            track_answer(*run, event, type);
        }
    }

    // Streamed deltas never reach the store.
    if (type != "message_update" && !trim_unicode_whitespace(event.run_id).empty()) {
        // Records are built as locals: g++ 12 destroys aggregate temporaries of a co_await twice.
        RecordRunEventSequence record{.execution_id = event.run_id, .sequence = event.sequence};
        auto recorded = co_await context_.writer.submit(std::move(record));
        if (!recorded)
            co_return co_await refused_write(event, std::move(recorded).error());
    }

    if (type == "entry_appended") {
        auto linked = co_await link_entry(event);
        if (!linked)
            co_return co_await refused_write(event, std::move(linked).error());
    } else if (type == "frame_truncated") {
        log::warn(service_log_target, "agent runtime skipped an oversized RPC frame; the run continues",
                  {{"operation", "agent.runtime.frame_truncated"}, {"execution_id", event.run_id}});
        context_.events.emit_front_end(frame_truncated_event_name, payload);
        co_return Result<void>{};
    } else if (type == "extension_ui_request") {
        co_return co_await extension_ui_request(event);
    } else if (type == "message_end") {
        co_await add_usage(event);
        co_await assistant_message_outcome(event);
    } else if (type == "agent_end") {
        co_await final_assistant_message(event);
    } else if (type == "agent_settled") {
        // The runtime sends this only when nothing follows, so it settles the run whatever its
        // plan phase: waiting for more would leave the run "running" until its time-out. A run
        // whose answer ended in a skipped frame did not complete: it fails, keeping the text
        // that did arrive.
        // Read where the run stands: a copy would hold its whole text through the settlement.
        bool answer_lost = false;
        {
            auto guard = co_await context_.runs.lock().lock_shared();
            if (guard) {
                auto const found = context_.runs.map().find(event.run_id);
                answer_lost = found != context_.runs.map().end() && found->second.answer_frame_skipped;
            }
        }
        std::string outcome = answer_lost ? "failed" : "completed";
        auto reason = answer_lost ? std::optional<std::string>("frame_truncated") : std::nullopt;
        co_return co_await settle_run(context_, event.run_id, std::move(outcome), std::move(reason));
    }

    std::string execution_id = event.run_id;
    auto projected = co_await apply_tool_execution_update(context_.runs, std::move(execution_id), type, payload);
    if (!projected)
        co_return Result<void>{};
    // A settled run's stored answer is what the page showed: nothing more of it is shown.
    auto const shown = co_await count(event, type, *projected);
    if (!shown)
        co_return Result<void>{};

    context_.events.emit_agent_event(agent_event_payload(AgentEventEnvelope{
        .event_id = event.event_id,
        .execution_id = event.run_id,
        .session_id = event.chat_session_id,
        .sequence = event.sequence,
        .emitted_at = event.emitted_at,
        .event = std::move(*projected),
    }));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> RunEventProjection::refused_write(RuntimeEvent const& event, AppError error)
{
    // A store that takes no more writes (a full disk, a closed writer) ends the run now, failed:
    // waiting for its last event would only meet the same refusal. A statement of its own that
    // fails (a constraint) leaves the run going, as before.
    if (!is_storage_full(error) && error.kind() != AppErrorKind::WriteActorClosed)
        co_return std::unexpected(std::move(error));
    std::string looked_up = event.run_id;
    auto run = co_await context_.runs.find(std::move(looked_up));
    bool const settles_here = run && is_unsettled_run_status(run->summary.status);
    std::string outcome = "failed";
    std::optional<std::string> reason = std::string(storage_write_failed_reason);
    auto settled = co_await settle_run(context_, event.run_id, std::move(outcome), std::move(reason));
    (void)settled; // its error is the same refusal, reported below
    if (settles_here && end_process_) {
        // The runtime writes its own session files on the same disk: its turn goes on after the
        // run ended here, and what it holds in memory no longer matches what it could write.
        // Its process ends, so that the session's next run starts one that reads the session
        // from disk. The end is awaited through this consumer's events, so it is a task of its own.
        spawn_reported(context_.runtime, "agent.runtime.end_after_refused_store", end_process_(run->process_key));
    }
    co_return std::unexpected(std::move(error));
}

asio::awaitable<void> RunEventProjection::project_and_log(RuntimeEvent const& event)
{
    auto projected = co_await project(event);
    if (!projected) {
        log::warn(service_log_target, "Pi event projection failed",
                  {{"operation", "agent.runtime.event_projection"},
                   {"error_category", std::string(app_error_kind_name(projected.error()))}});
    }
    if (projected_)
        projected_(event.sequence);
}

asio::awaitable<void> RunEventProjection::process_exited()
{
    co_await process_exited("unexpected_exit");
}

asio::awaitable<void> RunEventProjection::process_exited(std::string stop_reason)
{
    std::vector<std::string> ids;
    {
        auto guard = co_await context_.runs.lock().lock_shared();
        if (guard)
            ids = collect_process_exit_run_ids(context_.runs.map(), process_key_, process_instance_);
    }
    for (auto const& id : ids) {
        std::string outcome = "failed";
        std::optional<std::string> reason = stop_reason;
        auto settled = co_await settle_run(context_, id, std::move(outcome), std::move(reason));
        if (!settled) {
            log::warn(service_log_target, "Pi process exit projection failed",
                      {{"operation", "agent.runtime.unexpected_exit"},
                       {"error_category", std::string(app_error_kind_name(settled.error()))}});
        }
    }
    // Nobody can answer for this process any more.
    co_await context_.pending_ui.drop_process(process_instance_);
}

asio::awaitable<Result<void>> RunEventProjection::link_entry(RuntimeEvent const& event)
{
    std::string execution_id = event.run_id;
    auto run = co_await context_.runs.find(std::move(execution_id));
    if (!run)
        co_return Result<void>{};
    auto const* entry = json_at(event.payload, {"entry"});
    if (!entry)
        co_return Result<void>{};
    auto entry_id = string_at(*entry, {"id"});
    if (!entry_id)
        co_return Result<void>{};
    std::optional<std::string> message_id;
    if (auto const* role = entry_role(*entry); role && role->is_string()) {
        if (role->get_ref<std::string const&>() == "user")
            message_id = run->user_message_id;
        else if (role->get_ref<std::string const&>() == "assistant")
            message_id = run->assistant_message_id;
    }
    LinkRunEntry link{
        .agent_session_id = run->agent_session_id,
        .entry_id = std::move(*entry_id),
        .chat_message_id = std::move(message_id),
    };
    co_return co_await context_.writer.submit(std::move(link));
}

asio::awaitable<Result<void>> RunEventProjection::extension_ui_request(RuntimeEvent const& event)
{
    auto request_id = string_at(event.payload, {"id"});
    if (!request_id)
        co_return std::unexpected(AppError::validation("extension UI request has no id"));
    json request = event.payload;
    request["version"] = extension_ui_version;
    request["executionId"] = event.run_id;
    request["sessionId"] = event.chat_session_id;
    request["extensionId"] = "pi-extension";
    if (string_is(request, "method", "set_editor_text"))
        request["method"] = "setEditorText";
    if (auto method = string_at(request, {"method"}); method && awaits_answer(*method)) {
        PendingUiRequest pending{.process_key = process_key_, .process_instance = process_instance_, .process = process_};
        co_await context_.pending_ui.put(*request_id, std::move(pending));
    }
    context_.events.emit_extension_ui_request_event(request);
    co_return Result<void>{};
}

asio::awaitable<void> RunEventProjection::add_usage(RuntimeEvent const& event)
{
    auto const* message = json_at(event.payload, {"message"});
    if (!message || !string_is(*message, "role", "assistant"))
        co_return;
    auto usage = parse_pi_usage(*message);
    if (!usage)
        co_return;
    auto guard = co_await context_.runs.lock().lock();
    if (!guard)
        co_return;
    auto* run = context_.runs.find_unsettled_locked(event.run_id);
    if (!run)
        co_return;
    auto& summary_usage = run->summary.usage;
    if (!summary_usage)
        summary_usage = AgentRunUsage{};
    add_run_usage(*summary_usage, *usage);
}

asio::awaitable<void> RunEventProjection::assistant_message_outcome(RuntimeEvent const& event)
{
    // A turn that fails before it starts (the runtime cannot write its session) settles without
    // an "agent_end": its last assistant message is all that tells the run failed.
    auto const* message = json_at(event.payload, {"message"});
    if (!message || !string_is(*message, "role", "assistant"))
        co_return;
    auto stop_reason = string_at(*message, {"stopReason"});
    if (stop_reason != std::optional<std::string>("error"))
        co_return; // an abort or a stop is told by whoever settles the run, as before
    auto error_message = string_at(*message, {"errorMessage"});
    auto guard = co_await context_.runs.lock().lock();
    if (!guard)
        co_return;
    auto* run = context_.runs.find_unsettled_locked(event.run_id);
    if (!run)
        co_return;
    run->runtime_stop_reason = std::move(stop_reason);
    run->error_category =
        error_message ? std::optional<std::string>(classify_provider_error(*error_message)) : std::nullopt;
}

asio::awaitable<void> RunEventProjection::final_assistant_message(RuntimeEvent const& event)
{
    auto const* messages = json_at(event.payload, {"messages"});
    if (!messages || !messages->is_array())
        co_return;
    json const* last_assistant = nullptr;
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        if (string_is(*it, "role", "assistant")) {
            last_assistant = &*it;
            break;
        }
    }
    if (!last_assistant)
        co_return;
    auto text = extract_content_text(*last_assistant);
    auto stop_reason = string_at(*last_assistant, {"stopReason"});
    auto error_message = string_at(*last_assistant, {"errorMessage"});

    auto guard = co_await context_.runs.lock().lock();
    if (!guard)
        co_return;
    auto* run = context_.runs.find_unsettled_locked(event.run_id);
    if (!run)
        co_return;
    if (!text.empty()) {
        run->assistant_text = std::move(text);
        run->answer_text_pending = false;
    }
    // An aborted message's errorMessage is the abort's own text ("Request was aborted"), no
    // provider's error: as for "message_end", the cancel that settles the run tells the category.
    bool const aborted = stop_reason == std::optional<std::string>("aborted");
    run->runtime_stop_reason = std::move(stop_reason);
    run->error_category = error_message && !aborted
                              ? std::optional<std::string>(classify_provider_error(*error_message))
                              : std::nullopt;
}

asio::awaitable<bool> RunEventProjection::count(RuntimeEvent const& event, std::string const& type,
                                                json const& projected)
{
    auto guard = co_await context_.runs.lock().lock();
    if (!guard)
        co_return true;
    auto* found = context_.runs.find_unsettled_locked(event.run_id);
    if (!found)
        co_return !context_.runs.map().contains(event.run_id);
    auto& run = *found;
    auto delta_type = string_at(projected, {"deltaType"});
    auto const* text = json_at(projected, {"text"});
    if (type == "message_update" && delta_type == std::optional<std::string>("text_delta")) {
        // A new assistant message's text takes the place of the one before, as its end would:
        // the run's text is its last answer's, also when that end comes without the text.
        if (text && text->is_string() && !text->get_ref<std::string const&>().empty()) {
            if (std::exchange(run.answer_text_pending, false))
                run.assistant_text.clear();
            run.assistant_text += text->get_ref<std::string const&>();
        }
    } else if (type == "message_update" && delta_type == std::optional<std::string>("thinking_delta")) {
        if (text && text->is_string() && !text->get_ref<std::string const&>().empty())
            ++run.thinking_delta_count;
    } else if (type == "compaction_start") {
        ++run.summary.compaction_count;
    } else if (type == "auto_retry_start" || type == "summarization_retry_scheduled") {
        ++run.summary.retry_count;
    } else if (type == "tool_execution_start") {
        ++run.summary.tool_call_count;
    } else if (type == "message_end") {
        ++run.summary.message_count;
        if (string_is(projected, "role", "assistant") && text && text->is_string() &&
            !text->get_ref<std::string const&>().empty()) {
            run.assistant_text = text->get_ref<std::string const&>();
            run.answer_text_pending = false;
        }
    }
    if (string_is(projected, "kind", "plan")) {
        if (auto phase = string_at(projected, {"phase"}))
            run.plan_phase = std::move(*phase);
    }
    co_return true;
}

namespace {

// The most text one merged delta carries: a page event stays small however far behind the
// consumer fell, and so do the copies its projection and serialisation make, which the allocator
// keeps after they are freed.
constexpr std::size_t merged_delta_bytes = 256 << 10;

// The text of an assistant text or thinking delta, which it may share with its neighbours of
// the same type; none otherwise.
std::string* streamed_delta(RuntimeEvent& event, std::string_view& delta_type)
{
    if (event.event_type != "message_update" || !event.payload.is_object())
        return nullptr;
    auto update = event.payload.find("assistantMessageEvent");
    if (update == event.payload.end() || !update->is_object())
        return nullptr;
    auto type = update->find("type");
    if (type == update->end() || !type->is_string())
        return nullptr;
    auto const& name = type->get_ref<std::string const&>();
    if (name != "text_delta" && name != "thinking_delta")
        return nullptr;
    auto delta = update->find("delta");
    if (delta == update->end() || !delta->is_string())
        return nullptr;
    delta_type = name == "text_delta" ? std::string_view("text_delta") : std::string_view("thinking_delta");
    return &delta->get_ref<std::string&>();
}

} // namespace

asio::awaitable<void> project_runtime_events(RunEventProjection& projection, ChannelReceiver<RuntimeEvent>& receiver)
{
    // Each wake-up takes what is queued. Text deltas of one run that follow each other are
    // projected as one: one append to the run's text and one page event, carrying every byte in
    // order, under the envelope of the last of them (its id, sequence and time); so are thinking
    // deltas.
    // An event, and what its projection built for the page and the store, goes once it is
    // projected, and its memory with it.
    auto next = co_await receiver.receive();
    while (next) {
        WorkMemory const work;
        {
            RuntimeEvent event = std::move(*next);
            next = receiver.try_receive();
            std::string_view delta_type;
            if (auto* text = streamed_delta(event, delta_type)) {
                while (next && next->run_id == event.run_id && text->size() < merged_delta_bytes) {
                    std::string_view following_type;
                    auto* following = streamed_delta(*next, following_type);
                    if (!following || following_type != delta_type)
                        break;
                    text->append(*following);
                    event.event_id = std::move(next->event_id);
                    event.emitted_at = std::move(next->emitted_at);
                    event.sequence = next->sequence;
                    next = receiver.try_receive();
                }
            }
            co_await projection.project_and_log(event);
        }
        work.ended();
        if (!next)
            next = co_await receiver.receive();
    }
}

} // namespace tarvex::agent_runtime

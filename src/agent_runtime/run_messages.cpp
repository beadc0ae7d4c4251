/*
 * Brings a user's message into a run that may already have ended. queue_run_message works from a
 * copy of the run; if that copy is settled, it calls reopen_settled_run under the session's run
 * lock and sends the command only after that block has released its locks. Reopening goes store
 * first: insert_queued_message builds the chat statements, ReopenRunRecords executes them with the
 * status updates, and the in-memory record changes only after the write succeeded. abort_run_retry
 * shares the lookup and the send but takes no session lock and writes no rows.
 */
#include "agent_runtime/run_messages.hpp"

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/run_control.hpp"
#include "agent_runtime/run_state.hpp"
#include "agent_runtime/session_operations.hpp"
#include "core/async_mutex.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::agent_runtime {
namespace {

using nlohmann::json;

std::string_view rpc_type(QueuedMessageKind kind) { return kind == QueuedMessageKind::Steer ? "steer" : "follow_up"; }

// Reopens the settled run: its rows first, then its record, so a failed write leaves it settled.
// The caller holds the session's run lock (1).
asio::awaitable<Result<void>> reopen_settled_run(AgentRuntimeService& service, std::string const& execution_id,
                                                std::string const& message)
{
    // Tested before the run table is locked, because the write further down goes through this
    // pointer.
    if (!service.parts().storage)
        co_return std::unexpected(AppError::internal("agent runtime service has no storage"));
    auto& runs = service.runs();
    auto locked = co_await runs.lock().lock();
    auto held = CO_TRY(std::move(locked)); // (1)
    auto entry = runs.map().find(execution_id);
    if (entry == runs.map().end())
        co_return std::unexpected(AppError::invalid_input("agent run does not exist"));
    // A reference into the map, used again after the awaited write. It stays usable because the
    // table's lock is held until this coroutine returns.
    auto& run = entry->second;
    // Reopened by another message while this one waited for the session.
    if (is_unsettled_run_status(run.summary.status))
        co_return Result<void>{};
    // One live run per session: a newer run of the session is still under way.
    if (find_active_run_locked(runs.map(), run.summary.session_id))
        co_return std::unexpected(AppError::agent_already_running());

    // Made here because the rows and the record must carry the same ids: link_entry later finds
    // the chat row of an appended entry through the ids in the record.
    auto const user_message_id = new_uuid_v4();
    auto const assistant_message_id = new_uuid_v4();
    auto const reopened_at = run_timestamp_now();
    ReopenRunRecords records{insert_queued_message(execution_id, run.summary.session_id, run.agent_session_id, message,
                                                   user_message_id, assistant_message_id),
                             execution_id, run.agent_session_id};
    auto written = co_await service.parts().storage->writer().submit(std::move(records));
    CO_TRY(std::move(written));

    // From here on, entries link to the new pair of chat rows. Usage and the message, tool call
    // and retry counts are left alone, so they go on adding up across reopenings.
    run.user_message_id = user_message_id;
    run.assistant_message_id = assistant_message_id;
    run.summary.status = "running";
    run.summary.settled_at.reset();
    run.summary.duration_ms.reset();
    run.started = RunClock::now();
    // The full time limit starts again. With the old deadline, a run reopened after it had passed
    // would be collected as timed out by the next watchdog tick.
    run.deadline = run.started + run_time_limit;
    // The new assistant row starts empty, so the previous answer must not run on into it.
    run.assistant_text.clear();
    // A normal "message_end" does not touch the stop reason or the category, so an error from the
    // previous turn would otherwise linger into this one.
    run.runtime_stop_reason.reset();
    run.error_category.reset();
    run.plan_phase.reset();
    run.liveness = new_active_run_state(reopened_at);
    // These flags describe the previous answer. A leftover answer_frame_skipped could make
    // "agent_settled" settle the new turn as failed with "frame_truncated".
    run.answer_open = false;
    run.answer_frame_skipped = false;
    run.answer_text_pending = false;
    co_return Result<void>{};
}

} // namespace

// Only builds the statements; they take effect when ReopenRunRecords::run executes them. All six
// parameters are strings, so two swapped arguments would still compile and put ids in the wrong
// columns.
std::vector<storage::SqlStatement> insert_queued_message(std::string const& execution_id,
                                                         std::string const& chat_session_id,
                                                         std::string const& agent_session_id,
                                                         std::string const& message,
                                                         std::string const& user_message_id,
                                                         std::string const& assistant_message_id)
{
    auto const metadata = run_metadata_text(execution_id);
    std::vector<storage::SqlStatement> statements;
    statements.push_back({"INSERT INTO chat_messages (id, session_id, role, content, tool_calls, message_kind, metadata, "
                          "agent_session_id, created_at) VALUES (?, ?, 'user', ?, NULL, 'normal', ?, ?, datetime('now'))",
                          {user_message_id, chat_session_id, message, metadata, agent_session_id}});
    // Content is the literal '' here, so four values are bound, against five for the user row.
    statements.push_back({"INSERT INTO chat_messages (id, session_id, role, content, tool_calls, message_kind, metadata, "
                          "agent_session_id, created_at) VALUES (?, ?, 'assistant', '', NULL, 'normal', ?, ?, "
                          "datetime('now'))",
                          {assistant_message_id, chat_session_id, metadata, agent_session_id}});
    // Must come last, as the subquery has to see both new rows: a session with 4 messages ends at
    // 6. The session id is bound twice, once for the subquery and once for the outer WHERE.
    statements.push_back({"UPDATE chat_sessions SET message_count = (SELECT COUNT(*) FROM chat_messages WHERE session_id "
                          "= ?), last_active_at = datetime('now'), updated_at = datetime('now') WHERE id = ?",
                          {chat_session_id, chat_session_id}});
    return statements;
}

// The first failing statement ends the job with its error, and the transaction keeps the earlier
// ones from staying behind.
Result<void> ReopenRunRecords::run(storage::Connection& connection) const
{
    for (auto const& statement : chat_rows)
        TRY(connection.execute(statement.sql, statement.params));
    std::vector<json> const run_params{execution_id};
    TRY(connection.execute("UPDATE agent_runs SET status = 'running', completed_at = NULL, updated_at = datetime('now') "
                           "WHERE id = ?",
                           run_params));
    std::vector<json> const session_params{agent_session_id};
    TRY(connection.execute("UPDATE agent_sessions SET status = 'busy', updated_at = datetime('now') WHERE id = ?",
                           session_params));
    return {};
}

asio::awaitable<Result<void>> queue_run_message(AgentRuntimeService& service, std::string execution_id,
                                                std::string message, QueuedMessageKind kind)
{
    // The trimmed text serves this test only; the message is stored and sent with its white space
    // as given.
    if (trim_unicode_whitespace(message).empty())
        co_return std::unexpected(AppError::invalid_input("queued agent message must not be empty"));
    // A copy, so its status may be out of date once the session lock is obtained.
    // reopen_settled_run therefore looks the run up again and does nothing if another message has
    // reopened it meanwhile.
    auto copy = co_await service.runs().find(execution_id);
    if (!copy)
        co_return std::unexpected(AppError::invalid_input("agent run does not exist"));
    if (!is_unsettled_run_status(copy->summary.status)) {
        // Declared before the guard, so it is destroyed after it and the lock outlives its holder.
        // The session lock comes first and the table lock second; taking them in the opposite
        // order elsewhere could deadlock.
        auto session_lock = service.run_lock(copy->summary.session_id);
        auto locked = co_await session_lock->lock();
        auto held = CO_TRY(std::move(locked)); // (1)
        // The message is passed by reference and moved only into the command's parameters below,
        // since the user row needs its text first.
        auto reopened = co_await reopen_settled_run(service, execution_id, message);
        CO_TRY(std::move(reopened));
    }
    // The run id routes what the runtime answers to this run, a reopened one included.
    json parameters = {{"message", std::move(message)}};
    auto answered = co_await send_checked_official_command(service, copy->process_key, std::string(rpc_type(kind)),
                                                           std::move(parameters), std::move(execution_id));
    CO_TRY(std::move(answered));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> abort_run_retry(AgentRuntimeService& service, std::string execution_id)
{
    auto copy = co_await service.runs().find(execution_id);
    if (!copy)
        co_return std::unexpected(AppError::invalid_input("agent run does not exist"));
    // The process key comes from the copy, so no table lock is held during the send.
    auto answered = co_await send_checked_official_command(service, copy->process_key, "abort_retry", json::object(),
                                                           std::move(execution_id));
    CO_TRY(std::move(answered));
    co_return Result<void>{};
}

} // namespace tarvex::agent_runtime

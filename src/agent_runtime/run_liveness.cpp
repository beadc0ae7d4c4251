/*
 * Watches over active runs: one tick ends the runs past their deadline, then reports liveness for
 * those still active, refreshes their database rows and closes rows that went stale. The run map
 * is shared state, so each step collects what it needs under the map's lock and does the slow
 * work, aborting, writing and emitting, after letting go of it. Timeouts come before the lease
 * pass, which reads the map afresh. Database changes go through the writer as one RunLeasePass, in
 * which the heartbeats must precede the sweep.
 */
#include "agent_runtime/run_liveness.hpp"

#include <limits>

#include "agent_runtime/binding_snapshot.hpp"
#include "agent_runtime/run_context.hpp"
#include "agent_runtime/run_emit.hpp"
#include "agent_runtime/run_settlement.hpp"
#include "core/async.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::agent_runtime {
namespace {

using nlohmann::json;

// Rows that nobody refreshed for this long are closed.
inline constexpr std::string_view stale_age_modifier = "-60 seconds";

// A negative difference is cut to 0 before the conversion to unsigned. With since at 2,000 ms and
// now at 1,500 ms the result is 0, where a plain cast of -500 would give an enormous number.
std::uint64_t elapsed_millis(RunClock::time_point since, RunClock::time_point now)
{
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
    return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

// A running tool outranks the model flag: with one active call and waiting_model set, the phase is
// still "running_tool".
std::string_view liveness_phase(RunLivenessState const& liveness)
{
    if (!liveness.active_tool_calls.empty())
        return "running_tool";
    return liveness.waiting_model ? "waiting_model" : "working";
}

// The assistant message of a run that the sweep closed, from the row the sweep gave; the chat
// and runtime session ids come from the run's agent session.
Result<void> settle_swept_run_message(storage::Connection& connection, storage::Row const& swept)
{
    using Params = std::vector<json>;
    auto message_id = TRY(swept.optional_text("assistant_message_id"));
    auto agent_session_id = TRY(swept.text("agent_session_id"));
    auto session = TRY(connection.query_row(
        "SELECT chat_session_id, runtime_session_id FROM agent_sessions WHERE id = ?", Params{agent_session_id}));
    // A run without an assistant message, or whose agent session row is gone, has no message to
    // update. That counts as success, so the rest of the sweep goes on.
    if (!message_id || !session)
        return {};
    auto duration = TRY(swept.optional_integer("duration_ms"));
    auto category = TRY(swept.optional_text("error_category"));

    AgentRunSummary summary;
    summary.execution_id = TRY(swept.text("id"));
    summary.session_id = TRY(session->text("chat_session_id"));
    summary.runtime_session_id = TRY(session->text("runtime_session_id"));
    summary.snapshot_id = snapshot_id_of(TRY(swept.text("resource_snapshot_hash")));
    summary.status = "failed";
    summary.started_at = TRY(swept.text("started_at"));
    summary.settled_at = TRY(swept.optional_text("completed_at"));
    // A null or negative duration leaves the summary's duration untouched instead of wrapping to a
    // huge unsigned value.
    if (duration && *duration >= 0)
        summary.duration_ms = static_cast<std::uint64_t>(*duration);
    summary.stop_reason = TRY(swept.optional_text("stop_reason"));
    // The fallback makes sure the failed summary carries a fault even when the stored category
    // maps to none.
    summary.fault = fault_for_error_category(category).value_or(new_client_fault(DesktopErrorCode::Llm2202));
    // The session and role conditions keep the update from touching a user message or a message of
    // another session; if the id doesn't fit both, no row changes.
    TRY(connection.execute("UPDATE chat_messages SET metadata = ? WHERE id = ? AND session_id = ? AND role = 'assistant'",
                           Params{write_json_text(settled_message_metadata(summary)), *message_id, summary.session_id}));
    return {};
}

} // namespace

json emit_liveness(std::string const& run_id, ActiveRun const& run, std::string const& emitted_at,
                   RunClock::time_point now)
{
    auto const& liveness = run.liveness;
    // The call that started last; between equal start times the greater id.
    std::pair<std::string const, ActiveToolCall> const* reported = nullptr;
    for (auto const& call : liveness.active_tool_calls) {
        if (!reported || std::tie(call.second.started_at, call.first) >
                             std::tie(reported->second.started_at, reported->first))
            reported = &call;
    }
    json payload = json::object();
    payload["version"] = liveness_version;
    payload["executionId"] = run_id;
    payload["sessionId"] = run.summary.session_id;
    payload["phase"] = liveness_phase(liveness);
    // One call stands for the whole set: with three calls in progress the id, name and start time
    // describe the latest, while activeToolCount says 3. Without a call the three are null and the
    // count is 0.
    payload["activeToolCallId"] = reported ? json(reported->first) : json(nullptr);
    payload["activeToolName"] = reported ? json(reported->second.tool_name) : json(nullptr);
    payload["activeToolCount"] = liveness.active_tool_calls.size();
    payload["toolStartedAt"] = reported ? json(reported->second.started_at) : json(nullptr);
    payload["lastEventAt"] = liveness.last_event_at;
    payload["emittedAt"] = emitted_at;
    payload["runElapsedMs"] = elapsed_millis(run.started, now);
    return payload;
}

// Builds the payloads without sending them, so it can run under the map's lock. The payloads of
// one pass share the same emittedAt text and are measured against the same instant.
std::vector<json> emit_active_run_liveness(RunMap const& runs, std::string const& emitted_at, RunClock::time_point now)
{
    std::vector<json> payloads;
    for (auto const& [id, run] : runs) {
        if (is_active_run_status(run.summary.status))
            payloads.push_back(emit_liveness(id, run, emitted_at, now));
    }
    return payloads;
}

// The pairs hold the run id first and the agent session id second. Both are strings, so a swap
// would compile and make heartbeat_and_sweep refresh nothing.
std::vector<std::pair<std::string, std::string>> collect_active_run_ids(RunMap const& runs)
{
    std::vector<std::pair<std::string, std::string>> active;
    for (auto const& [id, run] : runs) {
        if (is_active_run_status(run.summary.status))
            active.emplace_back(id, run.agent_session_id);
    }
    return active;
}

// Heartbeats come first so that a run alive in memory isn't swept in the same batch. If the
// process was suspended for five minutes, its rows are far past the limit, but they are set to the
// current time before the two sweep statements look. Three active runs give 3 * 2 + 2 = 8
// statements.
std::vector<storage::SqlStatement> heartbeat_and_sweep(std::vector<std::pair<std::string, std::string>> const& active)
{
    std::vector<storage::SqlStatement> statements;
    statements.reserve(active.size() * 2 + 2);
    for (auto const& [run_id, agent_session_id] : active) {
        // The status condition leaves a row that is already settled in the database alone, even if
        // the map still lists the run as active. The session heartbeat below is limited in the
        // same way.
        statements.push_back({"UPDATE agent_runs SET updated_at = datetime('now') "
                              "WHERE id = ? AND status IN ('preparing', 'running')",
                              {run_id}});
        statements.push_back({"UPDATE agent_sessions SET updated_at = datetime('now') "
                              "WHERE id = ? AND status IN ('starting', 'busy', 'abort_requested', 'stopping')",
                              {agent_session_id}});
    }
    // COALESCE keeps a stop reason or completion time that was already stored, while the error
    // category is overwritten. The limit is inclusive: a row last refreshed at 12:00:00 is closed
    // from 12:01:00 on. RETURNING gives the values after the update, and settle_swept_run_message
    // reads them by these column names, so the two must change together.
    statements.push_back({"UPDATE agent_runs SET status = 'failed', stop_reason = COALESCE(stop_reason, "
                          "'unexpected_exit'), error_category = 'unexpected_exit', completed_at = "
                          "COALESCE(completed_at, datetime('now')), updated_at = datetime('now') "
                          "WHERE status IN ('preparing', 'running') AND updated_at <= datetime('now', ?) "
                          "RETURNING id, agent_session_id, assistant_message_id, resource_snapshot_hash, stop_reason, "
                          "error_category, duration_ms, COALESCE(started_at, created_at) AS started_at, completed_at",
                          {stale_age_modifier}});
    // Sessions are judged by their own updated_at, not by the runs just closed, so a session can
    // be faulted even when none of its runs was swept.
    statements.push_back({"UPDATE agent_sessions SET status = 'faulted', updated_at = datetime('now') "
                          "WHERE status IN ('starting', 'busy', 'abort_requested', 'stopping') "
                          "AND updated_at <= datetime('now', ?)",
                          {stale_age_modifier}});
    return statements;
}

Result<void> RunLeasePass::run(storage::Connection& connection) const
{
    // Just the sweep of the runs has a RETURNING clause, so the inner loop has rows for that
    // statement alone. The first failure ends the pass and is returned.
    for (auto const& statement : heartbeat_and_sweep(active)) {
        auto swept = TRY(connection.query(statement.sql, statement.params));
        for (auto const& row : swept)
            TRY(settle_swept_run_message(connection, row));
    }
    return {};
}

// Copies the keys out, because the caller goes on using them after it has released the map's lock.
// A deadline equal to now already counts as overdue.
std::vector<TimedOutRun> collect_active_run_keys(RunMap const& runs, RunClock::time_point now)
{
    std::vector<TimedOutRun> overdue;
    for (auto const& [id, run] : runs) {
        if (is_active_run_status(run.summary.status) && run.deadline <= now)
            overdue.push_back({id, run.process_key, run.summary.session_id});
    }
    return overdue;
}

json timed_out_liveness(std::string const& run_id, std::string const& chat_session_id, std::string const& emitted_at)
{
    return json{{"version", liveness_version},
                {"executionId", run_id},
                {"sessionId", chat_session_id},
                {"phase", "timed_out"},
                {"emittedAt", emitted_at}};
}

asio::awaitable<void> finalize_timed_out_runs(RunContext& context, RunAbort const& abort)
{
    std::vector<TimedOutRun> overdue;
    {
        // The exclusive lock is needed because runs are marked below. If it can't be had, this
        // tick times out no run.
        auto guard = co_await context.runs.lock().lock();
        if (!guard)
            co_return;
        // Collecting and marking under one lock guarantees that the ids are still in the map when
        // at() looks them up.
        overdue = collect_active_run_keys(context.runs.map(), RunClock::now());
        // Marked before the abort: the end of the stopped turn, or of the process, may settle the
        // run before the watchdog does.
        for (auto const& run : overdue)
            context.runs.map().at(run.run_id).timed_out = true;
    }
    // The lock is released by now, so waiting for a process to abort doesn't block other users of
    // the map. The runs are handled one after another.
    for (auto& run : overdue) {
        auto request_id = "timeout-" + run.run_id;
        auto aborted = co_await abort(run.process_key, std::move(request_id));
        // Just an abort that succeeded and returned true gives "run_timeout". An error or a false
        // result gives "run_timeout_forced", and the run is settled as failed in both cases.
        std::optional<std::string> reason = aborted && *aborted ? "run_timeout" : "run_timeout_forced";
        std::string outcome = "failed";
        auto settled = co_await settle_run(context, run.run_id, std::move(outcome), std::move(reason));
        if (!settled) {
            log::warn(service_log_target, "run-level timeout finalization failed",
                      {{"operation", "agent.runtime.run_timeout"},
                       {"execution_id", run.run_id},
                       {"error_category", std::string(app_error_kind_name(settled.error()))}});
        }
        // Sent even when settling failed, so the front-end learns of the timeout regardless. It
        // takes a fresh timestamp, as the abort and the settlement may have taken a while.
        context.events.emit_front_end(liveness_event_name,
                                      timed_out_liveness(run.run_id, run.chat_session_id, run_timestamp_now()));
    }
}

asio::awaitable<Result<void>> maintain_active_run_leases(RunContext& context, std::string pass_time)
{
    std::vector<std::pair<std::string, std::string>> active;
    std::vector<json> payloads;
    {
        // A shared lock is enough, since the map is just read here. Ids and payloads are taken
        // under the same lock, so both describe the same set of runs.
        auto guard = co_await context.runs.lock().lock_shared();
        if (!guard)
            co_return std::unexpected(std::move(guard).error());
        active = collect_active_run_ids(context.runs.map());
        payloads = emit_active_run_liveness(context.runs.map(), pass_time, RunClock::now());
    }
    // Submitted even without active runs: the list is then empty, but the two sweep statements
    // still run and close rows that nobody refreshes.
    RunLeasePass lease_pass{.active = std::move(active)};
    auto written = co_await context.writer.submit(std::move(lease_pass));
    // Liveness is sent after the write attempt whether or not it succeeded; the write's result is
    // returned afterwards.
    for (auto const& payload : payloads)
        context.events.emit_front_end(liveness_event_name, payload);
    co_return written;
}

asio::awaitable<void> run_watchdog_tick(RunContext& context, RunAbort const& abort)
{
    // Taken before the timeouts are handled, so the liveness of this tick carries the time the
    // tick began, however long the aborts take.
    auto pass_time = run_timestamp_now();
    co_await finalize_timed_out_runs(context, abort);
    auto maintained = co_await maintain_active_run_leases(context, std::move(pass_time));
    // A failed lease pass ends in a log line and isn't passed to the caller. The rows then keep
    // their old updated_at until a later pass succeeds.
    if (!maintained) {
        log::warn(service_log_target, "Agent runtime active-run lease maintenance failed",
                  {{"operation", "agent.runtime.active_run_lease"},
                   {"error_category", std::string(app_error_kind_name(maintained.error()))}});
    }
}

} // namespace tarvex::agent_runtime

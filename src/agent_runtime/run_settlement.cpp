#include "agent_runtime/run_settlement.hpp"

#include "agent_runtime/run_context.hpp"
#include "agent_runtime/run_emit.hpp"
#include "agent_runtime/run_state.hpp"
#include "chat/history.hpp"
#include "core/async.hpp"
#include "core/async_mutex.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "core/json_value.hpp"
#include "core/log.hpp"
#include "core/scope_guard.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::agent_runtime {
namespace {

using nlohmann::json;

inline constexpr std::uint64_t settled_sequence_base = 10000;

std::optional<std::string> category_of_stop_reason(std::optional<std::string> const& stop_reason)
{
    if (!stop_reason)
        return std::nullopt;
    auto const& reason = *stop_reason;
    if (reason == "aborted")
        return "cancelled";
    // A frame over the channel's limit is the runtime breaking the channel's contract too.
    if (reason == "prompt_rejected" || reason == "thinking_level_failed" || reason == "prompt_transport_failed" ||
        reason == "frame_truncated")
        return "runtime_protocol";
    if (reason == "unexpected_exit" || reason == "forced_termination")
        return reason;
    if (reason == storage_write_failed_reason)
        return "storage";
    return std::nullopt;
}

std::uint64_t whole_millis(RunClock::duration elapsed)
{
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

std::uint64_t settled_sequence(AgentRunSummary const& summary)
{
    return settled_sequence_base + summary.message_count + summary.tool_call_count + summary.compaction_count +
           summary.retry_count;
}

} // namespace

SettlementDecision decide_settlement(ActiveRun const& run, std::string_view caller_outcome,
                                     std::optional<std::string> const& caller_stop_reason)
{
    // A Stop taken before the run settled (the run is "cancelling") decides the run, whichever of
    // the reply's last events settles it first: its end may say "stop" (the reply had arrived) or
    // "error" (the abort cut the provider's stream), and its settlement may come before the
    // cancel's. Only the cancel's own forced end and a store that refused the writes say more.
    bool const stop_taken = run.summary.status == "cancelling" && caller_stop_reason != "forced_termination" &&
                            caller_stop_reason != storage_write_failed_reason;
    // A time-out taken before the run settled decides it likewise, whichever of the turn's end,
    // the process's end or the watchdog settles it: failed, timed out, and by force when the
    // tree had to be ended.
    bool const time_out_taken = run.timed_out && !stop_taken && caller_stop_reason != storage_write_failed_reason;
    bool const forced = caller_stop_reason == "forced_termination" || caller_stop_reason == "run_timeout_forced";
    std::string_view const outcome = stop_taken ? "cancelled" : time_out_taken ? "failed" : caller_outcome;
    auto const stop_reason = stop_taken       ? std::optional<std::string>("aborted")
                             : time_out_taken ? std::optional<std::string>(forced ? "run_timeout_forced" : "run_timeout")
                                              : caller_stop_reason;

    SettlementDecision decision;
    // One stop reason decides the status and the category alike: the caller's, else the one the
    // runtime reported at the turn's end.
    decision.stop_reason = stop_reason ? stop_reason : run.runtime_stop_reason;
    auto const& reason = decision.stop_reason;

    if (reason == "forced_termination")
        decision.final_status = "failed";
    else if (outcome == "cancelled" || reason == "aborted")
        decision.final_status = "cancelled";
    else if (outcome == "failed" || reason == "error")
        decision.final_status = "failed";
    else
        decision.final_status = "completed";

    // A run that a Stop, a forced end or a refused write ended took that ending's category,
    // whatever the provider reported before it: an error the runtime was still retrying when
    // the Stop came did not end the run. Any other ending keeps the provider's own category.
    bool const ended_here = decision.final_status == "cancelled" || reason == "forced_termination" ||
                            stop_reason == storage_write_failed_reason;
    decision.error_category =
        run.error_category && !ended_here ? run.error_category : category_of_stop_reason(reason);

    decision.table_status = decision.final_status == "completed"   ? "settled"
                            : decision.final_status == "cancelled" ? "aborted"
                                                                   : "failed";
    if (decision.final_status == "failed") {
        // A failure always carries a fault: without a category (or with "cancelled") it is the
        // general model-call fault.
        std::optional<DesktopErrorCode> code;
        if (decision.error_category)
            code = chat::fault_code_for_error_category(*decision.error_category);
        decision.fault_code = code.value_or(DesktopErrorCode::Llm2202);
    }
    return decision;
}

json settled_message_metadata(AgentRunSummary const& summary)
{
    json metadata = json::object();
    metadata["agentExecutionId"] = summary.execution_id;
    metadata["durationMs"] = summary.duration_ms ? json(*summary.duration_ms) : json(nullptr);
    metadata["runtime"] = runtime_name;
    metadata["runtimeVersion"] = runtime_version;
    metadata["fault"] = summary.fault ? client_fault_value(*summary.fault) : json(nullptr);
    metadata["agentRunSummary"] = run_summary_value(summary);
    return metadata;
}

Result<void> SettleRunRecords::run(storage::Connection& connection) const
{
    using Params = std::vector<json>;
    // The run's text is lent to the statement and given back after it, whatever its outcome: the
    // assistant's text can be many megabytes, and a copy would hold it once more while it is
    // written. The values are built in place for the same reason.
    json message[] = {json(std::move(*assistant_text)), metadata_json, text_or_null(usage_json),
                      assistant_message_id, chat_session_id};
    ScopeGuard give_back([&] { *assistant_text = std::move(message[0].get_ref<std::string&>()); });
    TRY(connection.execute("UPDATE chat_messages SET content = ?, metadata = ?, token_usage = ? "
                           "WHERE id = ? AND session_id = ? AND role = 'assistant'",
                           message));
    TRY(connection.execute("UPDATE agent_runs SET status = ?, stop_reason = ?, error_category = ?, usage_json = ?, "
                           "duration_ms = ?, completed_at = ?, updated_at = ? WHERE id = ?",
                           Params{table_status, text_or_null(stop_reason),
                                  text_or_null(error_category), text_or_null(usage_json),
                                  duration_ms, settled_at, settled_at, execution_id}));
    TRY(connection.execute("UPDATE agent_sessions SET status = 'ready', updated_at = ? WHERE id = ?",
                           Params{settled_at, agent_session_id}));
    TRY(connection.execute("UPDATE chat_sessions SET updated_at = datetime('now') WHERE id = ?",
                           Params{chat_session_id}));
    return {};
}

asio::awaitable<Result<void>> settle_run(RunContext& context, std::string execution_id, std::string outcome,
                                         std::optional<std::string> stop_reason)
{
    // One settlement of a run at a time: a second one waits here, then finds the run final.
    auto settlement_lock = context.runs.settlement_lock(execution_id);
    auto held = co_await settlement_lock->lock();
    if (!held)
        co_return std::unexpected(std::move(held).error());

    // The run's text moves into the settlement instead of being copied: a long reply would be
    // held once more. Until the settled run is put back, the table's record keeps no text and is
    // marked settling: a delta arriving meanwhile is neither added nor shown, as it would not be
    // stored.
    std::optional<ActiveRun> found;
    {
        auto guard = co_await context.runs.lock().lock();
        if (!guard)
            co_return Result<void>{};
        auto entry = context.runs.map().find(execution_id);
        if (entry == context.runs.map().end() || !is_unsettled_run_status(entry->second.summary.status))
            co_return Result<void>{};
        auto text = std::exchange(entry->second.assistant_text, std::string());
        found.emplace(entry->second);
        found->assistant_text = std::move(text);
        entry->second.settling = true;
    }
    ActiveRun settled = std::move(*found);

    auto const settled_at = run_timestamp_now();
    auto& summary = settled.summary;
    summary.settled_at = settled_at;
    summary.duration_ms = whole_millis(RunClock::now() - settled.started);
    auto const decide = [&](std::string_view decided_outcome, std::optional<std::string> const& reason) {
        auto decision = decide_settlement(settled, decided_outcome, reason);
        summary.status = decision.final_status;
        summary.stop_reason = decision.stop_reason;
        summary.fault = decision.fault_code ? std::optional(new_client_fault(*decision.fault_code)) : std::nullopt;
        return decision;
    };
    auto const decision = decide(outcome, stop_reason);

    // The text goes to the write, not a copy: a copy would hold a long reply once more while the
    // write holds its own.
    auto const text = std::make_shared<std::string>(std::move(settled.assistant_text));
    SettleRunRecords records{
        .execution_id = execution_id,
        .chat_session_id = summary.session_id,
        .agent_session_id = settled.agent_session_id,
        .assistant_message_id = settled.assistant_message_id,
        .assistant_text = text,
        // Stored and outside texts (a stop reason) cost their own invalid bytes, never the run.
        .metadata_json = write_json_text(settled_message_metadata(summary)),
        .usage_json = summary.usage ? std::optional(write_json_text(run_usage_value(*summary.usage))) : std::nullopt,
        .table_status = decision.table_status,
        .stop_reason = decision.stop_reason,
        .error_category = decision.error_category,
        .duration_ms = *summary.duration_ms,
        .settled_at = settled_at,
    };
    auto written = co_await context.writer.submit(std::move(records));
    // Stored, the answer is its message, and the settled record keeps no text: the table keeps a
    // record of every run since the start, which would hold every reply. A refused write leaves
    // the text with the record.
    if (!written)
        settled.assistant_text = std::move(*text);
    // The store refused the settlement (a full disk, a closed writer). The run ends all the same,
    // failed with the storage fault: left in progress it would hold its session until a restart.
    // The rows keep what was written before; the lease sweep closes the run row once the store
    // takes writes again.
    if (!written) {
        (void)decide("failed", std::string(storage_write_failed_reason));
        log::error(service_log_target, "agent run settled failed: the store refused its records",
                   {{"operation", "agent.runtime.settle"},
                    {"execution_id", execution_id},
                    {"error_code", desktop_error_code_text(summary.fault->code)},
                    {"incident_id", summary.fault->incident_id},
                    {"cause", format_app_error_debug(written.error())}});
    }

    auto const chat_session_id = summary.session_id;
    auto const final_status = summary.status;
    auto summary_value = run_summary_value(summary);
    co_await context.runs.put(std::move(settled));

    std::uint64_t sequence = settled_sequence_base;
    std::string looked_up = execution_id;
    if (auto now = co_await context.runs.find(std::move(looked_up)))
        sequence = settled_sequence(now->summary);

    context.events.emit_agent_event(agent_event_payload(AgentEventEnvelope{
        .event_id = new_uuid_v4(),
        .execution_id = execution_id,
        .session_id = chat_session_id,
        .sequence = sequence,
        .emitted_at = settled_at,
        .event = json{{"kind", "settled"},
                      {"sourceType", "agent_settled"},
                      {"status", final_status},
                      {"summary", std::move(summary_value)}},
    }));
    if (!written)
        co_return std::unexpected(std::move(written).error());
    co_return Result<void>{};
}

} // namespace tarvex::agent_runtime

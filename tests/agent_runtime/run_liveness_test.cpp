// Liveness reports, the heartbeat and stale-run sweep, and the run time-out.

#include <thread>

#include "agent_runtime/run_liveness.hpp"
#include "agent_runtime/run_settlement.hpp"
#include "core/async.hpp"
#include "run_fixture.hpp"

namespace tarvex::agent_runtime::test {
namespace {

// Drives liveness reporting, lease upkeep and run time-outs, from plain values up to a real
// database. The first two tests call emit_liveness and heartbeat_and_sweep directly. The RunLeases
// tests then run whole passes, which refresh the active runs, fail the stale rows and report, and
// read the outcome from the rows, the emitted events and the log. RunTimeout builds on the same
// fixture with a scripted abort. Both use the fixture's run table, so a row inserted by SQL alone
// is unknown to the process, while start_run also enters the run in that table.
TEST(RunLiveness, PhaseAndReportedToolCall)
{
    auto const started = RunClock::now() - std::chrono::milliseconds(1500);
    ActiveRun run;
    run.summary.session_id = "chat-1";
    run.started = started;
    run.liveness = new_active_run_state("t0");

    // The current time is an argument, so the elapsed time is exact: started + 1500 ms reports
    // 1500 however slowly the test runs.
    auto idle = emit_liveness("r", run, "pass", started + std::chrono::milliseconds(1500));
    EXPECT_EQ(idle.dump(), R"({"activeToolCallId":null,"activeToolCount":0,"activeToolName":null,)"
                           R"("emittedAt":"pass","executionId":"r","lastEventAt":"t0","phase":"waiting_model",)"
                           R"("runElapsedMs":1500,"sessionId":"chat-1","toolStartedAt":null,)"
                           R"("version":"agent.liveness.v1"})");
    run.liveness.waiting_model = false;
    EXPECT_EQ(emit_liveness("r", run, "pass", started).at("phase"), "working");

    // The report names one call of several, the one that started last: "a" at second 03 wins over
    // "b" at second 02.
    run.liveness.active_tool_calls = {{"b", {"read", "2026-01-01T00:00:02+00:00"}},
                                      {"a", {"bash", "2026-01-01T00:00:03+00:00"}}};
    auto busy = emit_liveness("r", run, "pass", started);
    EXPECT_EQ(busy.at("phase"), "running_tool");
    EXPECT_EQ(busy.at("activeToolCount"), 2);
    EXPECT_EQ(busy.at("activeToolCallId"), "a");
    EXPECT_EQ(busy.at("activeToolName"), "bash");
    // "c" starts in the same second as "a", and the tie goes to the greater id. A report that took
    // the first entry in id order would still say "a".
    run.liveness.active_tool_calls["c"] = {"edit", "2026-01-01T00:00:03+00:00"};
    EXPECT_EQ(emit_liveness("r", run, "pass", started).at("activeToolCallId"), "c");
}

TEST(RunLiveness, StatementsPerActiveRunThenTheSweeps)
{
    // With no active runs the two sweeps remain, so stale rows are still found when the process
    // runs nothing.
    EXPECT_EQ(heartbeat_and_sweep({}).size(), 2U);
    // Two statements per run, its run row and then its session, followed by the two sweeps: 2 * 2
    // + 2 = 6. The refreshes must stay ahead of the sweeps, or a late pass would fail its own
    // active runs.
    auto statements = heartbeat_and_sweep({{"r1", "s1"}, {"r2", "s2"}});
    ASSERT_EQ(statements.size(), 6U);
    EXPECT_EQ(statements[0].params, std::vector<json>{"r1"});
    EXPECT_EQ(statements[1].params, std::vector<json>{"s1"});
    EXPECT_EQ(statements[2].params, std::vector<json>{"r2"});
    EXPECT_EQ(statements[5].params, std::vector<json>{"-60 seconds"});
}

// Fixture for whole maintenance passes. The context is optional because it can be filled only once
// the base set-up has run.
class RunLeases : public RunFixture {
protected:
    void SetUp() override
    {
        RunFixture::SetUp();
        context_.emplace(context());
    }
    // The fixed text "pass-time" stands in for the pass's timestamp and comes back as "emittedAt"
    // in the reports.
    Result<void> pass() { return run(runtime, maintain_active_run_leases(*context_, "pass-time")); }
    // Waits for the start of a second, so that a few statements run within the same second.
    static void align_to_second()
    {
        auto now = std::chrono::system_clock::now();
        // Started at 12.345 s, this wakes at 13.020 s and leaves about 980 ms before SQLite's
        // datetime('now'), which counts whole seconds, moves on.
        auto next = std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    std::optional<RunContext> context_;
};

TEST_F(RunLeases, SweepsRowsSixtySecondsStaleAndRefreshesActiveOnes)
{
    start_run("active");
    // Inserts a row only, with no entry in the run table. ASSERT_TRUE needs a function returning
    // void, and on failure it leaves this lambda, not the test.
    auto stale_run = [&](std::string id, std::string age) {
        ASSERT_TRUE(exec("INSERT INTO agent_runs (id, agent_session_id, provider_id, model_id, status, "
                         "resource_snapshot_hash, updated_at) VALUES (?, ?, 'openai', 'm', 'running', 'h', "
                         "datetime('now', ?))",
                         {id, agent_session_id, age}));
    };
    // Both are put well past the limit, so only the refresh within the pass can keep them alive.
    ASSERT_TRUE(exec("UPDATE agent_runs SET updated_at = datetime('now', '-120 seconds') WHERE id = 'active'"));
    ASSERT_TRUE(exec("UPDATE agent_sessions SET updated_at = datetime('now', '-120 seconds')"));
    // Has to come before the inserts: if the second changed between them and the sweep, the
    // 59-second row would be 60 seconds old and fail too.
    align_to_second();
    // The two rows sit on either side of the limit, which is inclusive: 59 seconds survives and 60
    // is swept.
    stale_run("fresh", "-59 seconds");
    stale_run("stale", "-60 seconds");
    ASSERT_TRUE(pass());

    EXPECT_EQ(value("SELECT status FROM agent_runs WHERE id = 'fresh'"), "running");
    EXPECT_EQ(value("SELECT status FROM agent_runs WHERE id = 'stale'"), "failed");
    EXPECT_EQ(value("SELECT stop_reason FROM agent_runs WHERE id = 'stale'"), "unexpected_exit");
    EXPECT_EQ(value("SELECT error_category FROM agent_runs WHERE id = 'stale'"), "unexpected_exit");
    EXPECT_TRUE(value("SELECT completed_at FROM agent_runs WHERE id = 'stale'"));
    // The active run and its busy session were refreshed before the sweep looked at them.
    EXPECT_EQ(value("SELECT status FROM agent_runs WHERE id = 'active'"), "running");
    // All three runs belong to this one session, so failing the stale one must not take the
    // session from the active run.
    EXPECT_EQ(value("SELECT status FROM agent_sessions"), "busy");

    // Three rows were running before the pass, yet one report goes out: reports follow the run
    // table, not the database.
    auto reports = emitted(liveness_event_name);
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(reports[0].payload.at("executionId"), "active");
    EXPECT_EQ(reports[0].payload.at("emittedAt"), "pass-time");
    EXPECT_EQ(reports[0].payload.at("lastEventAt"), "2026-01-01T00:00:00+00:00");
}

TEST_F(RunLeases, RunsStrandedByAKilledProgramSettleTheirAnswersAsAFailedRunDoes)
{
    // A run of an earlier launch: its rows only, nobody refreshed them since the program died.
    ASSERT_TRUE(exec("INSERT INTO chat_messages (id, session_id, role, content, message_kind, metadata) "
                     "VALUES ('stranded-assistant', ?, 'assistant', '', 'normal', ?)",
                     {session_id, R"({"agentExecutionId":"stranded","runtime":"pi","runtimeVersion":"0.82.1"})"}));
    ASSERT_TRUE(exec("INSERT INTO agent_runs (id, agent_session_id, assistant_message_id, provider_id, model_id, "
                     "status, resource_snapshot_hash, started_at, updated_at) VALUES ('stranded', ?, "
                     "'stranded-assistant', 'openai', 'm', 'running', ?, '2026-01-01 00:00:00', "
                     "datetime('now', '-5 minutes'))",
                     {agent_session_id, std::string(64, 'a')}));
    // A run of this launch that failed, settled the ordinary way, for the form to compare with.
    start_run("live");
    auto ctx = context();
    // Uses the same outcome and reason the sweep gives a stranded run, so the two stored forms can
    // be compared key by key.
    ASSERT_TRUE(run(runtime, settle_run(ctx, "live", "failed", std::string("unexpected_exit"))));
    ASSERT_TRUE(pass());

    EXPECT_EQ(value("SELECT status FROM agent_runs WHERE id = 'stranded'"), "failed");
    EXPECT_EQ(value("SELECT content FROM chat_messages WHERE id = 'stranded-assistant'"), "");
    // A missing value becomes JSON null instead of an empty optional being read, and the is_object
    // check below then stops the test.
    auto const metadata = json::parse(value("SELECT metadata FROM chat_messages WHERE id = 'stranded-assistant'")
                                          .value_or("null"));
    auto const settled = json::parse(value("SELECT metadata FROM chat_messages WHERE id = 'live-assistant'")
                                         .value_or("null"));
    // Compares names only, since ids and times differ between the runs. The JSON object iterates
    // in key order, so the order of writing does not matter.
    auto keys = [](json const& object) {
        std::vector<std::string> names;
        for (auto const& [name, member] : object.items())
            names.push_back(name);
        return names;
    };
    ASSERT_TRUE(metadata.is_object());
    EXPECT_EQ(keys(metadata), keys(settled));
    EXPECT_EQ(keys(metadata.at("agentRunSummary")), keys(settled.at("agentRunSummary")));

    EXPECT_EQ(metadata.at("agentExecutionId"), "stranded");
    EXPECT_EQ(metadata.at("fault").at("code"), "TVX-AGENT-3103");
    auto const& summary = metadata.at("agentRunSummary");
    EXPECT_EQ(summary.at("executionId"), "stranded");
    EXPECT_EQ(summary.at("sessionId"), session_id);
    EXPECT_EQ(summary.at("runtimeSessionId"), "rs-1");
    // The id is built from the row's hash, cut to its first twelve characters: 64 times "a" gives
    // twelve.
    EXPECT_EQ(summary.at("snapshotId"), "snapshot:aaaaaaaaaaaa");
    EXPECT_EQ(summary.at("status"), "failed");
    EXPECT_EQ(summary.at("stopReason"), "unexpected_exit");
    // The row's own text is passed on as stored, not rewritten into the ISO form used for new
    // timestamps.
    EXPECT_EQ(summary.at("startedAt"), "2026-01-01 00:00:00");
    EXPECT_EQ(summary.at("settledAt"), value("SELECT completed_at FROM agent_runs WHERE id = 'stranded'"));
    EXPECT_EQ(summary.at("fault"), metadata.at("fault"));
}

// A damaged row's text that is not UTF-8 costs that text only: the stranded run still settles.
TEST_F(RunLeases, AStrandedRunWhoseStoredTextIsNotUtf8StillSettles)
{
    ASSERT_TRUE(exec("INSERT INTO chat_messages (id, session_id, role, content, message_kind) "
                     "VALUES ('damaged-assistant', ?, 'assistant', '', 'normal')",
                     {session_id}));
    // The start time is the byte 32, a plain "2", followed by FF, which can never occur in UTF-8.
    // The JSON library throws when asked to dump such text, so it has to be repaired before the
    // metadata is written.
    ASSERT_TRUE(exec("INSERT INTO agent_runs (id, agent_session_id, assistant_message_id, provider_id, model_id, "
                     "status, resource_snapshot_hash, started_at, updated_at) VALUES ('damaged', ?, "
                     "'damaged-assistant', 'openai', 'm', 'running', ?, CAST(X'32FF' AS TEXT), "
                     "datetime('now', '-5 minutes'))",
                     {agent_session_id, std::string(64, 'a')}));
    ASSERT_TRUE(pass());
    EXPECT_EQ(value("SELECT status FROM agent_runs WHERE id = 'damaged'"), "failed");
    auto const metadata = json::parse(value("SELECT metadata FROM chat_messages WHERE id = 'damaged-assistant'")
                                          .value_or("null"));
    ASSERT_TRUE(metadata.is_object());
    // The good byte is kept and the bad one becomes U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(metadata.at("agentRunSummary").at("startedAt"), "2\xEF\xBF\xBD");
}

// A "cancelling" run gets no refresh although it is in the run table, so a cancel that never
// finishes ends in the sweep. Its session goes unrefreshed as well and becomes "faulted".
TEST_F(RunLeases, RunsThatAreNotActiveAreNeitherRefreshedNorReported)
{
    start_run("cancelling", "cancelling");
    ASSERT_TRUE(exec("UPDATE agent_runs SET updated_at = datetime('now', '-61 seconds')"));
    ASSERT_TRUE(exec("UPDATE agent_sessions SET updated_at = datetime('now', '-61 seconds')"));
    ASSERT_TRUE(pass());
    EXPECT_EQ(value("SELECT status FROM agent_runs WHERE id = 'cancelling'"), "failed");
    EXPECT_EQ(value("SELECT status FROM agent_sessions"), "faulted");
    EXPECT_TRUE(emitted(liveness_event_name).empty());
}

TEST_F(RunLeases, AFailedWriteStillReportsAndTheWatchdogWarns)
{
    start_run("active");
    // A default-made handle refuses every write, while the run table and hub are the fixture's
    // own, so reports can still be observed.
    RunContext closed{runtime, runs, pending_ui, hub, storage::WriteActorHandle{}};
    RunAbort never = [](RuntimeProcessKey, std::string) -> asio::awaitable<Result<bool>> { co_return true; };
    run(runtime, run_watchdog_tick(closed, never));
    EXPECT_EQ(emitted(liveness_event_name).size(), 1U);
    auto warnings = log.with_target(std::string(service_log_target));
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].message, "Agent runtime active-run lease maintenance failed");
    EXPECT_EQ(warnings[0].fields.at("error_category"), "writeActorClosed");
}

class RunTimeout : public RunLeases {
protected:
    // start_run hands back a copy of the record, so the new deadline counts only after the put. It
    // is already reached when the finalizer reads the clock.
    void overdue(std::string id, std::string status = "running")
    {
        auto record = start_run(id, status);
        record.deadline = RunClock::now();
        run(runtime, runs.put(record));
    }
    // Records each request and gives a fixed answer. The coroutine reads its captures from the
    // function object, which must therefore outlive the call; run() blocks until then.
    RunAbort answering(Result<bool> answer)
    {
        return [this, answer](RuntimeProcessKey key, std::string request_id) -> asio::awaitable<Result<bool>> {
            aborts.emplace_back(std::move(key), std::move(request_id));
            co_return answer;
        };
    }
    std::vector<std::pair<RuntimeProcessKey, std::string>> aborts;
};

TEST_F(RunTimeout, AbortsAndSettlesRunsPastTheirDeadline)
{
    struct Case {
        Result<bool> abort;
        std::string stop_reason;
    };
    // Only a confirmed abort counts as an orderly time-out. A refusal and an error both store the
    // forced reason, and the run fails in all three cases.
    std::vector<Case> const cases = {
        {true, "run_timeout"},
        {false, "run_timeout_forced"},
        {std::unexpected(AppError::runtime_unavailable("gone")), "run_timeout_forced"},
    };
    int n = 0;
    for (auto const& one : cases) {
        auto id = "overdue-" + std::to_string(n++);
        overdue(id);
        // Runs of earlier rounds stay in the table, so a single abort after this also shows that
        // settled runs are not aborted again.
        aborts.clear();
        run(runtime, finalize_timed_out_runs(*context_, answering(one.abort)));
        ASSERT_EQ(aborts.size(), 1U);
        EXPECT_EQ(aborts[0].second, "timeout-" + id);
        EXPECT_EQ(aborts[0].first, key);
        auto settled = record(id);
        EXPECT_EQ(settled.summary.status, "failed");
        EXPECT_EQ(settled.summary.stop_reason, one.stop_reason);
        EXPECT_EQ(desktop_error_code_text(settled.summary.fault->code), "TVX-LLM-2202");
        EXPECT_EQ(value("SELECT stop_reason FROM agent_runs WHERE id = ?", {id}), one.stop_reason);
        auto timed_out = emitted(liveness_event_name).back().payload;
        EXPECT_EQ(timed_out.at("phase"), "timed_out");
        EXPECT_EQ(timed_out.at("executionId"), id);
        // The time-out notice is a shorter form than the eleven-field report of an active run.
        EXPECT_EQ(timed_out.size(), 5U);
    }
}

TEST_F(RunTimeout, LeavesRunsBeforeTheirDeadlineAndCancellingOnes)
{
    start_run("in-time");
    // Its deadline has passed, so only its status keeps it out: the cancel under way is left to
    // settle it.
    overdue("cancelling", "cancelling");
    run(runtime, finalize_timed_out_runs(*context_, answering(true)));
    EXPECT_TRUE(aborts.empty());
    EXPECT_TRUE(emitted(liveness_event_name).empty());
    EXPECT_EQ(record("in-time").summary.status, "running");
    EXPECT_EQ(record("cancelling").summary.status, "cancelling");
}

TEST_F(RunTimeout, AFailedSettlementWarnsAndStillEndsTheRun)
{
    overdue("overdue");
    RunContext closed{runtime, runs, pending_ui, hub, storage::WriteActorHandle{}};
    // The abort is confirmed, which leaves the refused write as the one cause of failure.
    run(runtime, finalize_timed_out_runs(closed, answering(true)));
    std::vector<tarvex::testing::CapturedEvent> warnings;
    // A refused settlement also logs an error under the same target, so only the warnings are
    // counted.
    for (auto& one : log.with_target(std::string(service_log_target)))
        if (one.level == log::Level::Warn)
            warnings.push_back(std::move(one));
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].message, "run-level timeout finalization failed");
    EXPECT_EQ(warnings[0].fields.at("execution_id"), "overdue");
    EXPECT_EQ(warnings[0].fields.at("error_category"), "writeActorClosed");
    EXPECT_EQ(emitted(liveness_event_name).size(), 1U);
    // Left in progress, the overdue run would come back at every tick and hold its session.
    EXPECT_EQ(record("overdue").summary.status, "failed");
    // The refused write replaces "run_timeout" as the stop reason, and the settlement is still
    // announced once.
    EXPECT_EQ(record("overdue").summary.stop_reason, "storage_write_failed");
    EXPECT_EQ(emitted(agent_event_name).size(), 1U);
}

} // namespace
} // namespace tarvex::agent_runtime::test

// The run commands end to end through tarvex-invoke, without a bound session: the runtime state,
// no active run, refused starts, cancels and answers, and the wait line of the test tool; and the
// runs that a killed program left running, closed at the next start.

#include <gtest/gtest.h>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

// Each test hands a list of JSON commands to a program run over a fresh temporary directory and
// reads the answers back by position, so adding or moving a command shifts the indexes checked
// after it. The request builder supplies a complete run request in which a test replaces or adds
// single fields. Lasting effects are read from the SQLite file once the program has ended, and
// readiness changes from the event lines it printed.
json run_request(json changes)
{
    json request = {{"sessionId", "s1"},
                    {"prompt", "hi"},
                    {"modelRoute", {{"accessMode", "byok"}, {"providerId", "openai"}, {"modelId", "m"}}},
                    {"clientUserMessageId", "u1"},
                    {"clientAssistantMessageId", "a1"}};
    // The update works on top-level keys: a given `modelRoute` would replace the whole route, and
    // an unknown key such as `session_id` is added beside `sessionId`. Callers with nothing to
    // change pass an empty object, because a null value would make the update throw.
    request.update(changes);
    return request;
}

TEST(AgentRunsTest, CommandsWithoutABoundSession)
{
    TempDir dir;
    auto run = invoke(dir.path() / "data",
                      {
                          command("agent_runtime_state"),
                          command("agent_runtime_active_run", {{"sessionId", "s1"}}),
                          command("agent_runtime_cancel", {{"executionId", "nope"}}),
                          command("agent_runtime_run", {{"request", run_request({{"prompt", " \n "}})}}),
                          command("agent_runtime_run", {{"request", run_request(json::object())}}),
                          command("agent_runtime_run", {{"request", run_request({{"session_id", "s1"}})}}),
                          command("agent_extension_ui_respond", {{"response", {{"id", "q1"}, {"value", "y"}}}}),
                          command("agent_extension_ui_respond", {{"response", {{"id", "provider-auth:1"}}}}),
                          json{{"wait_event", "agent:liveness"}, {"timeout_ms", 200}},
                      });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The wait line gets an answer too, so nine lines give nine answers. The assertion stops the
    // test before an index could run past the end.
    ASSERT_EQ(run.answers.size(), 9U) << run.err;
    auto const& a = run.answers;

    auto state = a[0].at("ok");
    EXPECT_EQ(state.at("phase"), "preparing");
    EXPECT_EQ(state.at("activeRunCount"), 0);
    EXPECT_TRUE(state.at("lastErrorCode").is_null());
    // Having no active run is a successful answer holding null, not a refusal.
    EXPECT_EQ(a[1], json({{"ok", nullptr}}));
    // Refusals answer with the client fault record, never the error's text.
    for (auto i : {2, 3, 4, 6, 7}) {
        // Index 5 is left out of this loop because its `err` is a plain string with no fields to
        // look up; it is compared below.
        ASSERT_TRUE(a[i].contains("err")) << i << " " << a[i].dump();
        EXPECT_EQ(a[i].at("err").at("schemaVersion"), 1) << i;
        EXPECT_TRUE(a[i].at("err").contains("incidentId")) << i;
    }
    // The match is on the full text, so adding, renaming or reordering a field of the run request
    // changes the expected message.
    EXPECT_EQ(a[5].at("err"), "invalid args `request` for command `agent_runtime_run`: unknown field `session_id`, "
                              "expected one of `sessionId`, `prompt`, `modelRoute`, `preferredPluginIds`, "
                              "`permissionMode`, `clientUserMessageId`, `clientAssistantMessageId`, `thinkingLevel`, "
                              "`fileReferences`");
    // A wait that runs out answers with an error string, yet the program still exits with 0, as
    // asserted above.
    EXPECT_EQ(a[8], json({{"err", "wait_event timed out"}}));
}

TEST(AgentRunsTest, ARunLeftRunningByAKilledProgramFailsWithItsAnswerSettledAtTheNextStart)
{
    TempDir dir;
    // A run without commands creates the database and its tables, which the inserts below need.
    ASSERT_EQ(invoke(dir.path(), {}).exit_code, 0);
    auto const database = dir.path() / "tarvex.db";
    // The rows depict a run cut off midway: `r1` is still `running`, its session is `busy`, and
    // its assistant message is empty but names the run in `agentExecutionId`.
    execute_sql(database,
                "INSERT INTO chat_sessions (id, adapter_kind) VALUES ('s1', 'desktop');"
                "INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
                "working_directory, provider_id, resource_snapshot_hash, status, updated_at) VALUES ('a1', 's1', "
                "'rs1', '/p1', '/w', 'openai', '" + std::string(64, 'b') + "', 'busy', datetime('now', '-5 minutes'));"
                "INSERT INTO chat_messages (id, session_id, role, content, message_kind, metadata) VALUES "
                "('u1', 's1', 'user', 'hi', 'normal', '{}'), ('m1', 's1', 'assistant', '', 'normal', "
                "'{\"agentExecutionId\":\"r1\"}');"
                "INSERT INTO agent_runs (id, agent_session_id, user_message_id, assistant_message_id, provider_id, "
                "model_id, status, resource_snapshot_hash, started_at, updated_at) VALUES ('r1', 'a1', 'u1', 'm1', "
                "'openai', 'm', 'running', '" + std::string(64, 'b') + "', datetime('now', '-6 minutes'), "
                "datetime('now', '-5 minutes'))");

    // The watchdog's first pass runs at start.
    auto run = invoke(dir.path(), {json{{"sleep_ms", 1000}}});
    // The sleep is the only command and keeps the program alive while the pass writes its changes;
    // the rows are read after it has exited.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(count_rows(database, "SELECT COUNT(*) FROM agent_runs WHERE id = 'r1' AND status = 'failed'"), 1);
    EXPECT_EQ(count_rows(database, "SELECT COUNT(*) FROM agent_sessions WHERE status = 'faulted'"), 1);
    // All conditions sit in one query, so the count is 1 only when every one holds. A missing JSON
    // path yields NULL, which matches nothing, so two absent incident ids do not count as equal.
    EXPECT_EQ(count_rows(database,
                         "SELECT COUNT(*) FROM chat_messages m JOIN agent_runs r ON r.assistant_message_id = m.id "
                         "WHERE m.id = 'm1' AND m.content = '' "
                         "AND json_extract(m.metadata, '$.fault.code') = 'TVX-AGENT-3103' "
                         "AND json_extract(m.metadata, '$.agentRunSummary.status') = 'failed' "
                         "AND json_extract(m.metadata, '$.agentRunSummary.executionId') = 'r1' "
                         "AND json_extract(m.metadata, '$.agentRunSummary.stopReason') = 'unexpected_exit' "
                         "AND json_extract(m.metadata, '$.agentRunSummary.settledAt') = r.completed_at "
                         "AND json_extract(m.metadata, '$.agentRunSummary.fault.incidentId') = "
                         "json_extract(m.metadata, '$.fault.incidentId')"),
              1);
}

} // namespace
} // namespace tarvex::testing

namespace tarvex::testing {
namespace {

// Without the runtime's resources beside the program, preparation fails: the fault record, the
// "error" phase with its code, and the readiness events that say so.
TEST(AgentRunsTest, AFailedPreparationLeavesTheErrorPhase)
{
    TempDir dir;
    // Both commands go to the same program run, with the state asked second so that it shows what
    // the failed preparation left.
    auto run = invoke(dir.path() / "data", {command("agent_runtime_prepare"), command("agent_runtime_state")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 2U) << run.err;
    auto const& fault = run.answers[0].at("err");
    EXPECT_EQ(fault.at("schemaVersion"), 1) << fault.dump();
    EXPECT_TRUE(fault.contains("incidentId")) << fault.dump();
    auto const& state = run.answers[1].at("ok");
    EXPECT_EQ(state.at("phase"), "error");
    EXPECT_EQ(state.at("lastErrorCode"), "TVX-RUNTIME-3001");
    // Other events may be printed in between, so only the readiness payloads are kept, in the
    // order they arrived.
    std::vector<json> readiness;
    for (auto const& line : run.events)
        if (line.at("event") == "agent:runtime-readiness")
            readiness.push_back(line.at("payload"));
    ASSERT_EQ(readiness.size(), 2U);
    EXPECT_EQ(readiness[0].at("phase"), "preparing");
    // Comparing the whole object also proves that the event's fault carries the code alone,
    // without the incident id that the command's answer has. The version and target are fixed here
    // too, so a different runtime version or platform needs new values.
    EXPECT_EQ(readiness[1], json({{"phase", "error"},
                                  {"version", "0.82.1"},
                                  {"target", "linux-x64"},
                                  {"fault", {{"code", "TVX-RUNTIME-3001"}}}}));
}

} // namespace
} // namespace tarvex::testing

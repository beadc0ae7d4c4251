// The session commands end to end: a session never bound, refused requests, a binding read
// back from the rows after a restart, and a bind whose runtime resources are missing, which
// starts nothing and writes nothing.

#include <gtest/gtest.h>

#include <set>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

// Feeds batches of agent session commands to the program and compares its answers by position, in
// a data directory where no runtime can start. A test first invokes the program with no commands
// so that the database exists, then inserts rows by SQL, then sends its batch in a single run. A
// failure has one of two shapes: a plain string when the request could not be decoded, or an
// object with a code when the command itself failed. The cases edit one valid bind request, and
// row counts close the tests that must leave the tables as they were.
json bind_request(json edits = json::object())
{
    json request{{"sessionId", "s1"},
                 {"modelRoute", {{"accessMode", "managed"}, {"providerId", "tarvex"}, {"modelId", "deepseek-v4-flash"}}},
                 {"responseLocale", "zh-CN"}};
    // update replaces or adds top-level keys and does not merge nested objects, so an edit of
    // modelRoute must give the whole route. A null edit stays in the request as an explicit null,
    // which is what the permissionMode case relies on.
    request.update(edits);
    return request;
}

// at() throws when err is a plain string or is absent, so a refusal by the shell cannot pass for a
// coded fault; the test fails with an exception instead.
std::string code_of(json const& answer) { return answer.at("err").at("code").get<std::string>(); }

TEST(AgentSessionTest, UnboundSessionsAndRefusedRequests)
{
    TempDir dir;
    // The directory starts empty, so this run without commands has to come first: the INSERT below
    // needs the tables it creates.
    ASSERT_EQ(invoke(dir.path(), {}).exit_code, 0);
    execute_sql(dir.path() / "tarvex.db", "INSERT INTO chat_sessions (id, adapter_kind) VALUES ('s1', 'desktop')");
    auto run = invoke(dir.path(), {
        command("agent_session_binding", {{"sessionId", "s1"}}),
        command("agent_session_get_state", {{"sessionId", "s1"}}),
        command("agent_session_unbind", {{"sessionId", "s1"}}),
        command("agent_session_bind", {{"request", bind_request({{"responseLocale", "en"}})}}),
        command("agent_session_bind", {{"request", bind_request({{"extra", 1}})}}),
        command("agent_session_bind", {{"request", bind_request({{"permissionMode", nullptr}})}}),
        command("agent_session_bind", {{"request", bind_request()}}),
        command("agent_session_get_state"),
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 8u) << run.err;
    // Asking for the binding of an unbound session is a success with a null value, while asking
    // for its state is a fault.
    EXPECT_EQ(run.answers[0], json({{"ok", nullptr}}));
    EXPECT_EQ(code_of(run.answers[1]), "TVX-RUNTIME-3001");
    // Unbinding is harmless to repeat: with nothing bound it still answers ok.
    EXPECT_EQ(run.answers[2], json({{"ok", nullptr}}));
    // This request decodes, so the answer carries a code. It differs from the bind at index 6 only
    // in its locale, en in place of zh-CN, so the locale alone turns 3001 into 9001.
    EXPECT_EQ(code_of(run.answers[3]), "TVX-CORE-9001") << run.answers[3].dump();
    // Requests that do not decode fail in the shell, before the command runs.
    EXPECT_TRUE(run.answers[4].at("err").is_string()) << run.answers[4].dump();
    // An explicit null for permissionMode is refused, although the default request leaves the
    // field out and is accepted by the decoder.
    EXPECT_TRUE(run.answers[5].at("err").is_string()) << run.answers[5].dump();
    // The runtime resources do not ship beside this program: refused before any launch.
    EXPECT_EQ(code_of(run.answers[6]), "TVX-RUNTIME-3001") << run.answers[6].dump();
    // get_state was sent without a sessionId, so the shell refuses it with text.
    EXPECT_TRUE(run.answers[7].at("err").is_string());
    EXPECT_EQ(count_rows(dir.path() / "tarvex.db", "SELECT COUNT(*) FROM agent_sessions"), 0);
    // The one chat session still has no access mode: the failed bind did not store its route there
    // either.
    EXPECT_EQ(count_rows(dir.path() / "tarvex.db", "SELECT COUNT(*) FROM chat_sessions WHERE llm_access_mode IS NULL"), 1);
}

TEST(AgentSessionTest, BindingAfterARestartComesFromTheRows)
{
    TempDir dir;
    ASSERT_EQ(invoke(dir.path(), {}).exit_code, 0);
    auto const hash = std::string(64, 'a');
    // The two sessions differ on purpose: s1 has a full 64-character hash and the status ready, s2
    // a three-character hash and the status busy. No bind command runs in this test, so whatever
    // the answers hold was read from these rows.
    execute_sql(dir.path() / "tarvex.db",
                "INSERT INTO chat_sessions (id, adapter_kind, llm_access_mode, llm_provider_id, llm_model) "
                "VALUES ('s1', 'desktop', 'managed', 'tarvex', 'm1'), ('s2', 'desktop', 'managed', 'tarvex', 'm2');"
                "INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
                "working_directory, provider_id, resource_snapshot_hash, status, created_at, updated_at) VALUES "
                "('a1', 's1', 'rs1', '/p1', '/w', 'tarvex', '" + hash + "', 'ready', '2026-01-02 03:04:05', "
                "'2026-01-02 03:04:06'), ('a2', 's2', 'rs2', '/p2', '/w', 'tarvex', 'abc', 'busy', 't', 'u')");
    auto run = invoke(dir.path(), {
        command("agent_session_binding", {{"sessionId", "s1"}}),
        command("agent_session_binding", {{"sessionId", "s2"}}),
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 2u);
    auto const& ready = run.answers[0].at("ok");
    // Both sides are compared as dumped text. nlohmann::json keeps object keys sorted, so parsing
    // and dumping the literal gives the same key order as the answer. The snapshot id takes the
    // first 12 characters of the hash, while snapshotSha256 keeps all 64; accountId is null
    // because the row names no account.
    EXPECT_EQ(ready.dump(), json::parse(R"({"sessionId":"s1","runtimeSessionId":"rs1","snapshotId":"snapshot:aaaaaaaaaaaa",)"
                                        R"("snapshotSha256":")" + hash + R"(","modelRoute":{"accessMode":"managed",)"
                                        R"("providerId":"tarvex","accountId":null,"modelId":"m1"},"status":"ready",)"
                                        R"("boundAt":"2026-01-02 03:04:05","lastUsedAt":"2026-01-02 03:04:06"})")
                               .dump());
    auto const& stale = run.answers[1].at("ok");
    // The row says busy, but the new process reports the binding as stale.
    EXPECT_EQ(stale.at("status"), "stale");
    EXPECT_EQ(stale.at("snapshotId"), "snapshot:abc"); // a short hash is taken whole
}


// Every session, queued-message and provider command through the command table, without a
// runtime: the shell refuses unreadable requests before the command runs, and the commands
// of a session that was never bound answer the runtime fault.
TEST(AgentSessionTest, SessionCommandsOfAnUnboundSessionAndTheirRefusedRequests)
{
    TempDir dir;
    ASSERT_EQ(invoke(dir.path(), {}).exit_code, 0);
    execute_sql(dir.path() / "tarvex.db", "INSERT INTO chat_sessions (id, adapter_kind) VALUES ('s1', 'desktop')");
    // One command with the failure it must give; a case that should succeed does not fit here and
    // is appended to the batch separately.
    struct Case {
        json command;
        std::string expected; // a fault code, or the shell's refusal text
    };
    // Builds the shell's full message, so a case spells out only the decoder's part. The argument
    // name is fixed to request, so the helper suits only commands that take one.
    auto const refusal = [](std::string const& command, std::string const& text) {
        return "invalid args `request` for command `" + command + "`: " + text;
    };
    // Codes show how far a command got: a blank sessionId or an unknown executionId gives 9001,
    // while a well-formed request for the unbound s1 gives 3001, even with an empty name. Among
    // the refusals, an array is read as positional fields, so one element is too short for a
    // struct of two. With two unknown keys the message names Zeta, since sorted keys put capitals
    // before small letters and decoding stops at the first.
    std::vector<Case> const cases = {
        {command("agent_session_get_tree", {{"sessionId", "s1"}}), "TVX-RUNTIME-3001"},
        {command("agent_session_get_entries", {{"sessionId", "s1"}}), "TVX-RUNTIME-3001"},
        {command("agent_session_fork", {{"request", {{"sessionId", "s1"}, {"entryId", "e"}}}}), "TVX-RUNTIME-3001"},
        {command("agent_session_clone", {{"request", {{"sessionId", "s1"}}}}), "TVX-RUNTIME-3001"},
        {command("agent_session_set_name", {{"request", {{"sessionId", "s1"}, {"name", ""}}}}), "TVX-RUNTIME-3001"},
        {command("agent_session_switch", {{"request", {{"sessionId", "s1"}, {"targetSessionId", "s1"}}}}),
         "TVX-RUNTIME-3001"},
        {command("agent_session_switch", {{"request", {{"sessionId", " "}, {"targetSessionId", "s1"}}}}),
         "TVX-CORE-9001"},
        {command("agent_runtime_compact", {{"request", {{"sessionId", "s1"}}}}), "TVX-RUNTIME-3001"},
        {command("agent_runtime_set_auto_retry", {{"request", {{"sessionId", "s1"}, {"enabled", false}}}}),
         "TVX-RUNTIME-3001"},
        {command("agent_provider_set_model", {{"request", {{"sessionId", "s1"}, {"providerId", "openai"}, {"modelId", "m"}}}}),
         "TVX-RUNTIME-3001"},
        {command("agent_provider_set_thinking_level", {{"request", {{"sessionId", "s1"}, {"level", "High"}}}}),
         "TVX-RUNTIME-3001"},
        {command("agent_runtime_steer", {{"request", {{"executionId", "nope"}, {"message", "hi"}}}}), "TVX-CORE-9001"},
        {command("agent_runtime_follow_up", {{"request", {{"executionId", "nope"}, {"message", " \n"}}}}),
         "TVX-CORE-9001"},
        {command("agent_runtime_abort_retry", {{"executionId", "nope"}}), "TVX-CORE-9001"},
        // The runtime resources do not ship beside this program: a new session binds, and fails.
        {command("agent_session_new", {{"request", bind_request()}}), "TVX-RUNTIME-3001"},
        {command("agent_provider_route_set", {{"sessionId", "s1"}, {"route", bind_request().at("modelRoute")}}),
         "TVX-RUNTIME-3001"},
        // Refused by the shell.
        {command("agent_session_fork", {{"request", {{"sessionId", "s1"}}}}),
         refusal("agent_session_fork", "missing field `entryId`")},
        {command("agent_session_set_name", {{"request", {{"sessionId", "s1"}, {"name", "n"}, {"title", "t"}}}}),
         refusal("agent_session_set_name", "unknown field `title`, expected `sessionId` or `name`")},
        {command("agent_runtime_set_auto_retry", {{"request", {{"sessionId", "s1"}, {"enabled", "true"}}}}),
         refusal("agent_runtime_set_auto_retry", "invalid type: string \"true\", expected a boolean")},
        {command("agent_runtime_steer", {{"request", {{"sessionId", "s1"}, {"executionId", "e"}, {"message", "m"}}}}),
         refusal("agent_runtime_steer", "unknown field `sessionId`, expected `executionId` or `message`")},
        {command("agent_runtime_compact", {{"request", json::array({"s1"})}}),
         refusal("agent_runtime_compact", "invalid length 1, expected struct AgentCompactionRequest with 2 elements")},
        {command("agent_session_new", {{"request", bind_request({{"Zeta", 1}, {"session_id", 2}})}}),
         refusal("agent_session_new", "unknown field `Zeta`, expected one of `sessionId`, `modelRoute`, "
                                      "`preferredPluginIds`, `permissionMode`, `responseLocale`")},
    };
    // Cases go in first and in order, so answer i belongs to case i. The four provider commands
    // added after them are found at cases.size() + 0 to + 3.
    std::vector<json> commands;
    for (auto const& c : cases)
        commands.push_back(c.command);
    commands.push_back(command("agent_provider_list"));
    commands.push_back(command("agent_provider_get_available_models", {{"providerId", "tarvex"}}));
    commands.push_back(command("agent_provider_get_available_models", {{"providerId", "openai"}, {"accountId", nullptr}}));
    commands.push_back(command("agent_provider_get_available_models", {{"providerId", 5}}));
    auto run = invoke(dir.path(), commands);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), commands.size()) << run.err;
    std::set<std::string> incidents;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& answer = run.answers[i];
        ASSERT_TRUE(answer.contains("err")) << cases[i].command.dump() << " " << answer.dump();
        // The shape of the answer picks the comparison. A wrong shape still fails, because a code
        // never equals a refusal text.
        if (answer.at("err").is_string()) {
            EXPECT_EQ(answer.at("err"), cases[i].expected) << cases[i].command.dump();
            continue;
        }
        EXPECT_EQ(code_of(answer), cases[i].expected) << cases[i].command.dump() << " " << answer.dump();
        incidents.insert(answer.at("err").at("incidentId").get<std::string>());
    }
    // Of the 22 cases, 16 expect a code and 6 a refusal text, which has no incident. The set drops
    // duplicates, so a shared id would lower the count. Adding a case that expects a code means
    // raising this number.
    EXPECT_EQ(incidents.size(), 16u) << "each failure has its own incident";

    auto const providers = run.answers[cases.size()].at("ok");
    EXPECT_EQ(providers.at(0), json::parse(R"({"providerId":"tarvex","displayName":"Tarvex","available":true,
        "modelIds":[],"capabilities":["streaming","tool_calling","reasoning","usage"]})"));
    // Without this check a list holding only the first provider would let the loop below pass
    // without testing anything.
    ASSERT_GT(providers.size(), 1u);
    for (std::size_t i = 1; i < providers.size(); ++i)
        EXPECT_EQ(providers[i].at("available"), false) << providers[i].dump();
    // No models for tarvex is an empty success, not a fault.
    EXPECT_EQ(run.answers[cases.size() + 1], json({{"ok", json::array()}}));
    // A null accountId is accepted, just as leaving it out was in the command before.
    EXPECT_TRUE(run.answers[cases.size() + 2].at("ok").is_array());
    EXPECT_FALSE(run.answers[cases.size() + 2].at("ok").empty()) << "the catalogue recommends models for openai";
    // The number 5 as providerId does not decode, so the answer is a text.
    EXPECT_TRUE(run.answers[cases.size() + 3].at("err").is_string());
    // The batch included agent_session_new, so this also shows that a failed new session leaves no
    // row behind.
    EXPECT_EQ(count_rows(dir.path() / "tarvex.db", "SELECT COUNT(*) FROM agent_sessions"), 0);
    EXPECT_EQ(count_rows(dir.path() / "tarvex.db", "SELECT COUNT(*) FROM chat_messages"), 0);
}

} // namespace
} // namespace tarvex::testing

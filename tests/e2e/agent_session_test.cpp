// The session binding commands end to end: a session never bound, refused bind requests, a
// binding read back from the rows after a restart, and a bind whose runtime resources are
// missing, which starts nothing and writes nothing.

#include <gtest/gtest.h>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

json bind_request(json edits = json::object())
{
    json request{{"sessionId", "s1"},
                 {"modelRoute", {{"accessMode", "managed"}, {"providerId", "tarvex"}, {"modelId", "deepseek-v4-flash"}}},
                 {"responseLocale", "zh-CN"}};
    request.update(edits);
    return request;
}

std::string code_of(json const& answer) { return answer.at("err").at("code").get<std::string>(); }

TEST(AgentSessionTest, UnboundSessionsAndRefusedRequests)
{
    TempDir dir;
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
    EXPECT_EQ(run.answers[0], json({{"ok", nullptr}}));
    EXPECT_EQ(code_of(run.answers[1]), "TVX-RUNTIME-3001");
    EXPECT_EQ(run.answers[2], json({{"ok", nullptr}}));
    EXPECT_EQ(code_of(run.answers[3]), "TVX-CORE-9001") << run.answers[3].dump();
    // Requests that do not decode fail in the shell, before the command runs.
    EXPECT_TRUE(run.answers[4].at("err").is_string()) << run.answers[4].dump();
    EXPECT_TRUE(run.answers[5].at("err").is_string()) << run.answers[5].dump();
    // The runtime resources do not ship beside this program: refused before any launch.
    EXPECT_EQ(code_of(run.answers[6]), "TVX-RUNTIME-3001") << run.answers[6].dump();
    EXPECT_TRUE(run.answers[7].at("err").is_string());
    EXPECT_EQ(count_rows(dir.path() / "tarvex.db", "SELECT COUNT(*) FROM agent_sessions"), 0);
    EXPECT_EQ(count_rows(dir.path() / "tarvex.db", "SELECT COUNT(*) FROM chat_sessions WHERE llm_access_mode IS NULL"), 1);
}

TEST(AgentSessionTest, BindingAfterARestartComesFromTheRows)
{
    TempDir dir;
    ASSERT_EQ(invoke(dir.path(), {}).exit_code, 0);
    auto const hash = std::string(64, 'a');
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
    EXPECT_EQ(ready.dump(), json::parse(R"({"sessionId":"s1","runtimeSessionId":"rs1","snapshotId":"snapshot:aaaaaaaaaaaa",)"
                                        R"("snapshotSha256":")" + hash + R"(","modelRoute":{"accessMode":"managed",)"
                                        R"("providerId":"tarvex","accountId":null,"modelId":"m1"},"status":"ready",)"
                                        R"("boundAt":"2026-01-02 03:04:05","lastUsedAt":"2026-01-02 03:04:06"})")
                               .dump());
    auto const& stale = run.answers[1].at("ok");
    EXPECT_EQ(stale.at("status"), "stale");
    EXPECT_EQ(stale.at("snapshotId"), "snapshot:abc"); // a short hash is taken whole
}

} // namespace
} // namespace tarvex::testing

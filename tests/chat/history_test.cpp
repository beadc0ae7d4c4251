// chat_load_history through the dispatcher: order and limit, owner scope, repaired rows, failures,
// and the run summaries written into assistant messages.

#include "chat/chat_fixture.hpp"
#include "chat/history.hpp"
#include "support/capture_log.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

class HistoryTest : public ChatTest {
protected:
    HistoryTest() { add_session("s", "user-1", "title"); }

    Answer history(json limit = 50, std::string session = "s")
    {
        return call("chat_load_history", {{"sessionId", session}, {"limit", limit}});
    }

    void add_agent_session()
    {
        exec("INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
             "working_directory, provider_id, resource_snapshot_hash) "
             "VALUES ('as', 's', 'runtime-1', '/tmp/rs', '/tmp', 'tarvex', 'h')");
    }

    void add_run(std::string id, std::optional<std::string> message, std::string status, json extra = json::object())
    {
        auto column = [&](char const* key) { return extra.contains(key) ? extra.at(key) : json(nullptr); };
        exec("INSERT INTO agent_runs (id, agent_session_id, assistant_message_id, provider_id, model_id, status, "
             "resource_snapshot_hash, error_category, usage_json, duration_ms, started_at, completed_at, stop_reason, "
             "created_at) VALUES (?, 'as', ?, 'tarvex', 'm', ?, "
             "COALESCE(?, '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef'), ?, ?, ?, ?, ?, ?, "
             "COALESCE(?, '2025-01-01 00:00:00'))",
             {id, message ? json(*message) : json(nullptr), status, column("hash"), column("error_category"),
              column("usage_json"), column("duration_ms"), column("started_at"), column("completed_at"),
              column("stop_reason"), column("created_at")});
    }
};

TEST_F(HistoryTest, NewestWithinTheLimitOldestFirstTiesByInsertion)
{
    for (int i = 0; i < 205; ++i)
        add_message("m" + std::to_string(i), "s", "user", "q", "2025-01-01 00:00:00");
    auto all = history(1000);
    auto got = ids(all);
    ASSERT_EQ(got.size(), 200u);
    EXPECT_EQ(got.front(), "m5");
    EXPECT_EQ(got.back(), "m204");
    EXPECT_EQ(ids(history(3)), (std::vector<std::string>{"m202", "m203", "m204"}));
    EXPECT_TRUE(ids(history(0)).empty());

    std::vector<std::string> keys;
    for (auto const& [key, value] : all.ordered.at(0).items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "role", "content", "message_kind", "tool_calls",
                                              "created_at"}));
    EXPECT_EQ(all.body.at(0).at("created_at"), "2025-01-01T00:00:00Z");

    for (auto bad : {json(-1), json(1.5), json("5"), json(4294967296)}) {
        auto refused = history(bad);
        EXPECT_FALSE(refused.ok);
        EXPECT_TRUE(refused.body.get<std::string>().starts_with("invalid args `limit` for command `chat_load_history`"));
    }
    auto missing = call("chat_load_history", {{"limit", 1}});
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.body.is_string());
}

TEST_F(HistoryTest, OtherOwnersAndUnknownSessionsAreEmpty)
{
    add_message("m", "s", "user", "q", "2025-01-01 00:00:00");
    add_session("foreign", "user-2", "x");
    add_message("f", "foreign", "user", "q", "2025-01-01 00:00:00");
    EXPECT_EQ(ids(history(10)), std::vector<std::string>{"m"});
    EXPECT_TRUE(ids(history(10, "foreign")).empty());
    EXPECT_TRUE(ids(history(10, "unknown")).empty());
    sign_in_as(std::nullopt);
    EXPECT_TRUE(ids(history(10)).empty());
}

TEST_F(HistoryTest, DamagedColumnsAreLoggedAndDropped)
{
    CaptureLog log;
    add_message("u1", "s", "user", "hi", "2025-01-01 00:00:01",
                {{"tool_calls", "{"}, {"metadata", "null"}, {"token_usage", "{\"t\":1} x"},
                 {"content_blocks", "[{\"type\":\"paragraph\",\"segments\":[]}]"}, {"reasoning_duration_ms", 12}});
    add_message("u2", "s", "user", "hi", "2025-01-01 00:00:02", {{"content_blocks", "not json"}});
    add_message("a1", "s", "assistant", "plain answer", "2025-01-01 00:00:03");
    add_message("a2", "s", "assistant", "ignored text", "2025-01-01 00:00:04",
                {{"content_blocks", "[]"}, {"message_kind", "assistant_clarification"}, {"metadata", "{\"k\":1}"}});
    add_message("a3", "s", "assistant", "rebuilt", "2025-01-01T02:00:05+02:00",
                {{"content_blocks", "[{\"type\":\"quote\"}]"}, {"token_usage", "{\"total\":3}"}});
    exec("INSERT INTO chat_message_feedback (message_id, session_id, rating) VALUES ('a1', 's', 'up')");

    auto loaded = history();
    ASSERT_TRUE(loaded.ok) << loaded.body.dump();
    auto const& m = loaded.body;
    ASSERT_EQ(m.size(), 5u);
    EXPECT_TRUE(m[0].at("tool_calls").is_null());
    EXPECT_FALSE(m[0].contains("metadata"));
    EXPECT_FALSE(m[0].contains("token_usage"));
    EXPECT_FALSE(m[0].contains("content_blocks")) << "only assistant messages carry blocks";
    EXPECT_EQ(m[0].at("reasoning_duration_ms"), 12);
    EXPECT_FALSE(m[1].contains("content_blocks"));
    EXPECT_EQ(m[2].at("content_blocks"),
              json::parse(R"([{"type":"paragraph","segments":[{"type":"text","text":"plain answer"}]}])"));
    EXPECT_EQ(m[2].at("feedback"), "up");
    EXPECT_EQ(m[3].at("content_blocks"), json::array());
    EXPECT_EQ(m[3].at("message_kind"), "assistant_clarification");
    EXPECT_EQ(m[3].at("metadata"), json({{"k", 1}}));
    EXPECT_EQ(m[4].at("content_blocks").at(0).at("segments").at(0).at("text"), "rebuilt");
    EXPECT_EQ(m[4].at("token_usage"), json({{"total", 3}}));
    EXPECT_EQ(m[4].at("created_at"), "2025-01-01T00:00:05Z");

    std::vector<std::string> warnings;
    for (auto const& event : log.with_target("tarvex::chat::message")) {
        warnings.push_back(event.message);
        EXPECT_FALSE(event.fields.at("error").empty());
    }
    // Rows are decoded newest first.
    EXPECT_EQ(warnings, (std::vector<std::string>{"content_blocks 损坏，回退到 content 重建",
                                                  "content_blocks 损坏，回退到 content 重建",
                                                  "message tool_calls 损坏，已忽略", "message token_usage 损坏，已忽略"}));
    // Nothing repaired is written back.
    EXPECT_EQ(query_value("SELECT tool_calls FROM chat_messages WHERE id = 'u1'"), "{");
}

// Stored text that is not UTF-8 (a row written by an older build or another tool) costs only its
// own bytes: each invalid byte is answered as U+FFFD and every other message and chat is listed.
TEST_F(HistoryTest, TextThatIsNotUtf8BecomesReplacementCharactersAndHidesNothing)
{
    add_session("other", "user-1", "other chat", "active", "-1 hour");
    add_message("u1", "s", "user", "hi", "2025-01-01 00:00:01");
    add_message("a1", "s", "assistant", "fine", "2025-01-01 00:00:03");
    struct Case {
        char const* id;
        char const* role;
        char const* bytes; // hex of the stored content
        char const* answered; // each invalid byte a U+FFFD
    };
    std::vector<Case> const cases{
        {"u0", "user", "6F6BFF21", "ok\xEF\xBF\xBD!"},                   // a stray byte
        {"u2", "user", "E4BDA0E5", "\xE4\xBD\xA0\xEF\xBF\xBD"},      // a character cut short
        {"a2", "assistant", "C0AF78", "\xEF\xBF\xBD\xEF\xBF\xBDx"}, // an overlong form
    };
    int second = 0;
    for (auto const& c : cases)
        exec(std::string("INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES (?, 's', ?, ") +
                 "CAST(X'" + c.bytes + "' AS TEXT), datetime('2025-01-01 00:00:00', ?))",
             {c.id, c.role, (c.id == std::string("u0") ? "+0 seconds" : "+" + std::to_string(4 + second++) + " seconds")});
    auto loaded = history();
    ASSERT_TRUE(loaded.ok) << loaded.body.dump();
    std::map<std::string, std::string> contents;
    for (auto const& message : loaded.body)
        contents[message.at("id")] = message.at("content");
    EXPECT_EQ(contents.size(), 5u);
    EXPECT_EQ(contents["u1"], "hi");
    EXPECT_EQ(contents["a1"], "fine");
    for (auto const& c : cases)
        EXPECT_EQ(contents[c.id], c.answered) << c.id;

    auto listed = call("chat_list_sessions");
    ASSERT_TRUE(listed.ok) << listed.body.dump();
    ASSERT_EQ(listed.body.size(), 2u);
    EXPECT_EQ(listed.body[0].at("preview"), cases[0].answered);
    EXPECT_EQ(listed.body[1].at("id"), "other");
}

TEST_F(HistoryTest, EveryKeyPresentComesInTheDocumentedOrder)
{
    add_message("a1", "s", "assistant", "answer", "2025-01-31T08:15:42.123456Z",
                {{"tool_calls", "[{\"id\":\"c\"}]"}, {"metadata", "{\"k\":1}"}, {"token_usage", "{\"total\":3}"},
                 {"content_blocks", "[]"}, {"reasoning_duration_ms", 12}});
    exec("INSERT INTO chat_message_feedback (message_id, session_id, rating) VALUES ('a1', 's', 'down')");
    auto loaded = history();
    ASSERT_TRUE(loaded.ok) << loaded.body.dump();
    std::vector<std::string> keys;
    for (auto const& [key, value] : loaded.ordered.at(0).items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "role", "content", "message_kind", "tool_calls",
                                              "metadata", "content_blocks", "token_usage", "reasoning_duration_ms",
                                              "feedback", "created_at"}));
    EXPECT_EQ(loaded.body.at(0).at("feedback"), "down");
    EXPECT_EQ(loaded.body.at(0).at("created_at"), "2025-01-31T08:15:42.123456Z");
}

TEST_F(HistoryTest, UnknownRoleOrKindFailsTheWholeCall)
{
    CaptureLog log;
    add_message("good", "s", "user", "q", "2025-01-01 00:00:00");
    add_message("bad", "s", "bot", "q", "2025-01-01 00:00:01");
    EXPECT_EQ(fault_code(history()), "TVX-STORAGE-4102");
    exec("UPDATE chat_messages SET role = 'user', message_kind = 'Normal' WHERE id = 'bad'");
    EXPECT_EQ(fault_code(history()), "TVX-STORAGE-4102");
    auto faults = log.with_target(std::string(desktop_fault_target));
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0].fields.at("operation"), "chat.history.load");
    EXPECT_EQ(faults[0].fields.at("source_kind"), "other");

    ASSERT_TRUE(run(runtime, engine->writer().raw_sql("DROP TABLE agent_runs")));
    exec("UPDATE chat_messages SET message_kind = 'normal' WHERE id = 'bad'");
    EXPECT_EQ(fault_code(history()), "TVX-STORAGE-4102");
}

TEST_F(HistoryTest, RunSummariesJoinTheirAssistantMessages)
{
    add_agent_session();
    add_message("u", "s", "user", "q", "2025-01-01 00:00:00");
    add_message("settled", "s", "assistant", "a", "2025-01-01 00:00:01",
                {{"metadata", R"({"fault":{"schemaVersion":1,"code":"TVX-NET-2001","incidentId":"x"},"keep":true,)"
                              R"("agentRunSummary":{"messageCount":4,"toolCallCount":-1,"compactionCount":2.5,"retryCount":"3"}})"}});
    add_message("failed", "s", "assistant", "b", "2025-01-01 00:00:02", {{"metadata", "[1,2]"}});
    add_message("kept", "s", "assistant", "c", "2025-01-01 00:00:03",
                {{"metadata", R"({"fault":{"schemaVersion":1,"code":"TVX-AGENT-3102","incidentId":"keep-me"}})"}});
    add_message("random", "s", "assistant", "d", "2025-01-01 00:00:04");

    add_run("run-settled", "settled", "settled",
            {{"usage_json", R"({"total":7})"}, {"duration_ms", 1500}, {"started_at", "2025-01-01 00:00:01"},
             {"completed_at", "2025-01-01 00:00:03"}, {"stop_reason", "end_turn"}});
    add_run("6F9619FF-8B86-D011-B42D-00C04FC964FF", "failed", "failed",
            {{"error_category", "timeout"}, {"usage_json", "{bad"}, {"hash", "short"}});
    add_run("run-kept", "kept", "failed", {{"error_category", "network"}});
    add_run("not-a-uuid", "random", "failed", {{"error_category", "cancelled"}});
    add_message("outside-window", "s", "assistant", "z", "1999-01-01 00:00:00");
    add_run("outside", "outside-window", "settled");
    add_run("no-message", std::nullopt, "settled");

    auto loaded = history(5);
    ASSERT_TRUE(loaded.ok) << loaded.body.dump();
    auto const& m = loaded.body;
    ASSERT_EQ(m.size(), 5u);
    EXPECT_FALSE(m[0].contains("metadata"));

    auto const& settled = m[1].at("metadata");
    EXPECT_EQ(settled.at("agentExecutionId"), "run-settled");
    EXPECT_FALSE(settled.contains("fault"));
    EXPECT_EQ(settled.at("keep"), true);
    EXPECT_EQ(settled.at("agentRunSummary"),
              json::parse(R"({"executionId":"run-settled","sessionId":"s","runtimeSessionId":"runtime-1",
                  "snapshotId":"snapshot:0123456789ab","status":"completed","startedAt":"2025-01-01 00:00:01",
                  "settledAt":"2025-01-01 00:00:03","durationMs":1500,"stopReason":"end_turn","messageCount":4,
                  "toolCallCount":0,"compactionCount":0,"retryCount":0,"usage":{"total":7},"fault":null})"));
    // Free-form objects keep their keys in byte order.
    EXPECT_EQ(loaded.ordered.at(1).at("metadata").begin().key(), "agentExecutionId");

    auto const& failed = m[2].at("metadata");
    auto expected_fault = json::parse(
        R"({"schemaVersion":1,"code":"TVX-NET-2002","incidentId":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})");
    EXPECT_EQ(failed.at("fault"), expected_fault);
    EXPECT_EQ(failed.size(), 3u) << "an array is replaced by an object holding only the run keys";
    EXPECT_EQ(failed.at("agentRunSummary").at("fault"), expected_fault);
    EXPECT_EQ(failed.at("agentRunSummary").at("snapshotId"), "snapshot:short");
    EXPECT_TRUE(failed.at("agentRunSummary").at("usage").is_null());
    EXPECT_EQ(failed.at("agentRunSummary").at("startedAt"), "2025-01-01 00:00:00");
    EXPECT_TRUE(failed.at("agentRunSummary").at("settledAt").is_null());

    EXPECT_EQ(m[3].at("metadata").at("fault"),
              json::parse(R"({"schemaVersion":1,"code":"TVX-AGENT-3102","incidentId":"keep-me"})"));

    auto random_fault = m[4].at("metadata").at("fault");
    EXPECT_EQ(random_fault.at("code"), "TVX-LLM-2202");
    auto incident = random_fault.at("incidentId").get<std::string>();
    EXPECT_EQ(chat::normalize_uuid(incident), incident);
    EXPECT_NE(history(5).body.at(4).at("metadata").at("fault").at("incidentId"), incident) << "fresh on every load";
}

TEST_F(HistoryTest, TheLatestRunOfAMessageWins)
{
    add_agent_session();
    add_message("a", "s", "assistant", "x", "2025-01-01 00:00:00",
                {{"metadata", R"({"agentRunSummary":{"retryCount":2}})"}});
    // Inserted newest first, so insertion order alone would pick the older run.
    add_run("second", "a", "aborted", {{"created_at", "2025-01-01 00:00:09"}});
    add_run("first", "a", "failed", {{"created_at", "2025-01-01 00:00:01"}, {"error_category", "rate_limited"}});
    auto loaded = history();
    ASSERT_TRUE(loaded.ok);
    auto const& metadata = loaded.body.at(0).at("metadata");
    EXPECT_EQ(metadata.at("agentExecutionId"), "second");
    EXPECT_EQ(metadata.at("agentRunSummary").at("status"), "cancelled");
    EXPECT_EQ(metadata.at("agentRunSummary").at("retryCount"), 2);
    EXPECT_FALSE(metadata.contains("fault"));
}

TEST_F(HistoryTest, APageCostsItsMessagesNotTheSessionsWholeHistory)
{
    // Questions and answers, each answer with its run; the newest come last. Each size has a
    // database of its own.
    auto const history_of = [](std::size_t count) {
        auto world = std::make_unique<ChatWorld>();
        world->exec("INSERT INTO chat_sessions (id, owner_user_id, title, status, adapter_kind) "
                    "VALUES ('s', 'user-1', 'title', 'active', 'agent')");
        world->exec("INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, runtime_session_path, "
                    "working_directory, provider_id, resource_snapshot_hash) "
                    "VALUES ('as', 's', 'runtime-1', '/tmp/rs', '/tmp', 'tarvex', 'h')");
        world->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                    "INSERT INTO chat_messages (id, session_id, role, content, created_at) "
                    "SELECT 'm' || i, 's', CASE i % 2 WHEN 0 THEN 'assistant' ELSE 'user' END, 'text ' || i, "
                    "datetime('2025-01-01', '+' || i || ' seconds') FROM n",
                    {count});
        world->exec("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 2 FROM n WHERE i + 2 <= ?) "
                    "INSERT INTO agent_runs (id, agent_session_id, assistant_message_id, provider_id, model_id, "
                    "status, resource_snapshot_hash, created_at) SELECT 'run' || i, 'as', 'm' || i, 'tarvex', 'm', "
                    "'settled', '0123456789abcdef', datetime('2025-01-01', '+' || i || ' seconds') FROM n",
                    {count});
        return world;
    };
    json const page = {{"sessionId", "s"}, {"limit", 20}};
    auto const load = [&](std::unique_ptr<ChatWorld> const& world) {
        auto answer = world->call("chat_load_history", page);
        EXPECT_TRUE(answer.ok) << answer.body.dump();
    };
    auto const small = history_of(5'000);
    auto const large = history_of(5'000 * test::cost_scale);
    auto loaded = large->call("chat_load_history", page);
    ASSERT_TRUE(loaded.ok);
    ASSERT_EQ(loaded.body.size(), 20u);
    EXPECT_EQ(loaded.body.back().at("metadata").at("agentExecutionId"), "run150000");
    EXPECT_FALSE(loaded.body.at(0).contains("metadata"));
    // The same page of 20 from 30 times the history: about the same cost, where reading every
    // run of the session costs 30 times as much. The command runs on the runtime's threads.
    auto const best = test::alternate_best([&] { load(small); }, [&] { load(large); }, test::CostClock::Wall);
    EXPECT_LT(best.ratio(), test::page_ratio_bound)
        << best.small << " s at 5,000 messages, " << best.large << " s at 150,000";
}

TEST(RunSummaryTest, StatusAndCategoryMappings)
{
    EXPECT_EQ(chat::run_summary_status("preparing"), "running");
    EXPECT_EQ(chat::run_summary_status("running"), "running");
    EXPECT_EQ(chat::run_summary_status("settled"), "completed");
    EXPECT_EQ(chat::run_summary_status("aborted"), "cancelled");
    EXPECT_EQ(chat::run_summary_status("odd"), "failed");
    using C = DesktopErrorCode;
    std::pair<char const*, std::optional<C>> const categories[] = {
        {"network", C::Net2001},          {"timeout", C::Net2002},           {"rate_limited", C::Llm2201},
        {"runtime_protocol", C::Agent3102}, {"unexpected_exit", C::Agent3103}, {"forced_termination", C::Agent3103},
        {"cancelled", std::nullopt},      {"Network", C::Llm2202},           {"storage", C::Storage4103},
    };
    for (auto const& [category, code] : categories)
        EXPECT_EQ(chat::fault_code_for_error_category(category), code) << category;
    for (auto form : {"6f9619ff-8b86-d011-b42d-00c04fc964ff", "6F9619FF8B86D011B42D00C04FC964FF",
                      "{6f9619ff-8b86-d011-b42d-00c04fc964ff}", "urn:uuid:6F9619FF-8B86-D011-B42D-00C04FC964FF"})
        EXPECT_EQ(chat::normalize_uuid(form), "6f9619ff-8b86-d011-b42d-00c04fc964ff") << form;
    for (auto bad : {"6f9619ff8b86-d011-b42d-00c04fc964ff0", "g f9619ff-8b86-d011-b42d-00c04fc964f", ""})
        EXPECT_FALSE(chat::normalize_uuid(bad)) << bad;
}

} // namespace
} // namespace tarvex::testing

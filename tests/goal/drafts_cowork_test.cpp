// Inquiry drafts (execution ids, the upsert, reads and deletes) and cowork sessions (the four
// outcomes, their times, and the session and node checks that refuse before anything is written).

#include "goal/cowork.hpp"
#include "goal/goal_fixture.hpp"
#include "goal/inquiry_drafts.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
namespace g = goal;

// An explicit id that is not blank wins, then the payload's executionId, then its execution_id.
// With " A " passed and "B" in the payload the result is "A"; with " " passed the blank is skipped
// and the payload's " B " gives "B".
TEST(InquiryDraftRulesTest, ExecutionIdOfASave)
{
    struct Case {
        std::optional<std::string> explicit_id;
        json request;
        std::optional<std::string> expected;
    };
    // Wrong shapes give no id instead of an error: the number 7 is not turned into text, and a
    // payload that is the string "e1" is not taken for the id itself.
    Case const cases[] = {
        {" A ", {{"payload", {{"executionId", "B"}}}}, "A"},
        {" ", {{"payload", {{"executionId", " B "}}}}, "B"},
        {std::nullopt, {{"payload", {{"execution_id", "C"}}}}, "C"},
        // A present executionId decides even when it gives nothing.
        {std::nullopt, {{"payload", {{"executionId", nullptr}, {"execution_id", "C"}}}}, std::nullopt},
        {std::nullopt, {{"payload", {{"executionId", 7}}}}, std::nullopt},
        {std::nullopt, {{"payload", {{"executionId", "  "}}}}, std::nullopt},
        {std::nullopt, {{"payload", "e1"}}, std::nullopt},
        {std::nullopt, json::object(), std::nullopt},
    };
    // Just the two fields under test are set, and the failing request is printed because several
    // cases share the same expected value.
    for (auto const& c : cases) {
        g::InquiryDraftInput input;
        input.execution_id = c.explicit_id;
        input.request = c.request;
        EXPECT_EQ(g::resolve_draft_execution_id(input), c.expected) << c.request;
    }
}

// Wraps saving and loading so that the cases read as a sequence of session and execution ids.
class InquiryDraftTest : public GoalDatabaseTest {
protected:
    // The question index is fixed at 0 and collapsed at true, so a refused save in a case using
    // this helper comes from the ids, the request or the answers.
    TextResult<g::InquiryDraft> save(std::string session, std::optional<std::string> execution, json request,
                                        json answers = json::object())
    {
        g::InquiryDraftInput input{std::move(session), std::move(execution), std::move(request), std::move(answers), 0, true};
        return run(runtime, g::save_inquiry_draft(*engine, std::move(input)));
    }
    // Loading gives a result around an optional, so there are two layers to open. No draft is
    // nullopt, while a draft without an execution id is "(none)", which keeps the two apart. A
    // failed load also returns nullopt but has already failed the expectation.
    std::optional<std::string> found(std::string session, std::optional<std::string> execution)
    {
        auto loaded = run(runtime, g::load_inquiry_draft(*engine, std::move(session), std::move(execution)));
        EXPECT_TRUE(loaded) << loaded.error();
        if (!loaded || !*loaded)
            return std::nullopt;
        return (*loaded)->execution_id.value_or("(none)");
    }
};

TEST_F(InquiryDraftTest, ValidationTextsInOrder)
{
    struct Case {
        g::InquiryDraftInput input;
        std::string failure;
    };
    // Each row repairs one fault of the row before and keeps the later ones. The first is wrong in
    // all four places and reports the session, the second has a valid session and reports the
    // request, and so on. This pins the order of the checks, not just their texts.
    Case const cases[] = {
        {{" \t", std::nullopt, json::array(), json::array(), -1, true}, "会话 ID 不能为空"},
        {{"s", std::nullopt, nullptr, json::array(), -1, true}, "询问请求必须是 JSON Object"},
        {{"s", std::nullopt, json::object(), nullptr, -1, true}, "询问答案必须是 JSON Object"},
        {{"s", std::nullopt, json::object(), json::object(), -1, true}, "当前询问序号不能小于 0"},
    };
    for (auto const& c : cases) {
        auto saved = run(runtime, g::save_inquiry_draft(*engine, c.input));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), c.failure);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM inquiry_drafts"), 0);
}

TEST_F(InquiryDraftTest, ReadsMatchTheExecutionAndASaveTakesTheSessionOver)
{
    // No execution id is passed, so the stored one has to come from the request's payload. The
    // blanks around the session id are trimmed before it becomes the key.
    auto saved = save(" s1 ", std::nullopt, {{"payload", {{"executionId", "e1"}}}, {"b", 1}, {"a", 1}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->session_id, "s1");
    auto value = g::to_ordered_json(*saved);
    EXPECT_EQ(value["executionId"], "e1");
    EXPECT_EQ(value["collapsed"], true);
    EXPECT_EQ(value["request"].dump(), R"({"a":1,"b":1,"payload":{"executionId":"e1"}})");
    // A read without an execution id does not mean "whichever draft is there": a draft that has
    // one is not returned.
    EXPECT_EQ(found("s1", std::nullopt), std::nullopt);
    // Both ids are trimmed on reading as they are on saving, otherwise a draft saved under " s1 "
    // could be missed.
    EXPECT_EQ(found(" s1\n", " e1 "), "e1");
    EXPECT_EQ(found("s1", "e2"), std::nullopt);
    // Read before the second save, so that the comparison after it can show the row was updated in
    // place with its creation time kept.
    auto created = text("SELECT created_at FROM inquiry_drafts");
    ASSERT_TRUE(save("s1", "e2", json::object()));
    // The draft is kept per session, not per execution: saving under e2 replaces the draft of e1
    // instead of adding a second row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM inquiry_drafts"), 1);
    EXPECT_EQ(found("s1", "e2"), "e2");
    EXPECT_EQ(text("SELECT created_at FROM inquiry_drafts"), created);
    // Deleting under another execution keeps it; without an id it goes.
    ASSERT_TRUE(run(runtime, g::delete_inquiry_draft(*engine, "s1", std::string("e1"))));
    EXPECT_EQ(count("SELECT COUNT(*) FROM inquiry_drafts"), 1);
    ASSERT_TRUE(run(runtime, g::delete_inquiry_draft(*engine, "s1", std::nullopt)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM inquiry_drafts"), 0);
    auto blank = run(runtime, g::delete_inquiry_draft(*engine, " ", std::nullopt));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "会话 ID 不能为空");
    // A row from before the column: its request's id counts for reads, not for deletes.
    exec("INSERT INTO inquiry_drafts (session_id, request_json, answers_json) VALUES ('old', "
         "'{\"payload\":{\"execution_id\":\"A\"}}', '{}')");
    EXPECT_EQ(found("old", std::nullopt), std::nullopt);
    EXPECT_EQ(found("old", "A"), "A");
    // The row goes although its request names A and the delete names B. Compare the delete under
    // e1 above, which kept the draft because its stored execution id was e2.
    ASSERT_TRUE(run(runtime, g::delete_inquiry_draft(*engine, "old", std::string("B"))));
    EXPECT_EQ(count("SELECT COUNT(*) FROM inquiry_drafts"), 0);
}

// All calls share one fixed time that is passed in, so stored times can be compared as exact
// texts, down to the milliseconds.
class CoworkTest : public GoalDatabaseTest {
protected:
    // 2026-03-01T08:15:30.125Z
    UtcTime const now = UtcTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}) + std::chrono::hours(8) +
                        std::chrono::minutes(15) + std::chrono::seconds(30) + std::chrono::milliseconds(125);
    TextResult<void> finalize(std::string session, g::EphemeralOutcome outcome, std::vector<std::string> nodes,
                                 std::optional<std::string> owner = std::nullopt)
    {
        return run(runtime, g::finalize_ephemeral_session(*engine, std::move(session), outcome, std::move(nodes),
                                                          std::move(owner), now));
    }
};

TEST_F(CoworkTest, TheFourOutcomes)
{
    // The id is longer than eight characters on purpose, so that the shortened archive title can
    // be told from the full id.
    session("session-long-id");
    user_node("n1");
    user_node("n2");
    // The session is closed four times in a row, so an earlier outcome does not block a later one.
    // Sending n1 twice is accepted, and the audit keeps both entries.
    ASSERT_TRUE(finalize("session-long-id", g::EphemeralOutcome::Kept90d, {"n1", "n1"}));
    // Ninety days on from 1 March: 30 days reach 31 March, 60 reach 30 April, 90 reach 30 May. The
    // time of day is unchanged.
    EXPECT_EQ(text("SELECT expires_at FROM user_nodes WHERE id = 'n1'"), "2026-05-30T08:15:30.125+00:00");
    EXPECT_EQ(text("SELECT ephemeral_decided_at FROM chat_sessions"), "2026-03-01T08:15:30.125+00:00");
    ASSERT_TRUE(finalize("session-long-id", g::EphemeralOutcome::SelectiveKept, {"n1"}));
    EXPECT_EQ(text("SELECT scope FROM user_nodes WHERE id = 'n1'"), "library-candidate");
    // Keeping n1 for the library clears the expiry that the first outcome set. This check needs
    // the Kept90d call to have run before it.
    EXPECT_EQ(text("SELECT expires_at FROM user_nodes WHERE id = 'n1'"), std::nullopt);
    ASSERT_TRUE(finalize("session-long-id", g::EphemeralOutcome::Archived, {"n2"}));
    ASSERT_TRUE(finalize("session-long-id", g::EphemeralOutcome::Discarded, {}));
    EXPECT_EQ(text("SELECT ephemeral_outcome FROM chat_sessions"), "discarded");
    // Four outcomes leave two archives, one for archived and one for discarded. The two that keep
    // nodes write none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM archives"), 2);
    EXPECT_EQ(text("SELECT title FROM archives WHERE outcome = 'archived'"), "Ephemeral session session-");
    EXPECT_EQ(text("SELECT related_node_ids FROM archives WHERE outcome = 'archived'"), R"(["n2"])");
    EXPECT_EQ(text("SELECT archived_at FROM archives WHERE outcome = 'discarded'"), "2026-03-01T08:15:30.125+00:00");
    // Joining the two columns checks both at once, since in SQL a NULL on either side would make
    // the whole text NULL. Without an owner the archive's user is "local".
    EXPECT_EQ(text("SELECT file_sha256 || ' ' || user_id FROM archives WHERE outcome = 'discarded'"), "pending local");
    // Being listed in an archive does not promote a node: n2 stays "ad-hoc", where n1 became a
    // library candidate.
    EXPECT_EQ(text("SELECT scope FROM user_nodes WHERE id = 'n2'"), "ad-hoc");
    EXPECT_EQ(audit_rows("ephemeral_session_outcome"), 4);
    // The lowest rowid is the Kept90d call, so this is the detail of the first outcome, with the
    // ids as sent.
    EXPECT_EQ(text("SELECT detail FROM audit_log ORDER BY rowid LIMIT 1"),
              R"({"outcome":"kept_90d","selected_node_ids":["n1","n1"],"session_id":"session-long-id"})");
    EXPECT_EQ(g::ephemeral_archive_title("短"), "Ephemeral session 短");
    // Nine characters are cut to eight. The cut has to count characters: each of these takes three
    // bytes in UTF-8, so a cut after eight bytes would split the third one.
    EXPECT_EQ(g::ephemeral_archive_title("一二三四五六七八九"), "Ephemeral session 一二三四五六七八");
}

TEST_F(CoworkTest, UnknownSessionsNodesAndOtherOwnersWriteNothing)
{
    session("mine", std::string("u1"));
    session("nobody");
    user_node("n1");
    struct Case {
        std::string session;
        std::vector<std::string> nodes;
        std::optional<std::string> owner;
        std::string failure;
    };
    // Owners must match exactly, and none matches none alone. A signed-out call on u1's session
    // and u1's call on an ownerless one both get the text of a session that does not exist. In the
    // last case n1 is valid and comes before the unknown node, so a change made while still
    // checking would show on n1.
    Case const cases[] = {
        {"missing", {}, std::nullopt, "会话 missing 不存在"},
        {"mine", {}, std::nullopt, "会话 mine 不存在"},
        {"nobody", {}, std::string("u1"), "会话 nobody 不存在"},
        {"mine", {"n1", "ghost"}, std::string("u1"), "节点 ghost 不存在"},
    };
    for (auto const& c : cases) {
        // The two outcomes write to different places: Archived adds an archive row and Kept90d
        // sets an expiry on nodes. Running both gives the archive and expiry checks below
        // something to catch.
        for (auto outcome : {g::EphemeralOutcome::Archived, g::EphemeralOutcome::Kept90d}) {
            auto closed = finalize(c.session, outcome, c.nodes, c.owner);
            ASSERT_FALSE(closed);
            EXPECT_EQ(closed.error(), c.failure);
        }
    }
    // Marking a session follows the same owner rule as closing one, with the same text.
    auto marked = run(runtime, g::mark_session_ephemeral(*engine, "mine", true, std::nullopt, now));
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error(), "会话 mine 不存在");
    EXPECT_EQ(count("SELECT COUNT(*) FROM archives"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
    EXPECT_EQ(text("SELECT expires_at FROM user_nodes WHERE id = 'n1'"), std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_sessions WHERE ephemeral_outcome IS NOT NULL OR is_ephemeral = 1"), 0);
    ASSERT_TRUE(run(runtime, g::mark_session_ephemeral(*engine, "mine", true, std::string("u1"), now)));
    EXPECT_EQ(text("SELECT is_ephemeral || ' ' || ephemeral_decided_at FROM chat_sessions WHERE id = 'mine'"),
              "1 2026-03-01T08:15:30.125+00:00");
    // Taking the mark off clears the time as well, so a decided time does not outlive the flag it
    // belongs to.
    ASSERT_TRUE(run(runtime, g::mark_session_ephemeral(*engine, "mine", false, std::string("u1"), now)));
    EXPECT_EQ(text("SELECT ephemeral_decided_at FROM chat_sessions WHERE id = 'mine'"), std::nullopt);
}

} // namespace
} // namespace tarvex::testing

// Message ratings (the rating words, the owner rule, the roles, withdrawing) and the kanban
// board (its columns, the task form, moves).

#include "goal/goal_fixture.hpp"
#include "goal/kanban.hpp"
#include "goal/message_feedback.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
namespace g = goal;

// Three results have to be told apart: a known word, no rating, and a refusal. A blank or absent
// rating succeeds with an empty optional, which is how a rating is withdrawn, while an unknown
// word is an error.
TEST(FeedbackRatingTest, Words)
{
    struct Case {
        std::optional<std::string> rating;
        std::optional<std::string> expected;
        bool refused;
    };
    // Blanks are trimmed, the ideographic space included, but letter case is not folded: " down "
    // is accepted and "UP" is refused.
    Case const cases[] = {
        {" down ", "down", false}, {"up", "up", false},         {"UP", std::nullopt, true},
        {"meh", std::nullopt, true}, {"", std::nullopt, false}, {" \u3000", std::nullopt, false},
        {std::nullopt, std::nullopt, false},
    };
    for (auto const& c : cases) {
        auto normalized = g::normalize_feedback_rating(c.rating);
        EXPECT_EQ(!normalized, c.refused) << c.rating.value_or("(absent)");
        // The inner optional may be read just when the outer result holds a value, so refused
        // cases stop at the check above.
        if (normalized) {
            EXPECT_EQ(*normalized, c.expected);
        }
    }
}

class FeedbackTest : public GoalDatabaseTest {
protected:
    // Reduces the result to accepted or refused, so the cases below compare outcomes and not error
    // texts.
    bool rate(std::string id, std::optional<std::string> rating, std::optional<std::string> owner)
    {
        return run(runtime, g::set_message_feedback(*engine, std::move(id), std::move(rating), std::move(owner))).has_value();
    }
};

TEST_F(FeedbackTest, OnlyAssistantRepliesOfTheOwnersSessions)
{
    session("own", std::string("u1"));
    session("free");
    session("theirs", std::string("u2"));
    message("m-own", "own");
    message("m-free", "free");
    message("m-theirs", "theirs");
    message("m-user", "own", "user");
    struct Case {
        std::string message;
        std::optional<std::string> owner;
        bool rated;
    };
    // The owner passed must equal the session's, and absent equals absent: m-free is rated when
    // signed out but not by u1, and m-own the other way round. m-user fails on its role alone,
    // since its session does belong to u1.
    Case const cases[] = {
        {" m-own ", std::string("u1"), true}, {"m-free", std::string("u1"), false}, {"m-theirs", std::string("u1"), false},
        {"m-user", std::string("u1"), false}, {"m-free", std::nullopt, true},        {"m-own", std::nullopt, false},
        {"  ", std::nullopt, false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(rate(c.message, "up", c.owner), c.rated) << c.message << " " << c.owner.value_or("(signed out)");
    // Of the seven calls two were accepted, and the refused ones leave neither a rating nor an
    // audit row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_feedback"), 2);
    EXPECT_EQ(audit_rows("chat.message_feedback"), 2);
    // Found under the trimmed id although the call sent " m-own ", with the session taken from the
    // message's own row.
    EXPECT_EQ(text("SELECT session_id FROM chat_message_feedback WHERE message_id = 'm-own'"), "own");
}

TEST_F(FeedbackTest, ChangingAndWithdrawing)
{
    session("s");
    message("m", "s");
    message("unrated", "s");
    ASSERT_TRUE(rate("m", "up", std::nullopt));
    // A second rating replaces the first. The query below names no message, so it relies on a
    // single row being left.
    ASSERT_TRUE(rate("m", " down ", std::nullopt));
    EXPECT_EQ(text("SELECT rating FROM chat_message_feedback"), "down");
    ASSERT_TRUE(rate("m", "", std::nullopt));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_feedback"), 0);
    // Withdrawing a rating that is not there still records the call once.
    ASSERT_TRUE(rate("unrated", std::nullopt, std::nullopt));
    // Four successful calls so far: up, down, the withdrawal on m and the one on unrated. The
    // refused "UP" below must leave the number at four.
    EXPECT_EQ(audit_rows("chat.message_feedback"), 4);
    EXPECT_EQ(text("SELECT detail FROM audit_log ORDER BY rowid DESC LIMIT 1"),
              R"({"message_id":"unrated","rating":null,"session_id":"s"})");
    EXPECT_FALSE(rate("m", "UP", std::nullopt));
    EXPECT_EQ(audit_rows("chat.message_feedback"), 4);
}

// Parsing is all or nothing: one bad column drops the whole list. Zero columns and no result are
// different answers, since an empty array is a valid board without columns.
TEST(KanbanRulesTest, ColumnsAndPriorities)
{
    struct Case {
        std::string text;
        std::optional<std::size_t> columns; // none: the defaults
    };
    // A null accent and an unknown key are accepted. An object in place of the array, a missing
    // title, a key given twice and an accent that is a number are not.
    Case const cases[] = {
        {"[]", 0},
        {R"([{"id":"a","title":"A"},{"id":"b","title":"B","accent":null,"extra":1}])", 2},
        {R"({"id":"a","title":"A"})", std::nullopt},
        {"not json", std::nullopt},
        {R"([{"id":"a"}])", std::nullopt},
        {R"([{"id":"a","title":"A","title":"B"}])", std::nullopt},
        {R"([{"id":"a","title":"A","accent":3}])", std::nullopt},
    };
    for (auto const& c : cases) {
        auto parsed = g::parse_kanban_columns(c.text);
        EXPECT_EQ(parsed ? std::optional<std::size_t>(parsed->size()) : std::nullopt, c.columns) << c.text;
    }
    // Two and above is P0, exactly one is P1, zero and below is P2, so values outside the usual
    // range still get a label.
    std::pair<std::int64_t, char const*> const priorities[] = {{5, "P0"}, {2, "P0"}, {1, "P1"}, {0, "P2"}, {-3, "P2"}};
    for (auto const& [priority, label] : priorities)
        EXPECT_EQ(g::priority_label(priority), label);
}

class KanbanTest : public GoalDatabaseTest {
protected:
    // Reads the board anew on each call, so a case can change rows and look again. A failed read
    // is recorded and gives a null value.
    json board()
    {
        auto read = run(runtime, g::get_kanban_columns(*engine));
        EXPECT_TRUE(read) << read.error();
        return read ? json(g::to_ordered_json(*read)) : json();
    }
};

TEST_F(KanbanTest, BoardsAndTasks)
{
    // With no board stored the read still succeeds and offers the four default columns.
    auto empty = run(runtime, g::get_kanban_columns(*engine));
    ASSERT_TRUE(empty);
    EXPECT_EQ(g::to_ordered_json(*empty).dump(),
              R"({"columns":[{"id":"todo","title":"待处理","accent":"warn"},{"id":"doing","title":"进行中","accent":"info"},)"
              R"({"id":"review","title":"待审核","accent":"accent"},{"id":"done","title":"已完成","accent":"success"}],"tasks":[]})");
    // The board created first is used, not the one inserted first: late goes in before early but
    // has the later date. Its empty list is then shown as it is and not replaced by the defaults.
    exec("INSERT INTO boards (id, name, columns, created_at) VALUES ('late', 'l', '[{\"id\":\"x\",\"title\":\"X\"}]', "
         "'2026-02-01 00:00:00'), ('early', 'e', '[]', '2026-01-01 00:00:00')");
    EXPECT_EQ(board()["columns"], json::array());
    exec("UPDATE boards SET columns = 'bad' WHERE id = 'early'");
    // Unreadable columns lead to the four defaults, not to the next board, which would have given
    // one column.
    EXPECT_EQ(board()["columns"].size(), 4u);
    // The three tasks name different boards, one of them not stored, and all three are still
    // listed. Their details are a proper object, broken text and an array.
    exec("INSERT INTO tasks (id, board_id, source_node_id, title, detail, priority, created_at) VALUES "
         "('t1', 'early', 'n', 'one', '{\"description\":\"d\",\"workflow_id\":5}', 1, '2026-01-01 00:00:00'), "
         "('t2', 'other', NULL, 'two', 'not json', 0, '2026-01-02 00:00:00'), "
         "('t3', 'late', NULL, 'three', '[1]', 7, '2026-01-03 00:00:00')");
    auto tasks = board()["tasks"];
    ASSERT_EQ(tasks.size(), 3u);
    // Newest first, so t3 from 3 January leads and t1 from 1 January is last.
    EXPECT_EQ(tasks[0]["id"], "t3");
    EXPECT_EQ(tasks[0]["priority"], "P0");
    EXPECT_EQ(tasks[0]["description"], nullptr);
    EXPECT_EQ(tasks[1]["workflowId"], nullptr);
    EXPECT_EQ(tasks[2]["description"], "d");
    // The id in the detail is the number 5, not text, so it reads as null, while the description
    // beside it is still used.
    EXPECT_EQ(tasks[2]["workflowId"], nullptr);
    EXPECT_EQ(tasks[2]["nodeId"], "n");
    EXPECT_EQ(tasks[2]["priority"], "P1");
    EXPECT_EQ(tasks[2]["columnId"], "todo");
}

TEST_F(KanbanTest, MovesWriteTheirAuditRowOnlyForATask)
{
    exec("INSERT INTO tasks (id, board_id, title) VALUES ('t', 'b', 'x')");
    auto unknown = run(runtime, g::move_kanban_task(*engine, "nope", "done"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "任务 nope 不存在");
    EXPECT_EQ(audit_rows("kanban.move"), 0);
    // The target is not checked against the board: an empty column name is accepted, stored and
    // audited as sent.
    ASSERT_TRUE(run(runtime, g::move_kanban_task(*engine, "t", "")));
    EXPECT_EQ(text("SELECT status FROM tasks"), "");
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'kanban.move'"), R"({"target_column":"","task_id":"t"})");
}

} // namespace
} // namespace tarvex::testing

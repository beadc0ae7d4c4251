// The goal area's commands end to end through tarvex-invoke: goals, approval answers, review
// decisions, confirmations, inquiry drafts, cowork closings, ratings, the kanban board and the
// goal tools' capability source.

#include <gtest/gtest.h>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

// Each test works on a fresh data directory, so counts over whole tables start from nothing. A
// test sends its commands in batches, one program run per batch, and starts a new batch when it
// needs an id from the last one or wants to change the database in between.
class GoalsEndToEnd : public ::testing::Test {
protected:
    std::vector<json> answers(std::vector<json> const& commands)
    {
        auto run = invoke(dir.path() / "data", commands);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.answers.size(), commands.size()) << run.err;
        // Missing answers become null, so the indexing in the tests stays in range even after a
        // run that stopped early; the EXPECT above has already recorded the failure.
        run.answers.resize(commands.size());
        return run.answers;
    }
    std::filesystem::path database() const { return dir.path() / "data" / "tarvex.db"; }

    TempDir dir;
};

// The answer lines as tarvex-invoke wrote them: records of fixed key order are checked in the
// text, since a parsed value sorts its keys.
std::string answer_text(std::filesystem::path const& data_dir, std::vector<json> const& commands)
{
    // Goes to the process runner directly because invoke() hands back parsed answers. The whole
    // standard output is returned with no check of the exit code, so callers search it for the
    // text they want and print it on failure.
    ProcessOptions options;
    options.args = {"--data-dir", data_dir.string()};
    options.env = {{"TARVEX_DIAGNOSTIC_LOG_DIR", (data_dir / "logs").string()}, {"NO_COLOR", "1"}};
    for (auto const& command : commands)
        options.input += command.dump() + "\n";
    return run_process(tarvex_invoke_binary(), options).out;
}

// The criteria and steps can be given as braced lists: {"1", "2", "3"} becomes a JSON array of
// three strings.
json goal_input(std::string title, json criteria, json steps)
{
    return {{"input", {{"title", std::move(title)}, {"successCriteria", std::move(criteria)}, {"planSteps", std::move(steps)}}}};
}

// Goal A is created, then B, and the second batch moves both through their states. Refused
// commands stand between the accepted ones, so each accepted one also shows that the refusal
// before it changed nothing.
TEST_F(GoalsEndToEnd, GoalsThroughTheirLife)
{
    // The list right after the blank title shows that the refused goal wasn't stored. Creating B
    // while A is active cancels A, which the later list shows with B first. The last command has a
    // number for a title and is refused for its type.
    auto a = answers({
        command("goal_create", goal_input("  ", json::array(), json::array())),
        command("goal_list"),
        command("goal_create", goal_input("A", {"c"}, {"1"})),
        command("goal_create", goal_input("B", {"c"}, {"1", "2", "3"})),
        command("goal_get_active"),
        command("goal_list"),
        command("goal_create", {{"input", {{"title", 5}, {"successCriteria", {"c"}}, {"planSteps", {"1"}}}}}),
    });
    EXPECT_EQ(a[0], json({{"err", "非法输入: Goal 标题不能为空"}}));
    EXPECT_EQ(a[1], json({{"ok", json::array()}}));
    auto const goal_a = a[2]["ok"]["id"].get<std::string>();
    auto const goal_b = a[3]["ok"]["id"].get<std::string>();
    auto const& active = a[4]["ok"];
    EXPECT_EQ(active["id"], goal_b);
    EXPECT_EQ(active["status"], "active");
    EXPECT_EQ(active["currentStepIndex"], 0);
    EXPECT_EQ(active["createdAt"], active["updatedAt"]);
    // The answer's own text keeps the declared key order.
    auto const out = answer_text(dir.path() / "data", {command("goal_get_active")});
    // Cuts out the answer line, from its opening brace to the line break, as the output may hold
    // other text.
    auto const from = out.find("{\"ok\":");
    ASSERT_NE(from, std::string::npos) << out;
    auto const line = out.substr(from, out.find('\n', from) - from);
    auto const at = [&](char const* key) { return line.find(std::string("\"") + key + "\""); };
    EXPECT_LT(at("id"), at("title"));
    // Sorted keys would fail here: "description" comes before "title" in the alphabet, as
    // "currentStepIndex" does before "planSteps" and "completedAt" before "updatedAt".
    EXPECT_LT(at("title"), at("description"));
    EXPECT_LT(at("planSteps"), at("currentStepIndex"));
    EXPECT_LT(at("updatedAt"), at("completedAt"));
    EXPECT_EQ(a[5]["ok"][0]["id"], goal_b);
    EXPECT_EQ(a[5]["ok"][1]["status"], "cancelled");
    EXPECT_TRUE(a[6]["err"].is_string()) << a[6];

    // B has three steps, so index 3 is one too far and 2 is the last that is taken; 1.5 is refused
    // as no whole number. The block with a blank reason must leave B active for the next one to
    // succeed.
    auto b = answers({
        command("goal_update_progress", {{"id", goal_b}, {"currentStepIndex", 3}}),
        command("goal_update_progress", {{"id", goal_b}, {"currentStepIndex", 2}}),
        command("goal_update_progress", {{"id", goal_b}, {"currentStepIndex", 1.5}}),
        command("goal_block", {{"id", goal_b}, {"reason", "  "}}),
        command("goal_block", {{"id", goal_b}, {"reason", "key"}}),
        command("goal_resume", {{"id", goal_a}}),
        command("goal_resume", {{"id", goal_b}}),
        command("goal_complete", {{"id", goal_a}}),
        command("goal_cancel", {{"id", "missing"}}),
    });
    EXPECT_EQ(b[0], json({{"err", "非法输入: current_step_index 不能超过计划步骤范围"}}));
    EXPECT_EQ(b[1]["ok"]["currentStepIndex"], 2);
    // For arguments of the wrong type, the test asks for an error text but doesn't fix its
    // wording.
    EXPECT_TRUE(b[2]["err"].is_string()) << b[2];
    EXPECT_EQ(b[3], json({{"err", "非法输入: 卡点原因不能为空"}}));
    EXPECT_EQ(b[4]["ok"]["status"], "blocked");
    // A was cancelled, not blocked, so it can't be resumed.
    EXPECT_EQ(b[5], json({{"err", "非法输入: 只能恢复已卡住的 Goal"}}));
    EXPECT_EQ(b[6]["ok"]["status"], "active");
    // Resuming clears the reason for the block but keeps the progress: the index is still the 2
    // set before it.
    EXPECT_EQ(b[6]["ok"]["blockedReason"], nullptr);
    EXPECT_EQ(b[6]["ok"]["currentStepIndex"], 2);
    // Completing isn't held to active goals: A was cancelled when B was created and still becomes
    // completed.
    EXPECT_EQ(b[7]["ok"]["status"], "completed");
    EXPECT_EQ(b[8], json({{"err", "非法输入: Goal 不存在"}}));
}

// Nothing waits for an approval in this run, so each well-formed answer ends at the same "not
// found" error, whichever command brings it. A null reason and an empty one both get that far, so
// both are accepted as arguments.
TEST_F(GoalsEndToEnd, ApprovalAnswersWithoutAWaiter)
{
    auto a = answers({
        command("tool_approve", {{"sessionId", "k1"}}),
        command("tool_reject", {{"sessionId", "k1"}, {"reason", nullptr}}),
        command("chat_approve_tool", {{"sessionId", "k1"}, {"approved", false}, {"reason", ""}}),
        command("chat_approve_tool", {{"sessionId", "k1"}}),
    });
    EXPECT_EQ(a[0], json({{"err", "未找到 session k1 的待审批通道"}}));
    EXPECT_EQ(a[1], a[0]);
    EXPECT_EQ(a[2], a[0]);
    EXPECT_TRUE(a[3]["err"].is_string());
    EXPECT_NE(a[3], a[0]); // the missing argument is refused before the registry is asked
}

// A confirmation made by command and two script reviews put straight into their table are resolved
// through the commands for both kinds. The ids of the reviews are fixed here, while the
// confirmation's id comes from the first batch.
TEST_F(GoalsEndToEnd, ConfirmationsAndReviews)
{
    auto created = answers({command("confirmation_create",
                                     {{"input",
                                       {{"sourceType", " wf "},
                                        {"sourceId", "s"},
                                        {"kind", "k"},
                                        {"title", "t"},
                                        {"summary", ""},
                                        {"payloadJson", {{"b", 1}, {"a", 2}}}}}})});
    auto const& request = created[0]["ok"];
    ASSERT_TRUE(request.is_object()) << created[0];
    EXPECT_EQ(request["sourceType"], "wf");
    EXPECT_EQ(request["payloadJson"].dump(), R"({"a":2,"b":1})");
    EXPECT_EQ(request["status"], "pending");
    EXPECT_EQ(request["reason"], nullptr);
    EXPECT_EQ(request["resolvedAt"], nullptr);
    auto const id = request["id"].get<std::string>();
    // No status is given, so the rows take the table's default, which must be pending for the
    // approval of R1 to work.
    execute_sql(database(), "INSERT INTO script_review_queue (id, audit_id, node_id, output_data) VALUES "
                            "('R1', 'a', 'n', '{}'), ('R2', 'a', 'n', '{}')");
    // The repeated commands show that a decision can be made once, and "Approved" that the
    // decision's case matters. The rejection lists the unknown x before R2, so the error at x
    // comes with R2 still to be handled.
    auto a = answers({
        command("confirmation_list_pending"),
        command("confirmation_resolve", {{"id", id}, {"decision", "approved"}}),
        command("confirmation_resolve", {{"id", id}, {"decision", "approved"}}),
        command("confirmation_resolve", {{"id", id}, {"decision", "Approved"}}),
        command("review_approve", {{"ids", {"R1"}}}),
        command("review_approve", {{"ids", {"R1"}}}),
        command("review_reject", {{"ids", {"x", "R2"}}, {"reason", "no"}}),
        command("confirmation_resolve", {{"id", "script:R2"}, {"decision", "cancelled"}}),
        command("confirmation_list_pending"),
    });
    // One entry, though R1 and R2 are pending too: script reviews aren't in this list.
    EXPECT_EQ(a[0]["ok"].size(), 1u);
    EXPECT_EQ(a[1]["ok"]["status"], "approved");
    EXPECT_EQ(a[2], json({{"err", "确认请求已处理，不能重复处理"}}));
    EXPECT_TRUE(a[3]["err"].is_string());
    EXPECT_EQ(a[4], json({{"ok", nullptr}}));
    EXPECT_EQ(a[5], json({{"err", "审核项不存在或已处理: R1"}}));
    EXPECT_EQ(a[6], json({{"err", "审核项不存在或已处理: x"}}));
    // The "script:" prefix leads to the review queue, and the answer has the shape of a
    // confirmation with its own kind.
    EXPECT_EQ(a[7]["ok"]["kind"], "workflow_review");
    EXPECT_EQ(a[7]["ok"]["status"], "cancelled");
    EXPECT_EQ(a[8], json({{"ok", json::array()}}));
    auto const db = database();
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM audit_log WHERE action = 'confirmation.created'"), 1);
    // One row for three attempts on the confirmation and one on R2: neither the refusals nor the
    // cancelled script review are recorded under this action.
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM audit_log WHERE action = 'confirmation.resolved'"), 1);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM audit_log WHERE action = 'review.approve' AND detail = "
                             "'{\"count\":1,\"ids\":[\"R1\"]}'"),
              1);
    // R2 is still pending in its table after both commands that named it: the failed rejection
    // took nothing from its list, and the cancellation was answered without a change to the row.
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM script_review_queue WHERE id = 'R2' AND status = 'pending'"), 1);
}

// One stored goal or confirmation whose JSON text is damaged costs its own row: the lists answer
// the others, the active goal is none when it is the damaged one, and no parser's text is answered.
TEST_F(GoalsEndToEnd, ADamagedRowIsLeftOutOfItsListAlone)
{
    // The order matters: the goal created second is the active one, so the damage below hits the
    // active goal, and the kept one is already cancelled.
    auto made = answers({
        command("goal_create", goal_input("kept", {"c"}, {"1"})),
        command("goal_create", goal_input("damaged", {"c"}, {"1"})),
        command("confirmation_create", {{"input", {{"sourceType", "s"}, {"sourceId", "1"}, {"kind", "k"}, {"title", "kept"},
                                                   {"summary", ""}, {"payloadJson", json::object()}}}}),
        command("confirmation_create", {{"input", {{"sourceType", "s"}, {"sourceId", "2"}, {"kind", "k"}, {"title", "damaged"},
                                                   {"summary", ""}, {"payloadJson", json::object()}}}}),
    });
    auto const kept_goal = made[0]["ok"]["id"].get<std::string>();
    auto const damaged_goal = made[1]["ok"]["id"].get<std::string>();
    auto const kept_request = made[2]["ok"]["id"].get<std::string>();
    auto const damaged_request = made[3]["ok"]["id"].get<std::string>();
    // Both texts are cut off in the middle, an array without its end and an object without a
    // value, so any read that parses them fails.
    execute_sql(database(), "UPDATE agent_goals SET plan_steps = '[\"1\"' WHERE id = '" + damaged_goal + "'");
    execute_sql(database(), "UPDATE confirmation_requests SET payload_json = '{\"a\":' WHERE id = '" + damaged_request + "'");
    auto a = answers({
        command("goal_list"),
        command("goal_get_active"),
        command("confirmation_list_pending"),
        command("goal_complete", {{"id", damaged_goal}}),
        command("confirmation_resolve", {{"id", damaged_request}, {"decision", "approved"}}),
    });
    ASSERT_EQ(a[0]["ok"].size(), 1u) << a[0];
    EXPECT_EQ(a[0]["ok"][0]["id"], kept_goal);
    // Null, not an error, and not the kept goal in its place.
    EXPECT_EQ(a[1], json({{"ok", nullptr}}));
    ASSERT_EQ(a[2]["ok"].size(), 1u) << a[2];
    EXPECT_EQ(a[2]["ok"][0]["id"], kept_request);
    // A read of the damaged row itself names the damage in the program's words.
    EXPECT_EQ(a[3], json({{"err", "业务校验失败: Goal 计划步骤 JSON 已损坏"}}));
    EXPECT_EQ(a[4], json({{"err", "确认请求的 payload JSON 已损坏"}}));
    // "parse error" is the wording of the JSON library's own exceptions, which must not reach an
    // answer.
    for (auto const& answer : a)
        EXPECT_EQ(answer.dump().find("parse error"), std::string::npos) << answer;
}

// A draft is kept under its session and an execution id, and the execution id is taken from the
// request's payload. The padded session id is stored trimmed, and the draft is then looked up by
// the trimmed one.
TEST_F(GoalsEndToEnd, InquiryDrafts)
{
    auto a = answers({
        command("inquiry_draft_save",
                {{"input", {{"sessionId", " s1 "}, {"request", {{"payload", {{"executionId", "e1"}}}}}, {"answers", json::object()}}}}),
        command("inquiry_draft_get", {{"sessionId", "s1"}}),
        command("inquiry_draft_get", {{"sessionId", "s1"}, {"executionId", "e1"}}),
        command("inquiry_draft_save", {{"input", {{"sessionId", "s1"}, {"request", json::object()}, {"answers", json::array()}}}}),
        command("inquiry_draft_save", {{"input", {{"sessionId", "s1"}, {"request", json::object()}, {"collapsed", nullptr}}}}),
        command("inquiry_draft_delete", {{"sessionId", "s1"}}),
        command("inquiry_draft_get", {{"sessionId", "s1"}, {"executionId", "e1"}}),
    });
    auto const& draft = a[0]["ok"];
    EXPECT_EQ(draft["sessionId"], "s1");
    EXPECT_EQ(draft["executionId"], "e1");
    // Neither field was sent: the index starts at 0 and the draft counts as collapsed.
    EXPECT_EQ(draft["currentIndex"], 0);
    EXPECT_EQ(draft["collapsed"], true);
    // Without an execution id the draft of e1 isn't found; the lookup doesn't fall back to
    // whatever the session has.
    EXPECT_EQ(a[1], json({{"ok", nullptr}}));
    EXPECT_EQ(a[2]["ok"], draft);
    EXPECT_EQ(a[3], json({{"err", "询问答案必须是 JSON Object"}}));
    EXPECT_TRUE(a[4]["err"].is_string());
    // The null for "collapsed" is refused with another error than the array given as answers:
    // leaving the field out is allowed, sending null isn't.
    EXPECT_NE(a[4], a[3]);
    EXPECT_EQ(a[5], json({{"ok", nullptr}}));
    // The deletion named the session alone and still removed the draft stored under e1.
    EXPECT_EQ(a[6], json({{"ok", nullptr}}));
}

// Three closings are refused, for an unknown session, an unknown node and a misspelt outcome,
// before one succeeds. The counts at the end therefore also show that the refused ones left no
// archive and no audit row.
TEST_F(GoalsEndToEnd, CoworkClosings)
{
    auto created = answers({command("chat_create_session", {{"title", "t"}})});
    ASSERT_TRUE(created[0]["ok"].is_string()) << created[0];
    auto const session = created[0]["ok"].get<std::string>();
    auto a = answers({
        command("finalize_ephemeral_session", {{"sessionId", "nope"}, {"outcome", "archived"}, {"selectedNodeIds", json::array()}}),
        command("finalize_ephemeral_session", {{"sessionId", session}, {"outcome", "archived"}, {"selectedNodeIds", {"ghost"}}}),
        command("finalize_ephemeral_session", {{"sessionId", session}, {"outcome", "Archived"}, {"selectedNodeIds", json::array()}}),
        command("mark_session_ephemeral", {{"sessionId", session}, {"isEphemeral", true}}),
        command("finalize_ephemeral_session", {{"sessionId", session}, {"outcome", "archived"}, {"selectedNodeIds", json::array()}}),
    });
    EXPECT_EQ(a[0], json({{"err", "会话 nope 不存在"}}));
    EXPECT_EQ(a[1], json({{"err", "节点 ghost 不存在"}}));
    EXPECT_TRUE(a[2]["err"].is_string());
    EXPECT_EQ(a[3], json({{"ok", nullptr}}));
    EXPECT_EQ(a[4], json({{"ok", nullptr}}));
    auto const db = database();
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM archives"), 1);
    // The title takes the first 8 characters of the session id, and the hash column holds the word
    // "pending" in place of a hash.
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM archives WHERE file_sha256 = 'pending' AND title = 'Ephemeral session " +
                                 session.substr(0, 8) + "'"),
              1);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM audit_log WHERE action = 'ephemeral_session_outcome'"), 1);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM chat_sessions WHERE is_ephemeral = 1 AND ephemeral_outcome = 'archived'"), 1);
}

// Checks the commands that need no earlier data. Nothing is stored beforehand, so the ratings and
// the move name a message and a task that don't exist.
TEST_F(GoalsEndToEnd, RatingsKanbanAndTheGoalToolsSource)
{
    auto run = invoke(dir.path() / "data", {
        command("chat_set_message_feedback", {{"messageId", "m"}, {"rating", "UP"}}),
        command("chat_set_message_feedback", {{"messageId", "m"}, {"rating", "up"}}),
        command("chat_set_message_feedback", {{"rating", "up"}}),
        command("kanban_get_columns"),
        command("kanban_move_task", {{"taskId", "t"}, {"targetColumn", "done"}}),
        command("capability_node_get", {{"capabilityId", "goal_block"}}),
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 6u) << run.err;
    auto const& a = run.answers;
    // The list holds pointers so that the loop reads the answers in place. "UP" and "up" fail
    // alike with a structured fault, while the call without a message id gets a plain error text.
    for (auto const* failed : {&a[0], &a[1]}) {
        auto const& fault = (*failed)["err"];
        ASSERT_TRUE(fault.is_object()) << *failed;
        EXPECT_EQ(fault["schemaVersion"], 1);
        EXPECT_EQ(fault["code"], "TVX-STORAGE-4103");
        // The id differs from one failure to the next, so its length is checked and not its value.
        EXPECT_EQ(fault["incidentId"].get<std::string>().size(), 36u);
        EXPECT_FALSE(fault.contains("retryAfterSeconds"));
    }
    EXPECT_TRUE(a[2]["err"].is_string());
    // The board's own text, in its declared key order.
    auto const out = answer_text(dir.path() / "data", {command("kanban_get_columns")});
    // The two raw strings join into one line that must appear exactly. Parsed and written again,
    // the keys would be sorted, with "accent" ahead of "id". The empty task list is also why the
    // move of task t is refused.
    EXPECT_NE(out.find(
              R"({"ok":{"columns":[{"id":"todo","title":"待处理","accent":"warn"},{"id":"doing","title":"进行中","accent":"info"},)"
              R"({"id":"review","title":"待审核","accent":"accent"},{"id":"done","title":"已完成","accent":"success"}],"tasks":[]}})"),
              std::string::npos)
        << out;
    EXPECT_EQ(a[4], json({{"err", "任务 t 不存在"}}));
    ASSERT_TRUE(a[5]["ok"].is_object()) << a[5];
    EXPECT_EQ(a[5]["ok"]["source"], json({{"category", "builtin"}, {"providerId", "tarvex.goal"}}));
    // The refused ratings and the refused move must leave no trace in the audit log.
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM audit_log WHERE action IN ('kanban.move', "
                                     "'chat.message_feedback')"),
              0);
}

} // namespace
} // namespace tarvex::testing

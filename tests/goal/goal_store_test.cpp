// The goal store and its state machine against a real database: creation's checks and their
// order, the list's order, rows that do not decode, progress and every status change.

#include <future>
#include <thread>

#include "goal/goal_fixture.hpp"
#include "goal/goal_store.hpp"
#include "support/capture_log.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
namespace g = goal;

class GoalStoreTest : public GoalDatabaseTest {
protected:
    g::AgentGoal create(std::string title, std::vector<std::string> steps = {"1", "2", "3"})
    {
        auto created = run(runtime, g::create_goal(*engine, {std::move(title), std::nullopt, {"c"}, std::move(steps)}));
        EXPECT_TRUE(created) << format_app_error(created.error());
        return created ? *created : g::AgentGoal{};
    }
    std::string status_of(std::string const& id)
    {
        return text("SELECT status FROM agent_goals WHERE id = ?", {id}).value_or("(none)");
    }
    std::string failure(Result<g::AgentGoal> const& result)
    {
        return result ? std::string("(success)") : format_app_error(result.error());
    }
};

TEST_F(GoalStoreTest, CreationChecksRunInOrderAndNormaliseTheTexts)
{
    struct Case {
        g::GoalCreateInput input;
        std::string expected; // the refusal, empty for success
    };
    Case const cases[] = {
        // The title is checked before the lists, even when both are empty.
        {{" \n\u3000", std::nullopt, {}, {}}, "非法输入: Goal 标题不能为空"},
        {{"t", std::nullopt, {" ", "\t"}, {"1"}}, "非法输入: Goal 必须包含验收标准和计划步骤"},
        {{"t", std::nullopt, {"c"}, {""}}, "非法输入: Goal 必须包含验收标准和计划步骤"},
        {{"  t  ", std::string("   "), {"", " c ", " "}, {"a", " a "}}, ""},
    };
    for (auto const& c : cases) {
        auto created = run(runtime, g::create_goal(*engine, c.input));
        if (!c.expected.empty()) {
            EXPECT_EQ(failure(created), c.expected);
            continue;
        }
        ASSERT_TRUE(created) << format_app_error(created.error());
        EXPECT_EQ(created->title, "t");
        EXPECT_EQ(created->description, std::nullopt);
        EXPECT_EQ(created->success_criteria, std::vector<std::string>{"c"});
        EXPECT_EQ(created->plan_steps, (std::vector<std::string>{"a", "a"}));
        EXPECT_EQ(created->status, g::GoalStatus::Active);
        EXPECT_EQ(created->created_at, created->updated_at);
        EXPECT_EQ(created->id.size(), 36u);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_goals"), 1);
    EXPECT_EQ(text("SELECT success_criteria FROM agent_goals"), R"(["c"])");
}

TEST_F(GoalStoreTest, JsonFormKeepsTheDeclaredKeyOrder)
{
    auto goal = create("A");
    auto value = g::to_ordered_json(goal);
    std::vector<std::string> keys;
    for (auto const& item : value.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "description", "status", "successCriteria", "planSteps",
                                              "currentStepIndex", "blockedReason", "createdAt", "updatedAt",
                                              "completedAt"}));
    EXPECT_EQ(value["blockedReason"], nullptr);
    EXPECT_EQ(g::to_json(goal), json(value));
}

TEST_F(GoalStoreTest, CreationCancelsOnlyTheActiveGoalAndTheListIsNewestFirstWithinASecond)
{
    auto blocked = create("blocked");
    ASSERT_TRUE(run(runtime, g::block_goal(*engine, blocked.id, "why")));
    auto first = create("first");
    auto second = create("second");
    EXPECT_EQ(status_of(blocked.id), "blocked");
    EXPECT_EQ(status_of(first.id), "cancelled");
    // The same second for all: the later insert comes first.
    exec("UPDATE agent_goals SET updated_at = '2026-01-01T00:00:00.500Z'");
    exec("UPDATE agent_goals SET updated_at = '2026-01-01T00:00:00.100Z' WHERE id = ?", {second.id});
    auto listed = run(runtime, g::list_goals(*engine));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].id, second.id);
    EXPECT_EQ((*listed)[1].id, first.id);
    EXPECT_EQ((*listed)[2].id, blocked.id);
}

// A goal whose stored lists do not read costs its own place: the list and the active goal leave
// it out, a read of it by id names the damage in the program's words, and the parser's words go
// only to the log.
TEST_F(GoalStoreTest, AGoalThatDoesNotDecodeIsLeftOutAlone)
{
    struct Case {
        std::string column;
        std::string stored;
        std::string label;
    };
    Case const cases[] = {
        {"plan_steps", R"({"a":1})", "Goal 计划步骤 JSON 已损坏"},
        {"plan_steps", R"(["x"] trailing)", "Goal 计划步骤 JSON 已损坏"},
        {"plan_steps", "[1]", "Goal 计划步骤 JSON 已损坏"},
        {"success_criteria", "x", "Goal 验收标准 JSON 已损坏"},
        {"success_criteria", "", "Goal 验收标准 JSON 已损坏"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.column + " = " + c.stored);
        exec("DELETE FROM agent_goals");
        auto old = create("old");
        auto current = create("current");
        for (auto const* damaged : {&old, &current}) {
            CaptureLog log;
            exec("UPDATE agent_goals SET " + c.column + " = ? WHERE id = ?", {c.stored, damaged->id});
            auto listed = run(runtime, g::list_goals(*engine));
            ASSERT_TRUE(listed) << format_app_error(listed.error());
            auto const& kept = damaged == &old ? current : old;
            ASSERT_EQ(listed->size(), damaged == &old ? 1u : 0u);
            if (damaged == &old) {
                EXPECT_EQ(listed->front().id, kept.id);
            }
            auto active = run(runtime, g::get_active_goal(*engine));
            ASSERT_TRUE(active) << format_app_error(active.error());
            EXPECT_EQ(active->has_value(), damaged == &old);
            EXPECT_EQ(failure(run(runtime, g::get_goal(*engine, damaged->id))), "业务校验失败: " + c.label);
            auto const left_out = log.with_target("tarvex::goal");
            ASSERT_FALSE(left_out.empty());
            EXPECT_EQ(left_out.front().message, c.label);
            EXPECT_EQ(left_out.front().fields.at("goal_id"), damaged->id);
        }
    }
}

TEST_F(GoalStoreTest, ProgressChecksAndBounds)
{
    auto goal = create("g");
    struct Case {
        std::string id;
        std::int64_t index;
        std::string expected; // empty: success
    };
    Case const cases[] = {
        {"no-such-goal", -1, "非法输入: current_step_index 不能小于 0"},
        {"no-such-goal", 0, "非法输入: Goal 不存在"},
        {goal.id, 3, "非法输入: current_step_index 不能超过计划步骤范围"},
        {goal.id, 2, ""},
        {goal.id, 2, ""}, // the same index again
        {goal.id, 0, ""}, // backwards
    };
    for (auto const& c : cases) {
        auto updated = run(runtime, g::update_goal_progress(*engine, c.id, c.index));
        if (c.expected.empty()) {
            ASSERT_TRUE(updated) << format_app_error(updated.error());
            EXPECT_EQ(updated->current_step_index, c.index);
        } else {
            EXPECT_EQ(failure(updated), c.expected) << c.index;
        }
    }
    ASSERT_TRUE(run(runtime, g::block_goal(*engine, goal.id, "x")));
    EXPECT_EQ(failure(run(runtime, g::update_goal_progress(*engine, goal.id, 1))),
              "非法输入: 只能更新进行中 Goal 的进度");
}

TEST_F(GoalStoreTest, EveryTransition)
{
    auto goal = create("g");
    using Op = std::function<Result<g::AgentGoal>()>;
    auto complete = [&] { return run(runtime, g::complete_goal(*engine, goal.id)); };
    auto cancel = [&] { return run(runtime, g::cancel_goal(*engine, goal.id)); };
    auto block = [&] { return run(runtime, g::block_goal(*engine, goal.id, "  need key \n")); };
    auto resume = [&] { return run(runtime, g::resume_goal(*engine, goal.id)); };
    struct Step {
        char const* name;
        Op op;
        std::string failure; // empty: success
        char const* status;
        bool completed_at;
        bool reason;
    };
    Step const steps[] = {
        {"resume active", resume, "非法输入: 只能恢复已卡住的 Goal", "active", false, false},
        {"complete active", complete, "", "completed", true, false},
        {"complete completed", complete, "", "completed", true, false},
        {"resume completed", resume, "非法输入: 只能恢复已卡住的 Goal", "completed", true, false},
        {"block completed", block, "", "blocked", false, true},
        {"block blocked", block, "", "blocked", false, true},
        {"resume blocked", resume, "", "active", false, false},
        {"cancel active", cancel, "", "cancelled", false, false},
        {"resume cancelled", resume, "非法输入: 只能恢复已卡住的 Goal", "cancelled", false, false},
        {"complete cancelled", complete, "", "completed", true, false},
        {"cancel completed", cancel, "", "cancelled", false, false},
        {"block cancelled", block, "", "blocked", false, true},
    };
    for (auto const& step : steps) {
        auto outcome = step.op();
        EXPECT_EQ(outcome ? std::string() : format_app_error(outcome.error()), step.failure) << step.name;
        auto read = run(runtime, g::get_goal(*engine, goal.id));
        ASSERT_TRUE(read);
        EXPECT_EQ(g::goal_status_word(read->status), step.status) << step.name;
        EXPECT_EQ(read->completed_at.has_value(), step.completed_at) << step.name;
        EXPECT_EQ(read->blocked_reason, step.reason ? std::optional<std::string>("need key") : std::nullopt) << step.name;
    }
    for (auto op : {&g::cancel_goal, &g::complete_goal}) {
        EXPECT_EQ(failure(run(runtime, op(*engine, "missing"))), "非法输入: Goal 不存在");
    }
    EXPECT_EQ(failure(run(runtime, g::block_goal(*engine, "missing", " \n "))), "非法输入: 卡点原因不能为空");
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_goals"), 1);
}

TEST_F(GoalStoreTest, ResumeCancelsTheOtherActiveGoalAndKeepsProgress)
{
    auto b = create("B");
    ASSERT_TRUE(run(runtime, g::update_goal_progress(*engine, b.id, 2)));
    ASSERT_TRUE(run(runtime, g::block_goal(*engine, b.id, "r")));
    auto a = create("A");
    auto resumed = run(runtime, g::resume_goal(*engine, b.id));
    ASSERT_TRUE(resumed) << format_app_error(resumed.error());
    EXPECT_EQ(resumed->status, g::GoalStatus::Active);
    EXPECT_EQ(resumed->current_step_index, 2);
    EXPECT_EQ(resumed->blocked_reason, std::nullopt);
    EXPECT_EQ(status_of(a.id), "cancelled");
}

// The goal stops being blocked after the resume read it: the activation finds nothing to change,
// and the transaction, the other goal's cancel included, rolls back.
TEST_F(GoalStoreTest, ResumeOfAGoalThatChangedAfterTheReadIsRefusedAndCancelsNothing)
{
    auto b = create("B");
    ASSERT_TRUE(run(runtime, g::block_goal(*engine, b.id, "r")));
    auto a = create("A");
    std::promise<void> release;
    auto released = release.get_future().share();
    auto entered = std::make_shared<std::promise<void>>();
    auto holding = entered->get_future();
    // Holds the write actor, then cancels B: the resume's read has seen B blocked by then.
    std::function<Result<bool>(storage::Connection&)> hold = [released, entered, id = b.id](storage::Connection& connection) -> Result<bool> {
        entered->set_value();
        released.wait();
        std::vector<json> params{id};
        TRY(connection.execute("UPDATE agent_goals SET status = 'cancelled' WHERE id = ?", params));
        return true;
    };
    // The spawned job is a member coroutine: its handle must outlive it.
    auto writer = engine->writer();
    auto held = boost::asio::co_spawn(runtime.io(), writer.run_job<bool>(storage::JobTransaction::Immediate, std::move(hold)),
                                      boost::asio::use_future);
    // The resume's write must queue behind the held job, not reach the actor first.
    holding.wait();
    auto resumed = boost::asio::co_spawn(runtime.io(), g::resume_goal(*engine, b.id), boost::asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release.set_value();
    ASSERT_TRUE(held.get());
    auto outcome = resumed.get();
    EXPECT_EQ(failure(outcome), "非法输入: 只能恢复已卡住的 Goal");
    EXPECT_EQ(status_of(a.id), "active");
    EXPECT_EQ(status_of(b.id), "cancelled");
}

} // namespace
} // namespace tarvex::testing

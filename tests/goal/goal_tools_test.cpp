// The agent's goal tools: which goal a call acts on, the index and reason checks, and that a
// named goal must be the active one for closing calls.

#include "goal/goal_fixture.hpp"
#include "goal/goal_store.hpp"
#include "goal/goal_tools.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
namespace g = goal;

class GoalToolsTest : public GoalDatabaseTest {
protected:
    std::string create(std::string title)
    {
        auto created = run(runtime, g::create_goal(*engine, {std::move(title), std::nullopt, {"c"}, {"1", "2", "3"}}));
        EXPECT_TRUE(created);
        return created ? created->id : std::string();
    }
    // The tool's result, or the display text of its failure.
    json call(tools::RegisteredTool const& tool, json arguments)
    {
        auto answered = run(runtime, (*tool.handler)(std::move(arguments), std::nullopt));
        if (!answered)
            return format_app_error(answered.error());
        return *answered;
    }
    std::shared_ptr<storage::StorageEngine const> storage() const { return engine; }
};

TEST_F(GoalToolsTest, DefinitionsAreBuiltinsOfTheGoalProviderWithoutApproval)
{
    for (auto const& tool : {g::goal_update_progress_tool_definition(storage()), g::goal_complete_tool_definition(storage()),
                             g::goal_block_tool_definition(storage())}) {
        EXPECT_EQ(tools::tool_source_key(*tool.source), "tarvex.goal");
        EXPECT_FALSE(tool.requires_approval);
        EXPECT_EQ(tool.input_schema["additionalProperties"], false);
    }
    EXPECT_EQ(g::goal_update_progress_tool_definition(storage()).input_schema["required"], json::array({"current_step_index"}));
    EXPECT_EQ(g::goal_complete_tool_definition(storage()).input_schema["required"], json::array());
}

TEST_F(GoalToolsTest, GoalIdResolution)
{
    auto other = create("other");
    auto active = create("active");
    auto progress = g::goal_update_progress_tool_definition(storage());
    struct Case {
        json arguments;
        std::string expected; // the goal acted on, or the failure text
    };
    Case const cases[] = {
        {{{"current_step_index", 1}}, active},
        {{{"goal_id", " \t"}, {"current_step_index", 1}}, active},
        {{{"goal_id", 42}, {"current_step_index", 1}}, active},
        {{{"goal_id", " " + active + " "}, {"current_step_index", 1}, {"extra", true}}, active},
        // A named goal that is not active is refused by the store.
        {{{"goal_id", other}, {"current_step_index", 1}}, "非法输入: 只能更新进行中 Goal 的进度"},
        {{{"goal_id", "missing"}, {"current_step_index", 1}}, "非法输入: Goal 不存在"},
        {{{"current_step_index", 2.0}}, "非法输入: current_step_index 必须是整数"},
        {{{"current_step_index", "2"}}, "非法输入: current_step_index 必须是整数"},
        {{{"current_step_index", 9223372036854775808u}}, "非法输入: current_step_index 必须是整数"},
        {json::object(), "非法输入: current_step_index 必须是整数"},
        {{{"current_step_index", -1}}, "非法输入: current_step_index 不能小于 0"},
        {{{"current_step_index", 3}}, "非法输入: current_step_index 不能超过计划步骤范围"},
    };
    for (auto const& c : cases) {
        auto answer = call(progress, c.arguments);
        if (answer.is_object())
            EXPECT_EQ(answer["id"], c.expected) << c.arguments;
        else
            EXPECT_EQ(answer, c.expected) << c.arguments;
    }
}

TEST_F(GoalToolsTest, ClosingCallsActOnlyOnTheActiveGoal)
{
    auto other = create("other");
    auto active = create("active");
    auto complete = g::goal_complete_tool_definition(storage());
    auto block = g::goal_block_tool_definition(storage());
    // Another goal, named or missing, is refused before anything is written.
    for (auto const& id : {json(other), json("missing")}) {
        EXPECT_EQ(call(complete, {{"goal_id", id}}), "非法输入: 只能操作当前进行中的 Goal");
        EXPECT_EQ(call(block, {{"goal_id", id}, {"reason", "r"}}), "非法输入: 只能操作当前进行中的 Goal");
    }
    EXPECT_EQ(text("SELECT status FROM agent_goals WHERE id = ?", {other}), "cancelled");
    EXPECT_EQ(call(block, {{"reason", " \n"}}), "非法输入: reason 不能为空");
    EXPECT_EQ(call(block, {{"reason", 5}}), "非法输入: reason 不能为空");
    auto blocked = call(block, {{"goal_id", active}, {"reason", "  need key  "}});
    ASSERT_TRUE(blocked.is_object()) << blocked;
    EXPECT_EQ(blocked["status"], "blocked");
    EXPECT_EQ(blocked["blockedReason"], "need key");
    // No goal is active now: every tool without goal_id says so first.
    EXPECT_EQ(call(complete, json::object()), "非法输入: 当前没有进行中的 Goal");
    EXPECT_EQ(call(block, json::object()), "非法输入: 当前没有进行中的 Goal");
    EXPECT_EQ(call(g::goal_update_progress_tool_definition(storage()), {{"current_step_index", "x"}}),
              "非法输入: 当前没有进行中的 Goal");
    auto resumed = run(runtime, g::resume_goal(*engine, active));
    ASSERT_TRUE(resumed);
    auto completed = call(complete, {{"goal_id", active}});
    ASSERT_TRUE(completed.is_object()) << completed;
    EXPECT_EQ(completed["status"], "completed");
    EXPECT_TRUE(completed["completedAt"].is_string());
}

} // namespace
} // namespace tarvex::testing

// The goal tools' start-up phase: the three tools join the registry and the phase says so, or a
// failed registration is a warning and start-up goes on.

#include <algorithm>

#include "goal/goal_fixture.hpp"
#include "goal/module.hpp"
#include "platform/shell/app_handle.hpp"
#include "support/capture_log.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::testing {
namespace {

class GoalStartupPhaseTest : public GoalDatabaseTest {
protected:
    // Runs the module's phase "goal_tools" with the registry managed, if any; gives the events
    // of the start-up target that it logged.
    std::vector<CapturedEvent> run_phase(std::shared_ptr<tools::ToolRegistry> registry)
    {
        shell::AppServices services;
        services.runtime = &runtime;
        dispatch::StartupContext context;
        context.app = std::make_shared<shell::AppHandle>(std::move(services));
        context.storage = engine;
        if (registry) {
            EXPECT_TRUE(context.app->state().manage(std::move(registry)));
        }
        auto const phases = goal::module().phases;
        auto phase = std::find_if(phases.begin(), phases.end(), [](auto const& p) { return p.name == "goal_tools"; });
        EXPECT_NE(phase, phases.end());
        CaptureLog log;
        auto ran = run(runtime, phase->run(context));
        EXPECT_TRUE(ran) << "a failed registration does not stop start-up";
        return log.with_target("tarvex");
    }
};

TEST_F(GoalStartupPhaseTest, RegisteredToolsAreAnnounced)
{
    auto registry = std::make_shared<tools::ToolRegistry>();
    auto events = run_phase(registry);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(events[0].message, "Goal 工具已注册（goal_update_progress + goal_complete + goal_block）");
    EXPECT_TRUE(events[0].fields.empty());
    auto const listed = registry->list_visible_tools();
    for (auto name : {"goal_update_progress", "goal_complete", "goal_block"})
        EXPECT_TRUE(listed.contains(name)) << name;
}

TEST_F(GoalStartupPhaseTest, AFailedRegistrationIsAWarningWithItsOperation)
{
    // No registry at all, and one whose capability snapshots cannot be written.
    auto unwritable = std::make_shared<tools::ToolRegistry>();
    ASSERT_TRUE(run(runtime, unwritable->restore_capability_snapshots(engine)));
    for (auto registry : {std::shared_ptr<tools::ToolRegistry>(), unwritable}) {
        SCOPED_TRACE(registry ? "unwritable snapshots" : "no registry");
        if (registry) {
            engine->close();
        }
        auto events = run_phase(registry);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, log::Level::Warn);
        EXPECT_EQ(events[0].message, "Goal 工具注册失败——/goal 仍可创建目标，但 agent 无法自动更新状态");
        std::map<std::string, std::string> const fields{{"operation", "desktop.startup.goal_tools"},
                                                        {"source_kind", "toolRegistration"}};
        EXPECT_EQ(events[0].fields, fields);
    }
}

} // namespace
} // namespace tarvex::testing

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "app/modules.hpp"
#include "app/startup/setup_sequence.hpp"
#include "core/async.hpp"

namespace tarvex::app {
namespace {

dispatch::Outcome no_answer(dispatch::CommandContext&) { return nullptr; }

TEST(CommandTableTest, EveryAreaTogetherBuildsOneTableAndATakenNameIsRefused)
{
    auto modules = area_modules();
    auto table = build_command_table(modules);
    ASSERT_TRUE(table) << format_app_error(table.error());
    for (auto name : {"get_app_info", "save_settings", "auth_login", "chat_rename_session", "chat_sync_snapshot"})
        EXPECT_NE(table->find(name), nullptr) << name;

    // A new area that reuses a name another area already has.
    static constexpr dispatch::CommandEntry clashing[] = {{"chat_rename_session", &no_answer}};
    std::vector<dispatch::AreaModule> with_clash(modules.begin(), modules.end());
    with_clash.push_back({"newcomer", clashing, {}});
    auto refused = build_command_table(with_clash);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("chat_rename_session"), std::string::npos);
}

// The program's areas and the start-up table agree: every phase has its row, and every row of
// an area built here is run, once, in the table's order.
TEST(StartupPhasesTest, EveryPhaseRunsAtItsRowAndEveryRowOfTheProgramsAreasRuns)
{
    auto modules = area_modules();
    auto schedule = schedule_startup_phases(modules);
    ASSERT_TRUE(schedule) << schedule.error().phase << " (" << schedule.error().area << "): " << schedule.error().reason;

    std::set<std::string_view> areas;
    for (auto const& module : modules)
        areas.insert(module.name);
    std::vector<std::string_view> expected;
    for (auto const& slot : dispatch::startup_slots) {
        // A misspelt area would let its rows go unrun without a word.
        if (slot.area != "test_area") {
            EXPECT_TRUE(areas.contains(slot.area)) << slot.name << ": " << slot.area;
        }
        if (areas.contains(slot.area))
            expected.push_back(slot.name);
    }
    std::vector<std::string_view> scheduled;
    for (auto const& phase : *schedule)
        scheduled.push_back(phase.slot->name);
    EXPECT_EQ(scheduled, expected);
}

asio::awaitable<Result<void>> no_phase(dispatch::StartupContext&) { co_return Result<void>{}; }

TEST(StartupPhasesTest, APhaseOutOfTheTableStopsStartUp)
{
    static constexpr dispatch::StartupPhase unknown[] = {{"unheard_of", &no_phase}};
    static constexpr dispatch::StartupPhase others_row[] = {{"storage_init", &no_phase}};
    static constexpr dispatch::StartupPhase without_catalogue[] = {
        {"list_nodes_tool", &no_phase}, {"builtin_tools", &no_phase}, {"capability_snapshots", &no_phase}};
    static constexpr dispatch::StartupPhase twice[] = {
        {"capability_catalog", &no_phase}, {"capability_catalog", &no_phase}, {"list_nodes_tool", &no_phase},
        {"builtin_tools", &no_phase}, {"capability_snapshots", &no_phase}};

    struct Case {
        std::string_view area;
        std::span<dispatch::StartupPhase const> phases;
        std::string_view phase;
        std::string_view reason;
    };
    Case const cases[] = {
        {"newcomer", unknown, "unheard_of", "not in the start-up table"},
        {"newcomer", others_row, "storage_init", "another area's row"},
        {"tools", twice, "capability_catalog", "registered twice"},
        {"tools", without_catalogue, "capability_catalog", "not registered by its area"},
    };
    for (auto const& c : cases) {
        std::vector<dispatch::AreaModule> modules(area_modules().begin(), area_modules().end());
        auto module = std::ranges::find(modules, c.area, &dispatch::AreaModule::name);
        if (module == modules.end())
            module = modules.insert(modules.end(), dispatch::AreaModule{c.area, {}, {}});
        module->phases = c.phases;
        auto refused = schedule_startup_phases(modules);
        ASSERT_FALSE(refused) << c.reason;
        EXPECT_EQ(refused.error().phase, c.phase);
        EXPECT_EQ(refused.error().area, c.area);
        EXPECT_EQ(refused.error().reason, c.reason);
    }
}

} // namespace
} // namespace tarvex::app

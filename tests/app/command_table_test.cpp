#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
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

// One row of the areas document's table "Where things are": the names it lists (a name ending in
// "*" stands for every command that starts with the rest) and the areas it says hold them.
struct AreaRow {
    std::vector<std::string> names;
    std::vector<std::string> areas;
};

std::vector<std::string> backticked(std::string_view cell)
{
    std::vector<std::string> found;
    for (auto open = cell.find('`'); open != std::string_view::npos; open = cell.find('`', open)) {
        auto close = cell.find('`', open + 1);
        if (close == std::string_view::npos)
            break;
        found.emplace_back(cell.substr(open + 1, close - open - 1));
        open = close + 1;
    }
    return found;
}

std::vector<AreaRow> where_things_are()
{
    std::ifstream file(TARVEX_AREAS_DOC);
    std::vector<AreaRow> rows;
    bool in_section = false;
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("## "))
            in_section = line == "## Where things are";
        if (!in_section || !line.starts_with("| "))
            continue;
        std::vector<std::string_view> cells;
        std::string_view rest(line);
        for (auto bar = rest.find('|'); bar != std::string_view::npos; bar = rest.find('|')) {
            cells.push_back(rest.substr(0, bar));
            rest.remove_prefix(bar + 1);
        }
        if (cells.size() < 3 || cells[1].find("names") != std::string_view::npos)
            continue;
        rows.push_back({backticked(cells[1]), backticked(cells[2])});
    }
    return rows;
}

// The document's table is the map a reader finds a command's area by: every command of the program
// is named by it, by its own name or by a pattern, and the most specific name that matches (its
// own, else the longest pattern) sits in the row of the area that holds it.
TEST(CommandTableTest, TheAreasDocumentSaysWhichAreaHoldsEveryCommand)
{
    auto const rows = where_things_are();
    ASSERT_FALSE(rows.empty()) << TARVEX_AREAS_DOC;
    std::set<std::string> commands;
    for (auto const& module : area_modules()) {
        for (auto const& entry : module.commands) {
            std::string const name(entry.name);
            commands.insert(name);
            AreaRow const* best = nullptr;
            std::size_t best_length = 0;
            bool exact = false;
            for (auto const& row : rows) {
                for (auto const& pattern : row.names) {
                    bool const is_pattern = pattern.ends_with('*');
                    std::string_view const stem = std::string_view(pattern).substr(0, pattern.size() - (is_pattern ? 1 : 0));
                    if (!is_pattern && pattern == name) {
                        best = &row;
                        exact = true;
                    } else if (is_pattern && !exact && name.starts_with(stem) && stem.size() >= best_length) {
                        best = &row;
                        best_length = stem.size();
                    }
                }
            }
            if (best == nullptr) {
                ADD_FAILURE() << name << " (" << module.name << ") is named by no row";
                continue;
            }
            EXPECT_NE(std::ranges::find(best->areas, module.name), best->areas.end())
                << name << " is held by " << module.name << ", but its row names another area";
        }
    }
    for (auto const& row : rows)
        for (auto const& name : row.names)
            if (!name.ends_with('*')) {
                EXPECT_TRUE(commands.contains(name)) << name << " is in the document but no area has it";
            }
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

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "app/modules.hpp"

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

// Two phases at one place would run in whatever order the modules happen to be listed.
TEST(StartupPhasesTest, NoTwoPhasesShareAPlaceInTheOrder)
{
    std::set<std::pair<dispatch::StartupStep, std::uint8_t>> places;
    for (auto const& module : area_modules())
        for (auto const& phase : module.phases)
            EXPECT_TRUE(places.emplace(phase.step, phase.within_step).second) << module.name << ": " << phase.name;
}

} // namespace
} // namespace tarvex::app

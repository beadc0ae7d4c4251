// A new area is its folder and one line: the tests' own area, recorded in its CMakeLists.txt,
// answers its command through the program's dispatcher after its phase ran in step order.

#include <gtest/gtest.h>

#include "e2e/process_runner.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

TEST(TestAreaTest, ItsCommandAnswersAfterItsPhaseRanBesideTheProgramsAreas)
{
    TempDir dir;
    auto run = invoke(dir.path() / "data", {
        command("test_area_echo", {{"text", "hello"}}),
        command("test_area_echo"),
        command("get_data_dir"),
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 3u) << run.err;
    // The phase ran (its state is there) after the storage phase had opened the database.
    EXPECT_EQ(run.answers[0], json({{"ok", {{"echo", "hello"}, {"storageWasOpen", true}}}}));
    // Its failures answer in the form its entry declares, through the one dispatcher.
    EXPECT_TRUE(run.answers[1].at("err").is_string()) << run.answers[1];
    // The program's own areas are all there beside it.
    EXPECT_EQ(run.answers[2], json({{"ok", (dir.path() / "data").string()}}));
}

} // namespace
} // namespace tarvex::testing

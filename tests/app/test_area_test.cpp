// A new area is its folder and one line: the tests' own area, recorded in its CMakeLists.txt,
// answers its command through the program's dispatcher after its phase ran in step order.

#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/process_runner.hpp"
#include "support/linear_cost.hpp"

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

// A command that computes never reaches a wait that the exit's cut could end. The exit's bounds
// hold all the same: the program ends after them, with what it printed, and the command is left
// behind.
// The tool holds an event only while a wait may ask for it: 32 MiB of events that no line asks
// for are printed, and leave the tool's resident size where it was.
TEST(TestAreaTest, TheToolHoldsNoEventNoLineAsksFor)
{
    TempDir dir;
    auto const emit = [](int count) { return command("test_area_emit", {{"count", count}, {"bytes", 64 << 10}}); };
    json const resident{{"resident_bytes", 60'000}};
    auto run = invoke(dir.path() / "data", {emit(16), resident, emit(512), resident});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 4u) << run.err;
    EXPECT_EQ(run.events.size(), 16u + 512u);
    auto const before = run.answers[1].value("resident_bytes", std::uint64_t{0});
    auto const after = run.answers[3].value("resident_bytes", std::uint64_t{0});
    ASSERT_GT(before, 0u) << run.answers[1];
    EXPECT_LT(after, before + (8u << 20)) << "the events nobody waits for are held";
}

TEST(TestAreaTest, TheProgramEndsAfterItsBoundsWhileACommandStillComputes)
{
    for (bool const blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "on the blocking pool" : "on a worker thread");
        TempDir dir;
        auto compute = command("test_area_compute", {{"ms", 600'000}, {"blocking", blocking}});
        compute["detach"] = "at_exit";
        auto const started = std::chrono::steady_clock::now();
        auto run = invoke(dir.path() / "data", {
            compute,
            {{"wait_event", "test-area:computing"}, {"timeout_ms", 30'000}},
            command("test_area_echo", {{"text", "still answering"}}),
        });
        auto const took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(run.end_signal, 0) << run.err;
        EXPECT_EQ(run.exit_code, 0) << run.err;
        ASSERT_EQ(run.answers.size(), 2u) << run.err;
        EXPECT_TRUE(run.answers[0].contains("waited")) << run.answers[0];
        EXPECT_EQ(run.answers[1].at("ok").at("echo"), "still answering");
        // The exit's bounds are 5 s and 2 s; the command would compute for ten minutes.
        EXPECT_LT(took, tarvex::test::time_net(std::chrono::seconds(50)));
    }
}

// A command the exit gave up on (it held its thread past the runtime's stop bound) may still end
// late on that thread and reach the runtime as it ends. The process ends with 0 and the exit's
// line all the same, never by a signal: nothing the late end touches was freed before.
TEST(TestAreaTest, ACommandEndingAfterTheExitGaveUpOnItFindsWhatItTouchesInPlace)
{
    for (bool const blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "on the blocking pool" : "on a worker thread");
        TempDir dir;
        auto hold = command("test_area_hold", {{"blocking", blocking}});
        hold["detach"] = "at_exit";
        auto run = invoke(dir.path() / "data", {hold, {{"wait_event", "test-area:holding"}, {"timeout_ms", 60'000}}});
        auto const tail = run.err.substr(run.err.size() > 4000 ? run.err.size() - 4000 : 0);
        EXPECT_EQ(run.end_signal, 0) << tail;
        EXPECT_EQ(run.exit_code, 0) << tail;
        EXPECT_NE(run.err.find("退出时仍有命令在计算，进程直接结束"), std::string::npos) << tail;
        ASSERT_FALSE(run.answers.empty()) << tail;
        EXPECT_TRUE(run.answers[0].contains("waited")) << run.answers[0];
        // On a worker thread the command may answer after its late end, racing the process's
        // end; from the blocking pool its answer goes to the stopped runtime and never comes.
        ASSERT_LE(run.answers.size(), blocking ? 1u : 2u) << tail;
        if (run.answers.size() == 2) {
            EXPECT_EQ(run.answers[1].value("detached", ""), "test_area_hold") << run.answers[1];
        }
        // The late end ran, after the exit gave up on the command and before the process ended.
        auto const ended_late = std::count_if(run.events.begin(), run.events.end(), [](json const& line) {
            return line.at("event") == "test-area:ended-late";
        });
        EXPECT_EQ(ended_late, 1) << tail;
    }
}

// The tool's own cost is linear in what it prints, so that a timing through it measures the
// program: one answer of many members costs what the same members spread over thirty answers
// cost (an object whose member look-up walks its members costs the square of its size), and an
// answer nested deeper than the call stack holds is printed whole.
TEST(TestAreaTest, TheToolPrintsAnAnswerInItsLength)
{
    TempDir dir;
    auto const run = [&](int answers, int members) {
        std::vector<json> commands(static_cast<std::size_t>(answers), command("test_area_shape", {{"members", members}}));
        auto ran = invoke(dir.path() / "data", commands);
        ASSERT_EQ(ran.answers.size(), commands.size()) << ran.err;
        ASSERT_EQ(ran.answers.back().at("ok").size(), static_cast<std::size_t>(members));
        EXPECT_EQ(ran.answers.back().at("ok").at("m" + std::to_string(members - 1)), members - 1);
    };
    auto const best = test::alternate_best([&] { run(30, 2'000); }, [&] { run(1, 60'000); }, test::CostClock::Wall);
    EXPECT_LT(best.ratio(), 3.0) << best.small << " s for 30 answers of 2,000 members, " << best.large
                                 << " s for one of 60,000";

    int const depth = 200'000;
    auto deep = invoke(dir.path() / "data", {command("test_area_shape", {{"depth", depth}})});
    EXPECT_EQ(deep.end_signal, 0) << deep.err;
    ASSERT_EQ(deep.answers.size(), 1u) << deep.err;
    int levels = 0;
    for (json const* level = &deep.answers[0].at("ok"); level->is_array(); level = &level->at(0)) {
        ++levels;
        if (level->empty())
            break;
    }
    EXPECT_EQ(levels, depth);
}

} // namespace
} // namespace tarvex::testing

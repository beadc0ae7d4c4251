// What a command used goes back once its answer is written, whichever thread frees it, measured as
// the program's resident size across many calls through a tarvex-invoke that keeps no answer.

#include <fstream>

#include <gtest/gtest.h>

#include "e2e/process_runner.hpp"
#include "support/processes.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The tool's own resident size, once every call before it has ended.
json resident_line() { return {{"resident_bytes", 60'000}}; }

std::uint64_t resident_at(InvokeRun const& run, std::size_t answer)
{
    auto const& line = run.answers.at(answer);
    EXPECT_TRUE(line.contains("resident_bytes")) << line.dump();
    return line.value("resident_bytes", std::uint64_t{0});
}

// The review list carries every file of every candidate: after a Hermes import of about 20 MB,
// each listing builds a value of that size on a blocking thread, and its text is written and
// freed on another. Ten listings leave the program where two left it, and two where the import
// left it. On the old program each listing left about its own size held in the arenas it passed
// through (a thread's arena keeps what its job built, and freeing it elsewhere does not return it),
// which eight more listings show many times over the little a step may keep; each listing costs
// seconds of a core, so more of them only stretch the test on a busy machine.
TEST(CommandMemoryTest, TenListingsOfALargeReviewListCostWhatTwoDo)
{
    if (!malloc_is_the_c_librarys)
        GTEST_SKIP() << "the sanitizer's allocator, not malloc, holds what a command frees";
    TempDir dir;
    auto const hermes = dir.path() / "hermes";
    std::string notes;
    for (int line = 0; notes.size() < (96 << 10); ++line)
        notes += "line " + std::to_string(line) + " of the notes a long imported skill carries with it\n";
    constexpr int skills = 210;
    for (int i = 0; i < skills; ++i) {
        auto const folder = hermes / "skills" / ("skill-" + std::to_string(i));
        fs::create_directories(folder / "references");
        std::ofstream(folder / "SKILL.md") << "---\nname: skill-" << i << "\ndescription: d\n---\nbody\n";
        std::ofstream(folder / "references" / "notes.md") << i << notes;
    }
    std::ofstream(hermes / "USER.md") << "";
    std::ofstream(hermes / "MEMORY.md") << "";

    json list = command("skill_candidate_list");
    list["print_answer"] = "bytes";
    std::vector<json> lines{resident_line(), command("memory_v2_import_hermes", {{"path", hermes.string()}}),
                            resident_line()};
    constexpr int listings = 10;
    for (int listing = 0; listing < listings; ++listing) {
        lines.push_back(list);
        if (listing == 1 || listing == listings - 1)
            lines.push_back(resident_line());
    }
    auto const run = invoke(dir.path() / "data", lines, {{"HOME", (dir.path() / "home").string()}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), lines.size()) << run.err;
    ASSERT_TRUE(run.answers.at(1).contains("ok")) << run.answers.at(1).dump();
    auto const answer_bytes = run.answers.at(3).value("ok_bytes", std::uint64_t{0});
    ASSERT_GT(answer_bytes, std::uint64_t{skills} * (96 << 10)) << run.answers.at(3).dump();

    auto const started = resident_at(run, 0);
    auto const imported = resident_at(run, 2);
    auto const after_two = resident_at(run, 5);
    auto const after_ten = resident_at(run, lines.size() - 1);
    auto const mib = [](std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; };
    std::string const figures = "resident once started " + mib(started) + ", after the import " + mib(imported) +
                                ", after two listings " + mib(after_two) + ", after ten " + mib(after_ten) +
                                "; an answer " + mib(answer_bytes);
    // Each step may keep a little (a thread that ran its first job keeps its arena's first pages).
    auto const little = answer_bytes / 4;
    EXPECT_LT(imported, started + little) << figures;
    EXPECT_LT(after_two, started + little) << figures;
    EXPECT_LT(after_ten, after_two + little) << figures;
}

} // namespace
} // namespace tarvex::testing

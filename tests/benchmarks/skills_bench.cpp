// Skill command benchmarks, each beside a reference doing the same work raw in the same run:
// discovery over four roots beside listing them and reading each SKILL.md, the skills_list tool
// over 200 profile skills beside the active-skill scan alone, an official install of a 5 MiB
// archive from a local peer beside fetching the body and unpacking it, and the folder import of
// 512 files / 20 MiB beside "cp -r" of the same folder. The medians of each pair and their ratio
// (reference time over ours: 1 is as fast as the reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/archive.hpp"
#include "core/http_async.hpp"
#include "core/runtime.hpp"
#include "skills/catalog/official_install.hpp"
#include "skills/catalog/skill_import.hpp"
#include "skills/procedural/skill_active.hpp"
#include "skills/procedural/skill_tools.hpp"
#include "skills/skill_digest.hpp"
#include "skills/skill_dirs.hpp"
#include "storage/storage.hpp"
#include "support/fake_cloud.hpp"
#include "support/tar_fixture.hpp"
#include "tools/registry/tool_registry.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::skills;
namespace fs = std::filesystem;
using Clock = benchmarks::SampleClock;

// Each benchmark function times one operation per iteration with its own clock and files the
// sample under a text label; main() names which label is measured against which, so the two halves
// of a pair meet only through those strings. The inputs come from functions holding a static,
// built on first use and shared by both halves, so both work on the same files and a filtered run
// builds only what it needs. Coroutines run on one shared runtime while the benchmark thread
// waits. Everything is written under one temporary folder per process, which main() removes after
// the run.
constexpr int repetitions = 10;

fs::path bench_dir(std::string_view name)
{
    // The process id keeps two runs at the same time out of each other's folders. An empty name
    // gives the common folder with a trailing separator, which main() relies on for its clean-up.
    return fs::temp_directory_path() / ("tarvex-skills-bench-" + std::to_string(::getpid())) / name;
}

void write_text(fs::path const& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of this statement
    // and can be read back or measured straight after. Opening truncates, so writing a path again
    // replaces its content.
    std::ofstream(path, std::ios::binary) << text;
}

template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    // The coroutine runs on the runtime's threads while the caller blocks in get(), which also
    // rethrows an exception that left the task. Call it from the benchmark thread, not from a
    // handler of the same io context, which would hold up a thread the task may need.
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

Runtime& bench_runtime()
{
    // Built on first use. ToolFixture asks for it inside its constructor, so the runtime is
    // complete before a static fixture is, and by the reverse order of static destruction it
    // outlives that fixture's engine.
    static Runtime runtime(2, 2);
    return runtime;
}

std::string skill_md(std::string const& name)
{
    // The size is 2,051 bytes plus twice the length of the name, since the name stands in both
    // header lines: "big" gives 2,057 bytes.
    return "---\nname: " + name + "\ndescription: does " + name + "\n---\n## Instructions\n" + std::string(2000, 'x') +
           "\n";
}

// Four roots of 50 skills each.
std::vector<fs::path> const& four_roots()
{
    static std::vector<fs::path> const roots = [] {
        std::vector<fs::path> out;
        for (int r = 0; r < 4; ++r) {
            auto const root = bench_dir("roots") / ("root-" + std::to_string(r));
            // Folder names repeat from root to root, but the names inside the files do not: r * 50
            // + s runs from "skill 0" to "skill 199", so no skill shares its name with one in
            // another root.
            for (int s = 0; s < 50; ++s)
                write_text(root / ("skill-" + std::to_string(s)) / "SKILL.md",
                           skill_md("skill " + std::to_string(r * 50 + s)));
            out.push_back(root);
        }
        return out;
    }();
    return roots;
}

void BM_DiscoverInstalledSkills4x50(benchmark::State& state)
{
    // Fetched before the loop, so that writing the 200 folders on first use never falls into a
    // sample.
    auto const& roots = four_roots();
    for (auto _ : state) {
        auto const started = Clock::now();
        benchmark::DoNotOptimize(discover_installed_skills(roots));
        benchmarks::record_sample(state, "discover_installed_skills", started);
    }
}

void BM_ReferenceListRootsReadSkillMdRaw(benchmark::State& state)
{
    auto const& roots = four_roots();
    for (auto _ : state) {
        auto const started = Clock::now();
        // The sum gives the reads a result that is used, so the compiler can't drop them as dead
        // work.
        std::size_t bytes = 0;
        for (auto const& root : roots)
            for (auto const& entry : fs::directory_iterator(root)) {
                std::ifstream in(entry.path() / "SKILL.md", std::ios::binary);
                std::string text{std::istreambuf_iterator<char>(in), {}};
                bytes += text.size();
            }
        benchmark::DoNotOptimize(bytes);
        benchmarks::record_sample(state, "roots listed and each SKILL.md read", started);
    }
}

// A database with one session of the local account's default profile, whose folder holds 200 skills.
struct ToolFixture {
    fs::path directory;
    std::shared_ptr<storage::StorageEngine> engine;
    SkillToolContext context;
    // Where the profile's skills lie: the constructor writes them there, and the scan and the
    // uninstall benchmarks are handed the same paths.
    ProfileSkillPaths paths;

    // The order matters: the folder must exist before the engine opens its database in it, and the
    // engine must be open before the session row goes in. The skills are written last, once their
    // folder is known.
    explicit ToolFixture(int count, std::string_view name = "tools") : directory(bench_dir(name))
    {
        fs::create_directories(directory);
        engine = *storage::StorageEngine::open_in_directory(bench_runtime(), directory);
        (void)run(bench_runtime(), engine->writer().exec_raw_with_params("INSERT INTO chat_sessions (id) VALUES ('s')", {}));
        // The context and the config below name the same data folder, so the tool finds the skills
        // that are written through the paths.
        context = {{}, directory / "data", engine};
        SkillStoreConfig config{{}, directory / "data", nullptr};
        paths = profile_skill_store_paths(config, "__local__", "default");
        for (int s = 0; s < count; ++s)
            write_text(paths.skills_dir / ("skill-" + std::to_string(s)) / "SKILL.md", skill_md("skill " + std::to_string(s)));
    }
};

ToolFixture& tool_fixture()
{
    static ToolFixture fixture(200);
    return fixture;
}

void BM_SkillsListTool200(benchmark::State& state)
{
    auto& fixture = tool_fixture();
    // The session id must be that of the row the fixture inserted, which ties the call to the
    // profile holding the skills.
    tools::ToolCallContext call;
    call.chat_session_id = "s";
    for (auto _ : state) {
        auto const started = Clock::now();
        auto listed = run(bench_runtime(), run_skills_list_tool(fixture.context, nlohmann::json::object(), call));
        // A listing that came back short would look fast, so the count is checked in each round
        // and a wrong one marks the benchmark as failed.
        if (!listed || listed->at("skills").size() != 200)
            state.SkipWithError("the tool did not list 200 skills");
        benchmarks::record_sample(state, "skills_list", started);
    }
}

void BM_ReferenceScanActiveSkillsAlone(benchmark::State& state)
{
    auto& fixture = tool_fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        benchmark::DoNotOptimize(scan_active_skills(fixture.paths, SkillTreeReading::Store));
        benchmarks::record_sample(state, "active-skill scan alone", started);
    }
}

// The skills_list tool and the uninstall by name over a profile of 1,000 and of 10,000 skills,
// each beside the same folders read raw: the list beside the active-skill scan (each folder's tree
// read once), the uninstall beside listing the folders, reading each SKILL.md and removing the
// target.
struct ManySkills : ToolFixture {
    // The base class is built before this member, so directory is already set here. The roots
    // below use this field in turn and must stay declared after it.
    fs::path shared = directory / "data" / "skills";
    // The uninstall's roots: the shared folder, then the profile's.
    std::vector<fs::path> roots{shared, paths.skills_dir};

    // The count is part of the folder name, so the fixtures for 1,000 and 10,000 skills live side
    // by side as "many-1000" and "many-10000".
    explicit ManySkills(int count) : ToolFixture(count, "many-" + std::to_string(count))
    {
        // As many shared skills as the profile has, so the uninstall's roots hold twice the count:
        // 2,000 folders for 1,000. Folder name and skill name are equal here, unlike in the
        // profile, where "skill-7" holds "skill 7".
        for (int s = 0; s < count; ++s)
            write_text(shared / ("shared-" + std::to_string(s)) / "SKILL.md", skill_md("shared-" + std::to_string(s)));
    }
    // The shared skill an uninstall takes, written again before each round.
    std::string const target = "shared-7";
    // Writes the same bytes as the constructor did for this skill, making the folder again if it
    // is gone, so each round starts from the same tree.
    void restore_target() const { write_text(shared / target / "SKILL.md", skill_md(target)); }
};

ManySkills& many_skills(int count)
{
    // Kept to the end of the process: their engines are never torn down after the runtime's.
    static auto* const fixtures = new std::map<int, std::unique_ptr<ManySkills>>;
    // Indexing adds an empty pointer for a count not seen before, which is the sign to build the
    // fixture. Later calls with that count get the same object.
    auto& fixture = (*fixtures)[count];
    if (!fixture)
        fixture = std::make_unique<ManySkills>(count);
    return *fixture;
}

std::string sized(std::string_view label, benchmark::State const& state)
{
    // With the argument 1000, "skills_list" becomes "skills_list x1000". The result must match the
    // label in main() letter for letter.
    return std::string(label) + " x" + std::to_string(state.range(0));
}

void BM_SkillsListToolMany(benchmark::State& state)
{
    auto& fixture = many_skills(static_cast<int>(state.range(0)));
    tools::ToolCallContext call;
    call.chat_session_id = "s";
    for (auto _ : state) {
        auto const started = Clock::now();
        auto listed = run(bench_runtime(), run_skills_list_tool(fixture.context, nlohmann::json::object(), call));
        // Only the profile's skills are expected in the list, although the shared folder holds the
        // same number again.
        if (!listed || listed->at("skills").size() != static_cast<std::size_t>(state.range(0)))
            state.SkipWithError("the tool did not list every skill");
        benchmarks::record_sample(state, sized("skills_list", state), started);
    }
}

void BM_ReferenceScanActiveSkillsMany(benchmark::State& state)
{
    auto& fixture = many_skills(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto const started = Clock::now();
        benchmark::DoNotOptimize(scan_active_skills(fixture.paths, SkillTreeReading::Store));
        benchmarks::record_sample(state, sized("active-skill scan", state), started);
    }
}

void BM_UninstallByNameMany(benchmark::State& state)
{
    auto& fixture = many_skills(static_cast<int>(state.range(0)));
    OfficialSkillCatalog const catalog;
    for (auto _ : state) {
        // The round before removed the target, so it is put back first, ahead of the clock so that
        // the writing isn't counted.
        fixture.restore_target();
        auto const started = Clock::now();
        auto removed = uninstall_skill(fixture.shared, fixture.paths.skills_dir, fixture.roots, catalog, fixture.target);
        if (!removed)
            state.SkipWithError("the uninstall failed");
        benchmarks::record_sample(state, sized("skill_uninstall", state), started);
    }
}

void BM_ReferenceReadFoldersAndRemoveMany(benchmark::State& state)
{
    auto& fixture = many_skills(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        fixture.restore_target();
        auto const started = Clock::now();
        std::size_t bytes = 0;
        for (auto const& root : fixture.roots)
            for (auto const& entry : fs::directory_iterator(root)) {
                std::ifstream in(entry.path() / "SKILL.md", std::ios::binary);
                bytes += std::string{std::istreambuf_iterator<char>(in), {}}.size();
            }
        benchmark::DoNotOptimize(bytes);
        // Both names lie in the same folder, so the rename moves the tree without copying it. The
        // renamed folder must be gone before the next round: a rename onto a folder with content
        // fails, and the listing would count it too.
        fs::rename(fixture.shared / fixture.target, fixture.shared / ".gone");
        fs::remove_all(fixture.shared / ".gone");
        benchmarks::record_sample(state, sized("folders read, target removed", state), started);
    }
}

// A 5 MiB archive served locally: files of 64 KiB of random text from a 64-character alphabet,
// which gzip shrinks only to about three quarters, as skill folders hold text.
struct InstallFixture {
    std::string body;
    OfficialSkillSourceRow source{"src", "Source", "owner/repo", "", "MIT", "0123456789abcdef0123456789abcdef01234567", "", 0};
    OfficialSkillRow row{"bench-skill", "Bench", "d", "document", "src", "skills/bench", "bench-skill", ""};
    std::string digest;
    // Declared last and so destroyed first: its handler reads body through the fixture's address.
    // For the same reason the fixture must not be moved once built; install_fixture() keeps it in
    // place as a static.
    std::unique_ptr<tarvex::testing::FakeCloud> cloud;

    InstallFixture()
    {
        std::vector<test::TarEntry> entries{{.path = "top/skills/bench/SKILL.md", .data = skill_md("bench")}};
        // The files that go into the archive are also laid out on disk, only to take their digest.
        // Both copies must have the same names below the skill folder and the same bytes, or the
        // catalog row would not describe the archive.
        auto const measured = bench_dir("install-measure");
        write_text(measured / "SKILL.md", skill_md("bench"));
        // A fixed seed makes the same files, and so the same digest, in every run.
        std::uint64_t seed = 42;
        constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \n";
        // 110 files of 64 KiB are 7,208,960 bytes; at about three quarters after gzip that leaves
        // a little over 5 MiB.
        for (int i = 0; i < 110; ++i) {
            std::string data(64 * 1024, '\0');
            for (auto& c : data) {
                seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
                // The shift keeps the top six bits, a number from 0 to 63, one for each character
                // of the alphabet. The high bits are taken because the low bits of such a
                // generator repeat after short periods.
                c = alphabet[(seed >> 58) & 63];
            }
            auto const name = "references/r" + std::to_string(i) + ".md";
            // Must come before the push_back below, which moves data away.
            write_text(measured / name, data);
            entries.push_back({.path = "top/skills/bench/" + name, .data = std::move(data)});
        }
        digest = *digest_selected_skill(measured);
        row.digest = digest;
        auto bytes = test::make_tar_gz(entries);
        // The length is passed along because compressed bytes may contain zeros, at which a plain
        // C string would end.
        body.assign(reinterpret_cast<char const*>(bytes.data()), bytes.size());
        cloud = std::make_unique<tarvex::testing::FakeCloud>(
            [this](tarvex::testing::CloudRequest const&) { return tarvex::testing::CloudAnswer{200, body}; });
    }
    // The spans point at this fixture's own row and source, so a catalog must not be used after
    // the fixture is gone.
    OfficialSkillCatalog catalog() const { return {std::span(&row, 1), std::span(&source, 1)}; }
};

InstallFixture& install_fixture()
{
    static InstallFixture fixture;
    return fixture;
}

void BM_InstallOfficial5MiB(benchmark::State& state)
{
    auto& fixture = install_fixture();
    auto const root = bench_dir("install-root");
    for (auto _ : state) {
        state.PauseTiming();
        // Each round installs into a root that doesn't exist yet; otherwise later rounds would
        // meet the skill installed by the first.
        fs::remove_all(root);
        state.ResumeTiming();
        auto const started = Clock::now();
        auto installed = run(bench_runtime(), install_official_skill(bench_runtime(), root, "bench-skill", fixture.catalog(),
                                                                     fixture.cloud->base()));
        benchmarks::record_sample(state, "install_official_skill", started);
        if (!installed)
            state.SkipWithError(installed.error().message().c_str());
    }
    // Shows the real size of the archive beside the times, as the 5 MiB in the name is only
    // approximate.
    state.counters["archive_bytes"] = static_cast<double>(fixture.body.size());
}

void BM_ReferenceHttpGetAndExtract(benchmark::State& state)
{
    auto& fixture = install_fixture();
    auto const target = bench_dir("extract-root");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(target);
        fs::create_directories(target);
        state.ResumeTiming();
        auto const started = Clock::now();
        http::GetRequest request;
        // The peer gives the same answer to every request, so the end of this path has no
        // influence on what is fetched.
        request.url = fixture.cloud->base() + "/repos/owner/repo/tarball/x";
        request.schemes = http::Schemes::HttpOrHttps;
        // 64 MiB, far above the roughly 5 MiB body, so the limit doesn't cut the download short.
        request.max_body_bytes = 64 << 20;
        auto fetched = run(bench_runtime(), http::get(bench_runtime(), std::move(request)));
        if (!fetched) {
            state.SkipWithError("fetch failed");
            // Without a response there is no body to unpack, so the round ends here and leaves no
            // sample; the error set above then ends the loop.
            continue;
        }
        auto extracted = extract_tar_gz(std::as_bytes(std::span(fetched->body)), target);
        benchmarks::record_sample(state, "HTTP get and extract", started);
        if (!extracted)
            state.SkipWithError("extract failed");
    }
}

// 512 entries of 20 MiB in all, the import's limits: SKILL.md, the references folder (every entry
// counts, folders too) and 510 files of about 40 KiB.
fs::path const& import_source()
{
    static fs::path const folder = [] {
        // The space in the folder name is why the cp command below puts its paths in quotes.
        auto const dir = bench_dir("import-source") / "Big Skill";
        write_text(dir / "SKILL.md", skill_md("big"));
        auto const skill_size = fs::file_size(dir / "SKILL.md");
        constexpr int files = 510;
        // 20 MiB less the size of SKILL.md as found on disk: 20,971,520 - 2,057 = 20,969,463 bytes
        // for the other files.
        std::uint64_t left = 20'971'520 - skill_size;
        for (int i = 1; i <= files; ++i) {
            // Dividing what is left by the files still to come spreads the remainder and hits the
            // total exactly: the first 207 files get 41,116 bytes, the last 303 get 41,117, and
            // the final one divides by 1 and takes all that is left.
            auto const size = left / static_cast<std::uint64_t>(files + 1 - i);
            write_text(dir / "references" / ("f" + std::to_string(i) + ".md"), std::string(size, 'a'));
            left -= size;
        }
        return dir;
    }();
    return folder;
}

void BM_ImportFolder512Files20MiB(benchmark::State& state)
{
    auto const& source = import_source();
    auto const root = bench_dir("import-root");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(root);
        state.ResumeTiming();
        auto const started = Clock::now();
        auto imported = import_skill_folder(source, root);
        benchmarks::record_sample(state, "import_skill_folder", started);
        if (!imported)
            state.SkipWithError(imported.error().message().c_str());
    }
}

void BM_ReferenceCpRecursive(benchmark::State& state)
{
    auto const& source = import_source();
    auto const target = bench_dir("cp-root");
    auto const command = "cp -r '" + source.string() + "' '" + target.string() + "'";
    for (auto _ : state) {
        state.PauseTiming();
        // The target must be absent: cp -r then makes it as the copy itself, whereas with an
        // existing target it would put "Big Skill" inside it.
        fs::remove_all(target);
        state.ResumeTiming();
        auto const started = Clock::now();
        // The command goes through a shell, so the sample includes starting the shell and cp as
        // well as the copying.
        int const status = std::system(command.c_str());
        benchmarks::record_sample(state, "cp -r", started);
        if (status != 0)
            state.SkipWithError("cp failed");
    }
}

// With manual time the library reports the time set for each iteration instead of its own
// measurement, which keeps the set-up in the loops out of the result.
BENCHMARK(BM_DiscoverInstalledSkills4x50)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ReferenceListRootsReadSkillMdRaw)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_SkillsListTool200)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ReferenceScanActiveSkillsAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
// Each Arg is a separate run whose value arrives as state.range(0); it picks the fixture and ends
// the sample label, so a new size here also needs its own pair in main().
BENCHMARK(BM_SkillsListToolMany)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ReferenceScanActiveSkillsMany)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_UninstallByNameMany)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ReferenceReadFoldersAndRemoveMany)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_InstallOfficial5MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ReferenceHttpGetAndExtract)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ImportFolder512Files20MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ReferenceCpRecursive)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);

} // namespace

int main(int argc, char** argv)
{
    // In each pair our label comes first and the reference second, spelled exactly as where the
    // samples are recorded.
    int const status = tarvex::benchmarks::run_paired_benchmarks(
        argc, argv, tarvex::benchmarks::SampleUnit::Milliseconds,
        {{"discover_installed_skills", "roots listed and each SKILL.md read"},
         {"skills_list", "active-skill scan alone"},
         {"skills_list x1000", "active-skill scan x1000"},
         {"skills_list x10000", "active-skill scan x10000"},
         {"skill_uninstall x1000", "folders read, target removed x1000"},
         {"skill_uninstall x10000", "folders read, target removed x10000"},
         {"install_official_skill", "HTTP get and extract"},
         {"import_skill_folder", "cp -r"}});
    std::error_code ignored;
    // The path ends in a separator, so parent_path() strips just that and names this process's
    // whole folder, not the system's temporary directory. The error code overload keeps a failed
    // removal from throwing and hiding the status of the run.
    fs::remove_all(bench_dir("").parent_path(), ignored);
    return status;
}

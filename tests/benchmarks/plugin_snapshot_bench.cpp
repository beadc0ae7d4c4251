// The agent plugin snapshot of five installed 300-file plugins whose projections exist, beside
// the integrity check of the same five alone (the part the snapshot cannot skip); and the
// package resources of a plugin with 50 globs over 3,000 files, beside one pass listing them. The
// medians of each pair and their ratio (reference time over ours: 1 is as fast as the reference)
// are printed at the end.

#include <benchmark/benchmark.h>

#include <fstream>
#include <unistd.h>

#include "benchmarks/paired_samples.hpp"
#include "core/crypto.hpp"
#include "installed_plugins/agent_plugin_snapshot.hpp"
#include "installed_plugins/plugin_locks.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "installed_plugins/plugin_resources.hpp"
#include "installed_plugins/plugin_runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvex;
using Clock = benchmarks::SampleClock;
using namespace tarvex::installed_plugins;

// Each plugin gets one small manifest and 299 files of 4,096 bytes, 1,224,704 bytes in all, so
// five of them make about 5.8 MiB to hash per round. Changing any of these three numbers changes
// the work of both sides of the pair alike.
constexpr int plugin_count = 5;
constexpr int files_per_plugin = 300;
constexpr std::size_t file_bytes = 4096;

// The stream is a temporary, so it is flushed and closed by the end of its statement and the file
// is complete on return. Binary mode keeps the bytes equal to the text, which the sizes and
// digests in the lock depend on.
void write_text(fs::path const& file, std::string const& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Owns a folder for the lifetime of the object. The tag keeps the fixtures of one process apart,
// and the process id keeps two runs at the same time apart.
class Scratch {
public:
    explicit Scratch(std::string const& tag)
        : root_(fs::temp_directory_path() / ("tarvex-bench-" + tag + "-" + std::to_string(::getpid())))
    {
        // A folder left by an earlier process with the same id would add its files to the fixture,
        // so it is emptied first.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    ~Scratch() { fs::remove_all(root_); }
    fs::path const& path() const { return root_; }

private:
    fs::path root_;
};

// One plugin of skills, prompts and extensions, installed with a lock of real digests.
PluginInstallLock install_plugin(fs::path const& data, int index)
{
    auto const name = "plugin" + std::to_string(index);
    auto const folder = plugins_dir(data) / name;
    PluginInstallLock lock;
    lock.plugin_id = "acme." + name;
    lock.name = name;
    lock.version = "1.0.0";
    lock.enabled = true;
    lock.installed_at = lock.updated_at = "2026-12-19T10:00:00+00:00";
    lock.source.commit = std::string(40, 'a');
    // Only skills and prompts are declared as components. The extension files written below are
    // still listed in the lock, so the integrity check has to read them too.
    lock.components = {{PluginComponentKind::Skill, "./skills/", 100, true},
                       {PluginComponentKind::Prompt, "./prompts/", 100, true}};
    // Writes a file and records the digest and size of the same text, so disk and lock agree. The
    // path stays relative to the plugin folder.
    auto add = [&](std::string const& path, std::string const& text) {
        write_text(folder / path, text);
        lock.files.push_back({path, hex_lower(sha256(text)), text.size()});
    };
    // The manifest counts as the first file, which is why the loop below starts at 1: one manifest
    // and 299 others give 300.
    add(".claude-plugin/plugin.json", R"({"name":")" + name + R"("})");
    for (int i = 1; i < files_per_plugin; ++i) {
        // The fill letter repeats every 26 files: i = 27 gives 'b', the same as i = 1.
        // Neighbouring files therefore differ, while files 26 apart have equal contents.
        std::string text(file_bytes, static_cast<char>('a' + i % 26));
        auto const n = std::to_string(i);
        // The remainder spreads the 299 files over the three folders: 99 skills, 100 prompts and
        // 100 extensions. File 7 has remainder 1 and becomes prompts/p7.md.
        switch (i % 3) {
        case 0: add("skills/s" + n + "/SKILL.md", text); break;
        case 1: add("prompts/p" + n + ".md", text); break;
        default: add("extensions/e" + n + ".ts", text); break;
        }
    }
    (void)write_plugin_data(folder / plugin_lock_file_name, to_json(lock));
    // The lock file was written after the last add, when its file list was complete, and not
    // through add, so it does not list itself.
    return lock;
}

// The installed state both benchmarks of the first pair share: the ids are what the snapshot
// takes, the folders with their locks are what the integrity check takes.
struct FivePlugins {
    Scratch scratch{"snapshot"};
    std::vector<std::string> ids;
    std::vector<std::pair<fs::path, PluginInstallLock>> installed;

    FivePlugins()
    {
        for (int i = 0; i < plugin_count; ++i) {
            auto lock = install_plugin(scratch.path(), i);
            // The id is copied before the next statement moves the lock away.
            ids.push_back(lock.plugin_id);
            installed.emplace_back(plugins_dir(scratch.path()) / lock.name, std::move(lock));
        }
        // The projections are built once; every measured snapshot reuses them.
        if (!build_agent_plugin_snapshot(scratch.path(), ids))
            std::abort();
    }
};

// The fixture is built at the first call and kept until the process exits, when its folder is
// removed. Both benchmarks thus measure the same files.
FivePlugins& five_plugins()
{
    static FivePlugins fixture;
    return fixture;
}

void BM_SnapshotOfFivePlugins(benchmark::State& state)
{
    // Fetched before the loop, so installing the plugins and building their projections stays out
    // of the samples.
    auto& fixture = five_plugins();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto snapshot = build_agent_plugin_snapshot(fixture.scratch.path(), fixture.ids);
        if (!snapshot)
            state.SkipWithError(snapshot.error().message().c_str());
        benchmark::DoNotOptimize(snapshot);
        // The name is the key by which main pairs this side with its reference, so it must match
        // the text there exactly.
        benchmarks::record_sample(state, "build_agent_plugin_snapshot", started);
    }
}

void BM_IntegrityOfFivePlugins(benchmark::State& state)
{
    auto& fixture = five_plugins();
    for (auto _ : state) {
        auto const started = Clock::now();
        // One sample covers all five plugins, as one snapshot does. Taking a sample per plugin
        // would make the ratio five times off.
        for (auto const& [folder, lock] : fixture.installed) {
            auto verified = verify_plugin_integrity(folder, lock.files);
            if (!verified)
                state.SkipWithError(verified.error().message().c_str());
            benchmark::DoNotOptimize(verified);
        }
        benchmarks::record_sample(state, "integrity check alone", started);
    }
}

// With 50 groups, each group holds 60 of the 3,000 files, and one glob is written for each group.
constexpr int resource_files = 3000;
constexpr int glob_count = 50;

struct GlobPlugin {
    Scratch scratch{"resources"};
    PluginInstallLock lock;

    GlobPlugin()
    {
        lock.enabled = true;
        for (int i = 0; i < resource_files; ++i) {
            // The two remainders share no factor, so the files of each group spread over all seven
            // subfolders. For example, i = 123 gives ext/group23/sub4/tool123.ts.
            auto const path = "ext/group" + std::to_string(i % 50) + "/sub" + std::to_string(i % 7) + "/tool" +
                              std::to_string(i) + (i % 2 ? ".ts" : ".js");
            write_text(scratch.path() / path, "x");
            lock.files.push_back({path, std::string(64, '0'), 1});
        }
        // Builds the inside of a JSON array, with a comma before each entry but the first. In each
        // glob "**" spans the subfolder and "?s" takes both .ts and .js. The slash after the group
        // number keeps group1 from also matching group10, so each file falls under exactly one
        // glob.
        std::string list;
        for (int i = 0; i < glob_count; ++i)
            list += (i ? "," : "") + std::string(R"("ext/group)") + std::to_string(i) + R"(/**/tool*.?s")";
        write_text(scratch.path() / "package.json", R"({"pi":{"extensions":[)" + list + "]}}");
    }
};

GlobPlugin& glob_plugin()
{
    static GlobPlugin fixture;
    return fixture;
}

void BM_ResourcesWithFiftyGlobs(benchmark::State& state)
{
    auto& fixture = glob_plugin();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto resolved = resolve_plugin_resources(fixture.scratch.path(), fixture.lock, PluginResourceKind::Extension);
        // The globs cover every file once, so anything but 3,000 results means that a glob missed
        // files or that duplicates were kept.
        if (!resolved || resolved->size() != static_cast<std::size_t>(resource_files))
            state.SkipWithError("unexpected resources");
        benchmark::DoNotOptimize(resolved);
        benchmarks::record_sample(state, "resolve_plugin_resources", started);
    }
}

void BM_ListingTheFiles(benchmark::State& state)
{
    auto& fixture = glob_plugin();
    for (auto _ : state) {
        auto const started = Clock::now();
        std::vector<std::string> listed;
        // The walk starts at "ext", which leaves package.json out, and folders are skipped, so the
        // list holds the same 3,000 files that the globs select.
        for (auto const& entry : fs::recursive_directory_iterator(fixture.scratch.path() / "ext"))
            if (entry.is_regular_file())
                listed.push_back(entry.path().string());
        benchmark::DoNotOptimize(listed);
        benchmarks::record_sample(state, "one listing pass", started);
    }
}

// With manual time the library takes the time reported from inside the loop and not its own
// measurement. Nine repetitions are run, and its own report shows only their aggregates.
BENCHMARK(BM_SnapshotOfFivePlugins)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_IntegrityOfFivePlugins)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_ResourcesWithFiftyGlobs)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListingTheFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

} // namespace

// In each pair the measured function comes first and its reference second. Swapping them would
// turn the ratio upside down.
int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"build_agent_plugin_snapshot", "integrity check alone"},
                                                      {"resolve_plugin_resources", "one listing pass"}});
}

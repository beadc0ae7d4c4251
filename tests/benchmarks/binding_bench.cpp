// Session binding: the skill digest beside plain SHA-256 of the same bytes, and the resource
// snapshot of a binding's reuse path (four office skills, 20 installed skills, 100 registry
// tools) beside reading and hashing the same skill files in one pass.

#include "agent_runtime/binding_skills.hpp"
#include "agent_runtime/binding_snapshot.hpp"
#include "core/crypto.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace tarvex;

void write(fs::path const& file, std::string const& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

fs::path const& root()
{
    static fs::path const dir = [] {
        auto d = fs::temp_directory_path() / ("tarvex-binding-bench-" + std::to_string(::getpid()));
        fs::remove_all(d);
        // One large skill: 16 files of 1 MiB.
        for (int i = 0; i < 16; ++i)
            write(d / "big" / ("part" + std::to_string(i)), std::string(1 << 20, static_cast<char>('a' + i)));
        write(d / "big" / "SKILL.md", "---\nname: big\n---\nbody\n");
        write(d / "res" / "agent-runtime" / "host.mjs", "host");
        write(d / "res" / "agent-runtime" / "runtime-manifest.json", R"({"version":"0.82.1"})");
        for (auto name : {"docx", "xlsx", "pptx", "pdf"})
            write(d / "res" / "office-skills" / name / "SKILL.md", std::string("---\nname: ") + name + "\n---\n" +
                                                                       std::string(2000, 'o'));
        for (int i = 0; i < 20; ++i) {
            auto skill = d / "data" / "skills" / ("skill" + std::to_string(i));
            write(skill / "SKILL.md", "---\nname: skill" + std::to_string(i) + "\n---\n" + std::string(3000, 's'));
            write(skill / "scripts" / "run.py", std::string(4000, 'p'));
        }
        return d;
    }();
    return dir;
}

std::vector<fs::path> files_under(fs::path const& dir)
{
    std::vector<fs::path> files;
    for (auto const& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

void hash_files(std::vector<fs::path> const& files, Sha256Stream& hash)
{
    std::vector<char> buffer(64 * 1024);
    for (auto const& file : files) {
        std::ifstream in(file, std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
            hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
}

void BM_SkillDigest(benchmark::State& state)
{
    auto const dir = root() / "big";
    for (auto _ : state)
        benchmark::DoNotOptimize(agent_runtime::digest_selected_skill(dir));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (16 << 20));
}

void BM_SkillDigestReference(benchmark::State& state)
{
    auto const files = files_under(root() / "big");
    for (auto _ : state) {
        Sha256Stream hash;
        hash_files(files, hash);
        benchmark::DoNotOptimize(hash.finish_hex());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (16 << 20));
}

std::vector<tools::ExecutableToolNodeV1> registry_nodes()
{
    std::vector<tools::ExecutableToolNodeV1> nodes(100);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].capability_id = "tool." + std::to_string(i);
        nodes[i].capability_version = "1";
        nodes[i].schema_hash = std::string(64, 'c');
        nodes[i].prompt_guidelines = {"guideline one", "guideline two"};
        nodes[i].direct_intent_examples = {{"prompt", {"recent"}}};
    }
    return nodes;
}

void BM_SnapshotOfTheReusePath(benchmark::State& state)
{
    auto const nodes = registry_nodes();
    agent_runtime::SnapshotSources sources{root() / "data", root() / "res", root() / "home", 0,
                                           [&nodes] { return Result<std::vector<tools::ExecutableToolNodeV1>>(nodes); }};
    for (auto _ : state)
        benchmark::DoNotOptimize(agent_runtime::stage_resource_snapshot(sources, {}));
}

void BM_SnapshotReference(benchmark::State& state)
{
    // The same skill files read and hashed once, and the tools' texts hashed.
    auto files = files_under(root() / "res" / "office-skills");
    auto more = files_under(root() / "data" / "skills");
    files.insert(files.end(), more.begin(), more.end());
    auto const nodes = registry_nodes();
    for (auto _ : state) {
        Sha256Stream hash;
        hash_files(files, hash);
        for (auto const& node : nodes)
            agent_runtime::hash_tool_capability(hash, node);
        benchmark::DoNotOptimize(hash.finish_hex());
    }
}

BENCHMARK(BM_SkillDigest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkillDigestReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotOfTheReusePath)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotReference)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

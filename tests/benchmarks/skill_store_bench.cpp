// Skill store benchmarks, each beside a reference doing the same file work raw: loading a skill
// folder at its limits beside the binding's digest of the same folder, the active-skill scan beside
// listing the roots and reading each SKILL.md, a searched listing beside the scan alone, and the
// backup export beside reading the same files.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "agent_runtime/binding_skills.hpp"
#include "core/file_io.hpp"
#include "skills/procedural/skill_backup_export.hpp"
#include "skills/procedural/skill_files.hpp"
#include "skills/procedural/skill_listing.hpp"
#include "skills/procedural/skill_records.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::skills;
namespace fs = std::filesystem;

constexpr int repetitions = 10;

fs::path bench_dir(std::string_view name)
{
    auto const dir = fs::temp_directory_path() / ("tarvex-skill-bench-" + std::to_string(::getpid())) / name;
    return dir;
}

void write_text(fs::path const& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// 512 files of 40 KiB: 20 MiB in all, the tree reader's limits.
fs::path big_skill()
{
    static fs::path const folder = [] {
        auto dir = bench_dir("big") / "skill";
        fs::remove_all(dir);
        write_text(dir / "SKILL.md", "---\nname: Big\ndescription: d\n---\nbody\n");
        std::string const content(40'960, 'a');
        for (int i = 1; i < 512; ++i)
            write_text(dir / "references" / ("f" + std::to_string(i) + ".md"), content);
        return dir;
    }();
    return folder;
}

// A profile store with 200 skills, 500 candidates and 1,500 audit files (the first 50 skills for
// the export).
ProceduralSkillStore store_with(int skills, bool records)
{
    auto const root = bench_dir(records ? "records" : "skills-" + std::to_string(skills));
    ProceduralSkillStore store{{root / "skills"}, root / "skills", root / "skill-review"};
    if (fs::exists(root))
        return store;
    for (int i = 0; i < skills; ++i) {
        auto const folder = store.skills_dir / ("skill-" + std::to_string(i));
        write_text(folder / "SKILL.md", "---\nname: Skill " + std::to_string(i) + "\ndescription: does task " +
                                            std::to_string(i) + (i % 10 == 0 ? " with pdf" : "") + "\n---\nbody\n");
        write_text(folder / "references" / "notes.md", std::string(2'000, 'n'));
    }
    if (records) {
        for (int i = 0; i < 500; ++i) {
            SkillCandidate candidate;
            candidate.id = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i);
            candidate.idempotency_key = "key-" + std::to_string(i);
            candidate.skill_folder = "skill-" + std::to_string(i % 50);
            candidate.changes = compute_skill_file_changes({{"SKILL.md", "a\nb"}}, {{"SKILL.md", "a\nc"}});
            candidate.diff = join_skill_diffs(candidate.changes);
            candidate.source = {"agent", std::nullopt, std::nullopt, "reason"};
            candidate.created_at_ms = i;
            (void)write_skill_candidate(store.review_dir, candidate);
            for (auto const* event : {"proposal", "approve", "reject"})
                (void)append_skill_audit_event(store.review_dir, candidate, event, "user");
        }
    }
    return store;
}

std::size_t read_all_raw(fs::path const& folder)
{
    std::size_t total = 0;
    for (auto const& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            if (auto bytes = read_file_bytes(entry.path()))
                total += bytes->size();
    return total;
}

void BM_LoadSkillTree512Files(benchmark::State& state)
{
    auto const folder = big_skill();
    for (auto _ : state) {
        auto tree = load_skill_tree(folder);
        if (!tree || tree->size() != 512)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(tree);
    }
}

void BM_ReferenceDigestSelectedSkill(benchmark::State& state)
{
    auto const folder = big_skill();
    for (auto _ : state) {
        auto digest = agent_runtime::digest_selected_skill(folder);
        if (!digest)
            state.SkipWithError("digest failed");
        benchmark::DoNotOptimize(digest);
    }
}

void BM_ScanActiveSkills200(benchmark::State& state)
{
    auto const store = store_with(200, false);
    for (auto _ : state) {
        auto active = scan_active_skills(store);
        if (!active || active->size() != 200)
            state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(active);
    }
}

void BM_ReferenceListRootsReadSkillMd(benchmark::State& state)
{
    auto const store = store_with(200, false);
    for (auto _ : state) {
        std::size_t total = 0;
        for (auto const& root : store.roots)
            for (auto const& entry : fs::directory_iterator(root))
                if (auto bytes = read_file_bytes(entry.path() / "SKILL.md"))
                    total += bytes->size();
        benchmark::DoNotOptimize(total);
    }
}

void BM_ListProfileSkillsQuery200(benchmark::State& state)
{
    auto const store = store_with(200, false);
    for (auto _ : state) {
        auto listed = list_profile_skills(store, "PDF");
        if (!listed || listed->size() != 20)
            state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(listed);
    }
}

void BM_ReferenceScanActiveSkillsAlone(benchmark::State& state) { BM_ScanActiveSkills200(state); }

void BM_ExportSkillsBackup(benchmark::State& state)
{
    auto const store = store_with(50, true);
    for (auto _ : state) {
        auto bundle = export_skills_backup(store);
        if (!bundle || bundle->candidates.size() != 500 || bundle->audit_events.size() != 1500)
            state.SkipWithError("export failed");
        benchmark::DoNotOptimize(bundle);
    }
}

void BM_ReferenceReadStoreFilesRaw(benchmark::State& state)
{
    auto const store = store_with(50, true);
    for (auto _ : state) {
        auto total = read_all_raw(store.skills_dir) + read_all_raw(store.review_dir);
        benchmark::DoNotOptimize(total);
    }
}

} // namespace

BENCHMARK(BM_LoadSkillTree512Files)->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ReferenceDigestSelectedSkill)->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ScanActiveSkills200)->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ReferenceListRootsReadSkillMd)->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ListProfileSkillsQuery200)->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ReferenceScanActiveSkillsAlone)->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ExportSkillsBackup)->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ReferenceReadStoreFilesRaw)->Unit(benchmark::kMillisecond)->Repetitions(repetitions);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(fs::temp_directory_path() / ("tarvex-skill-bench-" + std::to_string(::getpid())), ignored);
    return 0;
}

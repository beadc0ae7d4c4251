// Skill store benchmarks, each beside a reference doing the same file work raw: loading a skill
// folder at its limits beside the binding's digest of the same folder, the active-skill scan beside
// listing the roots and reading each SKILL.md, a searched listing beside the scan alone, the
// backup export beside reading the same files; a proposal beside loading the tree and replacing
// one file, an approval beside writing the tree and two renames, recovery of a clean store beside
// listing its folders, and a restore beside writing the same files. Each pair runs in the same run;
// the medians of each pair and their ratio (reference time over ours: 1 is as fast as the
// reference) are printed at the end. A restore and a Hermes import of 30 and of 300 skills run
// beside a plain writer of the files each writes (every file synced and renamed into place): the
// ratio stays where it is from 30 to 300 skills when a run costs its skills once. One approval
// (recovery first, as the command runs it) in a store of 20 and of 200 large pending candidates
// runs beside that decision's own file work in the same store and the recovery's raw reading of
// each candidate's head: the ratio stays where it is from 1x to 10x when a decision costs its
// candidate and the heads, not the store's files.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent_runtime/binding_skills.hpp"
#include "benchmarks/paired_samples.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "skills/procedural/skill_active.hpp"
#include "skills/procedural/skill_approval.hpp"
#include "skills/procedural/skill_backup_export.hpp"
#include "skills/procedural/skill_backup_restore.hpp"
#include "skills/procedural/skill_files.hpp"
#include "skills/procedural/skill_hermes.hpp"
#include "skills/procedural/skill_listing.hpp"
#include "skills/procedural/skill_metadata.hpp"
#include "skills/procedural/skill_proposal.hpp"
#include "skills/procedural/skill_records.hpp"
#include "skills/procedural/skill_tree.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::skills;
namespace fs = std::filesystem;
using Clock = benchmarks::SampleClock;

constexpr int repetitions = 5;
// A run of 300 skills syncs some 1,200 files: seconds each on a busy machine. 30 is its 1x.
constexpr int few_skills = 30;
constexpr int many_skills = 300;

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
            candidate.skill_name = candidate.skill_folder; // a restore takes only named candidates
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
        auto const started = Clock::now();
        auto tree = load_skill_tree(folder);
        if (!tree || tree->size() != 512)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(tree);
        benchmarks::record_sample(state, "load_skill_tree", started);
    }
}

void BM_ReferenceDigestSelectedSkill(benchmark::State& state)
{
    auto const folder = big_skill();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto digest = agent_runtime::digest_selected_skill(folder);
        if (!digest)
            state.SkipWithError("digest failed");
        benchmark::DoNotOptimize(digest);
        benchmarks::record_sample(state, "digest of the same folder", started);
    }
}

void BM_ScanActiveSkills200(benchmark::State& state)
{
    auto const store = store_with(200, false);
    for (auto _ : state) {
        auto const started = Clock::now();
        auto active = scan_active_skills(store, SkillTreeReading::Store);
        if (!active || active->skills.size() != 200)
            state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(active);
        benchmarks::record_sample(state, "scan_active_skills", started);
    }
}

void BM_ReferenceListRootsReadSkillMd(benchmark::State& state)
{
    auto const store = store_with(200, false);
    for (auto _ : state) {
        auto const started = Clock::now();
        std::size_t total = 0;
        for (auto const& root : store.roots)
            for (auto const& entry : fs::directory_iterator(root))
                if (auto bytes = read_file_bytes(entry.path() / "SKILL.md"))
                    total += bytes->size();
        benchmark::DoNotOptimize(total);
        benchmarks::record_sample(state, "roots listed and each SKILL.md read", started);
    }
}

void BM_ListProfileSkillsQuery200(benchmark::State& state)
{
    auto const store = store_with(200, false);
    for (auto _ : state) {
        auto const started = Clock::now();
        auto listed = list_profile_skills(store, "PDF");
        if (!listed || listed->size() != 20)
            state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(listed);
        benchmarks::record_sample(state, "list_profile_skills", started);
    }
}

void BM_ReferenceScanActiveSkillsAlone(benchmark::State& state) { BM_ScanActiveSkills200(state); }

void BM_ExportSkillsBackup(benchmark::State& state)
{
    auto const store = store_with(50, true);
    for (auto _ : state) {
        auto const started = Clock::now();
        auto bundle = export_skills_backup(store);
        if (!bundle || bundle->candidates.size() != 500 || bundle->audit_events.size() != 1500)
            state.SkipWithError("export failed");
        benchmark::DoNotOptimize(bundle);
        benchmarks::record_sample(state, "export_skills_backup", started);
    }
}

void BM_ReferenceReadStoreFilesRaw(benchmark::State& state)
{
    auto const store = store_with(50, true);
    for (auto _ : state) {
        auto const started = Clock::now();
        auto total = read_all_raw(store.skills_dir) + read_all_raw(store.review_dir);
        benchmark::DoNotOptimize(total);
        benchmarks::record_sample(state, "store files read raw", started);
    }
}

// A profile store holding one user skill of 100 files (SKILL.md and 99 references of 2 KiB).
ProceduralSkillStore hundred_file_store(std::string_view name)
{
    auto const root = bench_dir(name);
    fs::remove_all(root);
    ProceduralSkillStore store{{root / "skills"}, root / "skills", root / "skill-review"};
    SkillFileTree tree{{"SKILL.md", "---\nname: Hundred\ndescription: d\n---\nbody\n"}};
    for (int i = 1; i < 100; ++i)
        tree["references/f" + std::to_string(i) + ".md"] = std::string(2'048, 'a' + i % 26);
    (void)write_skill_tree(store.skills_dir / "hundred", tree);
    (void)write_skill_metadata(store.skills_dir / "hundred", SkillOrigin::UserCreated);
    return store;
}

SkillManageRequest edit_request(int round)
{
    SkillManageRequest request;
    request.operation = SkillCandidateOperation::Edit;
    request.skill = "hundred";
    request.path = "references/f1.md";
    std::string content(2'048, 'x');
    content += std::to_string(round);
    request.content = std::move(content);
    request.idempotency_key = "bench-" + std::to_string(round);
    request.reason = "bench";
    return request;
}

// Candidate and audit files of earlier rounds go, so every round proposes into the same store.
void clear_review(ProceduralSkillStore const& store)
{
    for (auto const* folder : {"candidates", "audit", "rollbacks"})
        fs::remove_all(store.review_dir / folder);
}

void BM_ProposeEditOf100FileSkill(benchmark::State& state)
{
    auto const store = hundred_file_store("propose");
    int round = 0;
    for (auto _ : state) {
        auto const started = Clock::now();
        auto proposed = propose_skill_candidate(store, edit_request(round++));
        benchmarks::record_sample(state, "propose_skill_candidate", started);
        if (!proposed)
            state.SkipWithError("proposal failed");
        state.PauseTiming();
        clear_review(store);
        state.ResumeTiming();
    }
}

void BM_ReferenceLoadTreeAndReplaceOneFile(benchmark::State& state)
{
    auto const store = hundred_file_store("propose-reference");
    // The candidate file of one proposal is about this size: the old and new file and their diff.
    auto const candidate = propose_skill_candidate(store, edit_request(0)).value();
    auto const bytes = skill_candidate_json(candidate).dump(2);
    for (auto _ : state) {
        auto const started = Clock::now();
        auto tree = load_skill_tree(store.skills_dir / "hundred");
        auto written = atomic_replace_skill_file(store.review_dir, store.review_dir / "reference" / "c.json", bytes);
        if (!tree || !written)
            state.SkipWithError("reference failed");
        benchmark::DoNotOptimize(tree);
        benchmarks::record_sample(state, "tree loaded and one file replaced", started);
    }
}

void BM_ApproveEditOf100FileSkill(benchmark::State& state)
{
    auto const store = hundred_file_store("approve");
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        clear_review(store);
        auto const candidate = propose_skill_candidate(store, edit_request(round++));
        state.ResumeTiming();
        auto const started = Clock::now();
        bool const approved = candidate && approve_skill_candidate(store, candidate->id);
        benchmarks::record_sample(state, "approve_skill_candidate", started);
        if (!approved)
            state.SkipWithError("approval failed");
    }
}

void BM_ReferenceWriteTreeAndTwoRenames(benchmark::State& state)
{
    auto const store = hundred_file_store("approve-reference");
    auto const tree = load_skill_tree(store.skills_dir / "hundred").value();
    auto const folder = store.skills_dir / "hundred";
    auto const aside = store.review_dir / "aside";
    auto const staging = store.skills_dir / ".staging";
    fs::create_directories(store.review_dir);
    for (auto _ : state) {
        auto const started = Clock::now();
        auto written = write_skill_tree(staging, tree);
        fs::rename(folder, aside);
        fs::rename(staging, folder);
        benchmarks::record_sample(state, "tree written and two renames", started);
        if (!written)
            state.SkipWithError("reference failed");
        state.PauseTiming();
        fs::remove_all(aside);
        state.ResumeTiming();
    }
}

// 1,000 pending candidates, each with its proposal event, and nothing left over.
ProceduralSkillStore clean_store_of_1000()
{
    static ProceduralSkillStore const store = [] {
        auto const root = bench_dir("clean-1000");
        fs::remove_all(root);
        ProceduralSkillStore made{{root / "skills"}, root / "skills", root / "skill-review"};
        for (int i = 0; i < 1000; ++i) {
            SkillCandidate candidate;
            candidate.id = new_uuid_v4();
            candidate.idempotency_key = "key-" + std::to_string(i);
            candidate.skill_folder = "skill-" + std::to_string(i % 50);
            candidate.changes = compute_skill_file_changes({{"SKILL.md", "a\nb"}}, {{"SKILL.md", "a\nc"}});
            candidate.diff = join_skill_diffs(candidate.changes);
            candidate.source = {"agent", std::nullopt, std::nullopt, "reason"};
            candidate.created_at_ms = i;
            (void)write_skill_candidate(made.review_dir, candidate);
            (void)append_skill_audit_event(made.review_dir, candidate, "proposal", "agent");
        }
        return made;
    }();
    return store;
}

void BM_RecoverCleanStoreOf1000Candidates(benchmark::State& state)
{
    auto const store = clean_store_of_1000();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto recovered = recover_interrupted_skill_approvals(store);
        if (!recovered || *recovered != 0)
            state.SkipWithError("recovery failed");
        benchmarks::record_sample(state, "recovery of a clean store", started);
    }
}

void BM_ReferenceListReviewFoldersRaw(benchmark::State& state)
{
    auto const store = clean_store_of_1000();
    for (auto _ : state) {
        auto const started = Clock::now();
        std::size_t entries = 0;
        for (auto const& entry : fs::recursive_directory_iterator(store.review_dir))
            entries += entry.is_regular_file() ? 1 : 0;
        benchmark::DoNotOptimize(entries);
        benchmarks::record_sample(state, "review folders listed", started);
    }
}

// A bundle of 50 skills and 500 candidates, taken from a store made for it.
SkillBackupBundle restore_bundle()
{
    static SkillBackupBundle const bundle = [] {
        auto const source = store_with(50, true);
        auto exported = export_skills_backup(source).value();
        exported.audit_events = nlohmann::ordered_json::array();
        return exported;
    }();
    return bundle;
}

void BM_RestoreSkillsBackup50Skills500Candidates(benchmark::State& state)
{
    auto const bundle = restore_bundle();
    auto const root = bench_dir("restore");
    ProceduralSkillStore const store{{root / "skills"}, root / "skills", root / "skill-review"};
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(root);
        state.ResumeTiming();
        auto const started = Clock::now();
        auto restored = restore_skills_backup(store, bundle);
        benchmarks::record_sample(state, "restore_skills_backup", started);
        if (!restored || restored->count != 550)
            state.SkipWithError(restored ? ("restored " + std::to_string(restored->count) + ", not 550").c_str()
                                         : restored.error().message().c_str());
    }
}

void BM_ReferenceWriteTheSameFiles(benchmark::State& state)
{
    auto const bundle = restore_bundle();
    std::vector<std::pair<std::string, SkillFileTree>> skills;
    for (auto const& skill : bundle.active_skills) {
        SkillFileTree tree;
        for (auto const& [path, text] : skill.at("files").items())
            tree[path] = text.get<std::string>();
        skills.emplace_back(skill.at("folder").get<std::string>(), std::move(tree));
    }
    SkillFileTree candidates;
    for (auto const& candidate : bundle.candidates)
        candidates["references/" + candidate.at("id").get<std::string>() + ".json"] = candidate.dump(2);
    auto const root = bench_dir("restore-reference");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(root);
        state.ResumeTiming();
        auto const started = Clock::now();
        for (auto const& [folder, tree] : skills)
            (void)write_skill_tree(root / "skills" / folder, tree);
        bool const written = write_skill_tree(root / "skill-review", candidates).has_value();
        benchmarks::record_sample(state, "the same files written", started);
        if (!written)
            state.SkipWithError("reference failed");
    }
}

// ---- many skills coming in ----

std::string many_skill_md(int at)
{
    return "---\nname: Skill " + std::to_string(at) + "\ndescription: does task " + std::to_string(at) +
           "\n---\n## Instructions\n- Step one.\n- Step two.\n";
}

SkillBackupBundle bundle_of_skills(int skills)
{
    static std::map<int, SkillBackupBundle> made;
    auto [at, fresh] = made.try_emplace(skills);
    if (fresh)
        for (int i = 0; i < skills; ++i)
            at->second.active_skills.push_back({{"folder", "skill-" + std::to_string(i)},
                                                {"origin", "user_created"},
                                                {"files", {{"SKILL.md", many_skill_md(i)}}}});
    return at->second;
}

fs::path hermes_home_of(int skills)
{
    auto const home = bench_dir("hermes-" + std::to_string(skills));
    if (!fs::exists(home))
        for (int i = 0; i < skills; ++i)
            write_text(home / "skills" / ("skill-" + std::to_string(i)) / "SKILL.md", many_skill_md(i));
    return home;
}

ProceduralSkillStore store_at(fs::path const& root) { return {{root / "skills"}, root / "skills", root / "skill-review"}; }

// What one run writes in the review area, path below it and bytes, taken from a run into a
// scratch store: the reference writes the very same files.
using WrittenFiles = std::vector<std::pair<fs::path, std::string>>;
WrittenFiles review_files_of(std::string_view name, std::function<bool(ProceduralSkillStore const&)> const& run)
{
    auto const root = bench_dir(std::string(name) + "-scratch");
    fs::remove_all(root);
    auto const store = store_at(root);
    WrittenFiles files;
    if (!run(store))
        return files;
    for (auto const& entry : fs::recursive_directory_iterator(store.review_dir))
        if (entry.is_regular_file())
            files.emplace_back(entry.path().lexically_relative(store.review_dir), read_file_bytes(entry.path()).value());
    fs::remove_all(root);
    return files;
}

// The plain durable write: the bytes into a new file, synced, renamed over the name, the folder
// synced; and the lease file each skill takes and drops.
bool write_plain(fs::path const& root, WrittenFiles const& files)
{
    std::vector<fs::path> made;
    for (auto const& [relative, bytes] : files) {
        auto const path = root / relative;
        auto const folder = path.parent_path();
        if (made.empty() || made.back() != folder) {
            fs::create_directories(folder);
            made.push_back(folder);
        }
        auto const lease = root / "leases" / (relative.filename().string() + ".lease");
        fs::create_directories(lease.parent_path());
        int const held = ::open(lease.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        bool ok = held >= 0 && ::write(held, "1", 1) == 1;
        if (held >= 0)
            ::close(held);
        auto const temporary = folder / ("." + path.filename().string() + ".tmp");
        int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ok = ok && fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
             ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
        int const dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = ok && dir >= 0 && ::fsync(dir) == 0;
        if (dir >= 0)
            ::close(dir);
        ::unlink(lease.c_str());
        if (!ok)
            return false;
    }
    return true;
}

std::string sized(std::string_view what, benchmark::State const& state)
{
    return std::string(what) + " of " + std::to_string(state.range(0)) + " skills";
}

bool restore_into(ProceduralSkillStore const& store, int skills)
{
    auto restored = restore_skills_backup(store, bundle_of_skills(skills));
    return restored && restored->count == static_cast<std::uint64_t>(skills);
}

bool import_into(ProceduralSkillStore const& store, int skills)
{
    auto imported = import_hermes_skills(store, hermes_home_of(skills));
    return imported && imported->candidates.size() == static_cast<std::size_t>(skills);
}

// One side: `run` into a fresh store per iteration, timed alone.
void fresh_store_runs(benchmark::State& state, std::string const& sample,
                      std::function<bool(ProceduralSkillStore const&)> const& run)
{
    auto const root = bench_dir(sample);
    auto const store = store_at(root);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(root);
        state.ResumeTiming();
        auto const started = Clock::now();
        bool const done = run(store);
        benchmarks::record_sample(state, sample, started);
        if (!done)
            state.SkipWithError((sample + " failed").c_str());
    }
}

void BM_RestoreManySkills(benchmark::State& state)
{
    int const skills = static_cast<int>(state.range(0));
    fresh_store_runs(state, sized("restore", state), [skills](auto const& store) { return restore_into(store, skills); });
}

void BM_ReferenceWriteRestoredFilesPlainly(benchmark::State& state)
{
    int const skills = static_cast<int>(state.range(0));
    auto const files =
        review_files_of("restore", [skills](auto const& store) { return restore_into(store, skills); });
    fresh_store_runs(state, sized("restore's files written plainly", state),
                     [&files](auto const& store) { return !files.empty() && write_plain(store.review_dir, files); });
}

void BM_ImportManyHermesSkills(benchmark::State& state)
{
    int const skills = static_cast<int>(state.range(0));
    fresh_store_runs(state, sized("Hermes import", state), [skills](auto const& store) { return import_into(store, skills); });
}

void BM_ReferenceWriteImportedFilesPlainly(benchmark::State& state)
{
    int const skills = static_cast<int>(state.range(0));
    auto const files = review_files_of("import", [skills](auto const& store) { return import_into(store, skills); });
    fresh_store_runs(state, sized("import's files written plainly", state),
                     [&files](auto const& store) { return !files.empty() && write_plain(store.review_dir, files); });
}

// ---- one decision in a store of many candidates ----

// A store of `count` pending candidates, each proposing a skill of 100 KiB of notes (about 200 KiB
// of candidate file each), with their proposal events: 20 is the 1x store, 200 the 10x one.
ProceduralSkillStore store_of_candidates(int count)
{
    auto const root = bench_dir("candidates-" + std::to_string(count));
    auto const store = store_at(root);
    if (fs::exists(root))
        return store;
    std::string notes;
    while (notes.size() < (100 << 10))
        notes += "a line of the notes an imported skill carries, long enough to weigh\n";
    for (int i = 0; i < count; ++i) {
        SkillCandidate candidate;
        candidate.id = new_uuid_v4();
        candidate.idempotency_key = "background-" + std::to_string(i);
        candidate.skill_folder = "background-" + std::to_string(i);
        candidate.skill_name = candidate.skill_folder;
        SkillFileTree const tree{{"SKILL.md", many_skill_md(i)}, {"references/notes.md", notes}};
        candidate.proposed_revision = skill_tree_revision(tree);
        candidate.changes = compute_skill_file_changes({}, tree);
        candidate.diff = join_skill_diffs(candidate.changes);
        candidate.source = {"user_import", std::nullopt, std::nullopt, "reason"};
        candidate.created_at_ms = i;
        (void)write_skill_candidate(store.review_dir, candidate);
        (void)append_skill_audit_event(store.review_dir, candidate, "proposal", "user_import");
    }
    return store;
}

// The candidate an iteration approves: a new skill of its own, proposed outside the timing.
SkillManageRequest create_request(int round)
{
    SkillManageRequest r;
    r.operation = SkillCandidateOperation::Create;
    r.skill = "decided-" + std::to_string(round);
    r.idempotency_key = "decided-" + std::to_string(round);
    r.reason = "why";
    r.content = many_skill_md(round);
    return r;
}

std::string among(std::string_view what, benchmark::State const& state)
{
    return std::string(what) + " among " + std::to_string(state.range(0)) + " candidates";
}

// What the approval command runs on its blocking thread: recovery, then the approval.
void BM_ApproveOneAmongManyCandidates(benchmark::State& state)
{
    auto const store = store_of_candidates(static_cast<int>(state.range(0)));
    auto const sample = among("approval", state);
    static int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto const candidate = propose_skill_candidate(store, create_request(round++));
        state.ResumeTiming();
        auto const started = Clock::now();
        bool const approved = candidate && recover_interrupted_skill_approvals(store) &&
                              approve_skill_candidate(store, candidate->id);
        benchmarks::record_sample(state, sample, started);
        if (!approved)
            state.SkipWithError("approval failed");
    }
}

// What the recovery before a decision reads of a store, done raw: the review folders listed, and
// of each candidate the head of its file, with its id and status found there and the event file
// the status implies looked for.
bool read_the_heads_raw(ProceduralSkillStore const& store)
{
    constexpr std::size_t head_bytes = 16 << 10;
    auto const value_of = [](std::string_view head, std::string_view key) {
        auto const at = head.find("\"" + std::string(key) + "\": \"");
        if (at == std::string_view::npos)
            return std::string_view();
        auto const start = at + key.size() + 5;
        return head.substr(start, head.find('"', start) - start);
    };
    std::size_t found = 0;
    for (auto const* folder : {"transactions", "leases", "candidates"}) {
        std::error_code error;
        for (fs::directory_iterator it(store.review_dir / folder, error), end; !error && it != end; it.increment(error)) {
            if (std::string_view(folder) != "candidates")
                continue;
            auto head = read_file_head(it->path(), head_bytes);
            if (!head)
                return false;
            auto const id = value_of(*head, "id");
            auto const status = value_of(*head, "status");
            std::error_code ignored;
            found += !status.empty() &&
                     fs::is_regular_file(store.review_dir / "audit" / (std::string(id) + "-proposal.json"), ignored);
        }
    }
    return found > 0;
}

// The same decision's own file work in the same store, and the recovery's reading of the store
// before it: the candidates' heads read raw, the candidate's file read and decoded, its tree
// written into place by one rename, the decided candidate written back.
void BM_ReferenceDecideOneCandidateAlone(benchmark::State& state)
{
    auto const store = store_of_candidates(static_cast<int>(state.range(0)));
    auto const sample = among("the heads read, one candidate read and its tree written", state);
    static int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto const candidate = propose_skill_candidate(store, create_request(1'000'000 + round++));
        state.ResumeTiming();
        auto const started = Clock::now();
        bool done = candidate.has_value() && read_the_heads_raw(store);
        if (done) {
            auto loaded = load_skill_candidate(store.review_dir, candidate->id);
            SkillFileTree tree;
            if (loaded)
                for (auto const& change : loaded->changes)
                    if (change.after)
                        tree[change.path] = *change.after;
            auto const staging = store.skills_dir / (".reference-" + candidate->id);
            done = loaded && write_skill_tree(staging, tree) &&
                   ::rename(staging.c_str(), (store.skills_dir / candidate->skill_folder).c_str()) == 0 &&
                   write_skill_candidate(store.review_dir, *loaded);
        }
        benchmarks::record_sample(state, sample, started);
        if (!done)
            state.SkipWithError("reference failed");
    }
}

} // namespace

// Every benchmark runs a fixed number of iterations in each of its turns, so that a run costs the
// same on a busy machine as at rest, only slower: the library's own minimum time would run a slow
// side as often as a fast one.
#define SKILL_BENCH(name, iterations) \
    BENCHMARK(name)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(iterations)->Repetitions(repetitions)

SKILL_BENCH(BM_LoadSkillTree512Files, 5);
SKILL_BENCH(BM_ReferenceDigestSelectedSkill, 5);
SKILL_BENCH(BM_ScanActiveSkills200, 10);
SKILL_BENCH(BM_ReferenceListRootsReadSkillMd, 10);
SKILL_BENCH(BM_ListProfileSkillsQuery200, 10);
SKILL_BENCH(BM_ReferenceScanActiveSkillsAlone, 10);
SKILL_BENCH(BM_ExportSkillsBackup, 5);
SKILL_BENCH(BM_ReferenceReadStoreFilesRaw, 5);
SKILL_BENCH(BM_ProposeEditOf100FileSkill, 5);
SKILL_BENCH(BM_ReferenceLoadTreeAndReplaceOneFile, 5);
SKILL_BENCH(BM_ApproveEditOf100FileSkill, 5);
SKILL_BENCH(BM_ReferenceWriteTreeAndTwoRenames, 5);
SKILL_BENCH(BM_RecoverCleanStoreOf1000Candidates, 5);
SKILL_BENCH(BM_ReferenceListReviewFoldersRaw, 5);
SKILL_BENCH(BM_RestoreSkillsBackup50Skills500Candidates, 2);
SKILL_BENCH(BM_ReferenceWriteTheSameFiles, 2);
SKILL_BENCH(BM_RestoreManySkills, 1)->Arg(few_skills)->Arg(many_skills);
SKILL_BENCH(BM_ReferenceWriteRestoredFilesPlainly, 1)->Arg(few_skills)->Arg(many_skills);
SKILL_BENCH(BM_ImportManyHermesSkills, 1)->Arg(few_skills)->Arg(many_skills);
SKILL_BENCH(BM_ReferenceWriteImportedFilesPlainly, 1)->Arg(few_skills)->Arg(many_skills);
// Each approval adds a decided candidate: three per turn keep the store near its size.
SKILL_BENCH(BM_ApproveOneAmongManyCandidates, 3)->Arg(20)->Arg(200);
SKILL_BENCH(BM_ReferenceDecideOneCandidateAlone, 3)->Arg(20)->Arg(200);

int main(int argc, char** argv)
{
    int const status = tarvex::benchmarks::run_paired_benchmarks(
        argc, argv, tarvex::benchmarks::SampleUnit::Milliseconds,
        {{"load_skill_tree", "digest of the same folder"},
         {"scan_active_skills", "roots listed and each SKILL.md read"},
         {"list_profile_skills", "scan_active_skills"},
         {"export_skills_backup", "store files read raw"},
         {"propose_skill_candidate", "tree loaded and one file replaced"},
         {"approve_skill_candidate", "tree written and two renames"},
         {"recovery of a clean store", "review folders listed"},
         {"restore_skills_backup", "the same files written"},
         {"restore of 30 skills", "restore's files written plainly of 30 skills"},
         {"restore of 300 skills", "restore's files written plainly of 300 skills"},
         {"Hermes import of 30 skills", "import's files written plainly of 30 skills"},
         {"Hermes import of 300 skills", "import's files written plainly of 300 skills"},
         {"approval among 20 candidates", "the heads read, one candidate read and its tree written among 20 candidates"},
         {"approval among 200 candidates", "the heads read, one candidate read and its tree written among 200 candidates"}});
    std::error_code ignored;
    fs::remove_all(fs::temp_directory_path() / ("tarvex-skill-bench-" + std::to_string(::getpid())), ignored);
    return status;
}

#include "skills/procedural/skill_approval.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "core/staged_folder.hpp"
#include "skill_store_fixture.hpp"
#include "skills/procedural/skill_hermes.hpp"
#include "skills/procedural/skill_proposal.hpp"
#include "skills/procedural/skill_store_gate.hpp"
#include "skills/procedural/skill_store_tasks.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"

namespace tarvex::skills {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::SkillStoreTest;
using Op = SkillCandidateOperation;

constexpr std::string_view tool_md = "---\nname: My Tool\ndescription: d\n---\nbody\n";

class SkillApprovalTest : public SkillStoreTest {
protected:
    SkillApprovalTest() { write_skill("my-tool", {{"SKILL.md", std::string(tool_md)}, {"references/a.md", "a"}}); }

    SkillCandidate propose(Op operation, std::string skill, std::string key, std::optional<std::string> content = {},
                           std::optional<std::string> path = {})
    {
        SkillManageRequest r;
        r.operation = operation;
        r.skill = std::move(skill);
        r.idempotency_key = std::move(key);
        r.reason = "why";
        r.content = std::move(content);
        r.path = std::move(path);
        auto proposed = propose_skill_candidate(store, std::move(r));
        EXPECT_TRUE(proposed) << proposed.error().message();
        return proposed.value_or(SkillCandidate{});
    }

    [[nodiscard]] SkillFileTree tree(std::string const& folder) const
    {
        return load_skill_tree(store.skills_dir / folder).value();
    }
    [[nodiscard]] bool has_event(SkillCandidate const& c, std::string_view event) const
    {
        return fs::exists(skill_audit_event_path(store.review_dir, c.id, event));
    }
    // Nothing of a running approval is left: no record, no staging folder, no lease.
    void expect_no_leftovers(SkillCandidate const& c) const
    {
        EXPECT_FALSE(fs::exists(skill_transaction_path(store.review_dir, c.id)));
        EXPECT_FALSE(fs::exists(skill_approval_staging(store.skills_dir, c.id)));
        EXPECT_TRUE(list_files(store.review_dir / "leases").empty());
    }
};

TEST_F(SkillApprovalTest, CreateIsApprovedOnceAndRevertedAside)
{
    auto const created = propose(Op::Create, "New One", "c");
    auto const approved = approve_skill_candidate(store, created.id);
    ASSERT_TRUE(approved) << approved.error().message();
    EXPECT_EQ(approved->status, SkillCandidateStatus::Approved);
    EXPECT_TRUE(approved->decided_at_ms);
    auto const loaded = load_skill_candidate(store.review_dir, created.id);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, *approved);
    EXPECT_EQ(skill_tree_revision(tree("new-one")), created.proposed_revision);
    EXPECT_EQ(read_skill_metadata(store.skills_dir / "new-one", tree("new-one")).origin, SkillOrigin::AgentCreated);
    EXPECT_FALSE(fs::exists(store.review_dir / "rollbacks" / created.id));
    EXPECT_TRUE(has_event(created, "approve"));
    expect_no_leftovers(created);

    // A second approval returns the candidate unchanged; the missing event is written again.
    fs::remove(skill_audit_event_path(store.review_dir, created.id, "approve"));
    auto const second = approve_skill_candidate(store, created.id);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, *approved);
    EXPECT_TRUE(has_event(created, "approve"));
    EXPECT_EQ(reject_skill_candidate(store, created.id).error().message(), "只有待审批候选可以拒绝。");

    auto const reverted = revert_skill_candidate(store, created.id);
    ASSERT_TRUE(reverted) << reverted.error().message();
    EXPECT_EQ(reverted->status, SkillCandidateStatus::Reverted);
    EXPECT_FALSE(fs::exists(store.skills_dir / "new-one"));
    EXPECT_TRUE(fs::exists(store.review_dir / "rollbacks" / created.id / "reverted-approved-skill" / "SKILL.md"));
    EXPECT_TRUE(has_event(created, "revert"));
    EXPECT_EQ(revert_skill_candidate(store, created.id).error().message(), "只有已批准候选可以撤销。");
    EXPECT_EQ(approve_skill_candidate(store, created.id).error().message(), "只有待审批候选可以批准。");
    EXPECT_EQ(reject_skill_candidate(store, created.id).error().message(), "只有待审批候选可以拒绝。");
    expect_no_leftovers(created);
}

TEST_F(SkillApprovalTest, EditKeepsTheOldFolderAsRollbackAndGuardsLaterChanges)
{
    auto const before = tree("my-tool");
    auto const first = propose(Op::WriteFile, "my-tool", "e1", "new a", "references/a.md");
    auto const second = propose(Op::WriteFile, "my-tool", "e2", "other a", "references/a.md");
    EXPECT_EQ(revert_skill_candidate(store, first.id).error().message(), "只有已批准候选可以撤销。");

    ASSERT_TRUE(approve_skill_candidate(store, first.id));
    EXPECT_EQ(tree("my-tool").at("references/a.md"), "new a");
    auto const rollback = skill_rollback_point(store.review_dir, first.id);
    EXPECT_EQ(load_skill_tree(rollback).value(), before);
    EXPECT_TRUE(fs::exists(rollback / ".tarvex-skill.json"));
    EXPECT_TRUE(fs::exists(store.skills_dir / "my-tool" / ".tarvex-skill.json"));

    // The second was made from the old folder.
    EXPECT_EQ(approve_skill_candidate(store, second.id).error().message(), "Skill 在候选生成后已变化，拒绝覆盖。");
    EXPECT_FALSE(fs::exists(store.review_dir / "rollbacks" / second.id));
    expect_no_leftovers(second);
    EXPECT_EQ(load_skill_candidate(store.review_dir, second.id)->status, SkillCandidateStatus::Pending);

    // A later approved change blocks the revert of the first.
    auto const third = propose(Op::WriteFile, "my-tool", "e3", "third a", "references/a.md");
    ASSERT_TRUE(approve_skill_candidate(store, third.id));
    EXPECT_EQ(revert_skill_candidate(store, first.id).error().message(), "Skill 批准后已再次变化，拒绝撤销覆盖。");
    EXPECT_EQ(tree("my-tool").at("references/a.md"), "third a");

    ASSERT_TRUE(revert_skill_candidate(store, third.id));
    EXPECT_EQ(tree("my-tool").at("references/a.md"), "new a");
    EXPECT_EQ(load_skill_tree(store.review_dir / "rollbacks" / third.id / "reverted-approved-skill")
                  .value()
                  .at("references/a.md"),
              "third a");
    ASSERT_TRUE(revert_skill_candidate(store, first.id));
    EXPECT_EQ(tree("my-tool"), before);
}

TEST_F(SkillApprovalTest, DeleteWritesATombstoneThatGuardsOtherReverts)
{
    auto const edit = propose(Op::WriteFile, "my-tool", "e", "x", "references/b.md");
    ASSERT_TRUE(approve_skill_candidate(store, edit.id));
    auto const edited = tree("my-tool");
    auto const deletion = propose(Op::Delete, "my-tool", "d");
    ASSERT_TRUE(approve_skill_candidate(store, deletion.id));
    EXPECT_FALSE(fs::exists(store.skills_dir / "my-tool"));
    auto const rollback = skill_rollback_point(store.review_dir, deletion.id);
    EXPECT_EQ(load_skill_tree(rollback).value(), edited);
    EXPECT_TRUE(fs::exists(rollback / ".tarvex-skill.json"));
    auto const tombstones = load_skill_tombstones(store.review_dir).value();
    ASSERT_EQ(tombstones.size(), 1u);
    EXPECT_EQ(tombstones[0].candidate_id, deletion.id);
    EXPECT_EQ(tombstones[0].deleted_revision, deletion.base_revision);
    expect_no_leftovers(deletion);

    EXPECT_EQ(revert_skill_candidate(store, edit.id).error().message(), "该 Skill 已在备份之后删除，旧候选不得将其复活。");
    ASSERT_TRUE(revert_skill_candidate(store, deletion.id));
    EXPECT_EQ(tree("my-tool"), edited);
    EXPECT_TRUE(fs::exists(store.skills_dir / "my-tool" / ".tarvex-skill.json"));
    EXPECT_FALSE(fs::exists(skill_tombstone_path(store.review_dir, "my-tool")));
    EXPECT_FALSE(fs::exists(rollback.parent_path() / "reverted-approved-skill"));
}

TEST_F(SkillApprovalTest, AFailedStagingLeavesTheSkillAsItWas)
{
    auto const before_files = list_files(store.skills_dir / "my-tool");
    auto const before = tree("my-tool");
    auto const metadata = tarvex::testing::read_file(store.skills_dir / "my-tool" / ".tarvex-skill.json");
    auto const edit = propose(Op::WriteFile, "my-tool", "e", "x", "references/b.md");
    // A file where the staging folder must go makes writing the staging folder fail.
    write(skill_approval_staging(store.skills_dir, edit.id), "in the way");
    auto const approved = approve_skill_candidate(store, edit.id);
    ASSERT_FALSE(approved);
    EXPECT_TRUE(approved.error().message().starts_with("创建 Skill staging 目录失败: ")) << approved.error().message();
    EXPECT_EQ(tree("my-tool"), before);
    EXPECT_EQ(list_files(store.skills_dir / "my-tool"), before_files);
    EXPECT_EQ(tarvex::testing::read_file(store.skills_dir / "my-tool" / ".tarvex-skill.json"), metadata);
    EXPECT_FALSE(fs::exists(skill_rollback_point(store.review_dir, edit.id)));
    EXPECT_EQ(load_skill_candidate(store.review_dir, edit.id)->status, SkillCandidateStatus::Pending);
    EXPECT_FALSE(has_event(edit, "approve"));
    expect_no_leftovers(edit);
    EXPECT_EQ(list_files(store.skills_dir), (std::vector<std::string>{"my-tool"}));
}

TEST_F(SkillApprovalTest, RefusesBadIdsWithoutWritingAnything)
{
    for (auto const id : {"../x", "a/b", ""})
        for (auto const& decide : {approve_skill_candidate, reject_skill_candidate, revert_skill_candidate})
            EXPECT_EQ(decide(store, id).error().message(), "Skill lease ID 无效。") << id;
    EXPECT_FALSE(fs::exists(store.review_dir));
    EXPECT_TRUE(approve_skill_candidate(store, "0d6f8b52-3c1e-4a7b-9f1d-2e5c8a9b0c11").error().message().starts_with(
        "读取 Skill 候选失败: "));
    EXPECT_TRUE(list_files(store.review_dir / "leases").empty());
}

template <class T>
std::future<T> spawn(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future);
}

TEST_F(SkillApprovalTest, TheGateKeepsTwoApprovalsOfOneFolderApart)
{
    SkillFileTree big{{"SKILL.md", std::string(tool_md)}};
    for (int i = 0; i < 300; ++i)
        big["references/f" + std::to_string(i) + ".md"] = std::string(2000, 'x');
    write_skill("big", big);
    Runtime runtime{2, 4};
    for (int round = 0; round < 3; ++round) {
        auto const a = propose(Op::WriteFile, "big", "a" + std::to_string(round), "A", "references/new.md");
        auto const b = propose(Op::WriteFile, "big", "b" + std::to_string(round), "B", "references/new.md");
        auto first = spawn(runtime, approve_skill_candidate_task(runtime, store, a.id));
        auto second = spawn(runtime, approve_skill_candidate_task(runtime, store, b.id));
        auto const results = std::array{first.get(), second.get()};
        auto const won = std::ranges::count_if(results, [](auto const& r) { return r.has_value(); });
        ASSERT_EQ(won, 1) << round;
        auto const& lost = results[0] ? results[1] : results[0];
        EXPECT_EQ(lost.error().message(), "Skill 在候选生成后已变化，拒绝覆盖。");
        auto const& winner = results[0] ? a : b;
        EXPECT_EQ(skill_tree_revision(tree("big")), winner.proposed_revision);
        EXPECT_TRUE(list_files(store.review_dir / "transactions").empty());
        EXPECT_EQ(list_files(store.skills_dir), (std::vector<std::string>{"big", "my-tool"}));
        // Back to the common base for the next round.
        ASSERT_TRUE(revert_skill_candidate(store, winner.id));
    }
}

asio::awaitable<std::shared_ptr<SkillStoreGateHold>> hold_gate(Runtime& runtime, fs::path review_dir)
{
    auto entered = co_await enter_skill_store_gate(runtime, review_dir);
    if (!entered)
        co_return nullptr;
    co_return std::make_shared<SkillStoreGateHold>(std::move(*entered));
}

TEST_F(SkillApprovalTest, RecoveryWaitsForAHeldGate)
{
    Runtime runtime{2, 4};
    auto const edit = propose(Op::WriteFile, "my-tool", "e", "x", "references/b.md");
    auto held = spawn(runtime, hold_gate(runtime, store.review_dir)).get();
    ASSERT_TRUE(held);
    // What an approval holding the gate has written so far.
    write(skill_transaction_path(store.review_dir, edit.id),
          skill_approval_transaction_text({edit.id, unix_millis_now()}));
    auto recovery = spawn(runtime, recover_interrupted_skill_approvals_task(runtime, store));
    EXPECT_EQ(recovery.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(fs::exists(skill_transaction_path(store.review_dir, edit.id)));
    EXPECT_FALSE(has_event(edit, "approval_recovered_aborted"));
    held->guard.unlock();
    auto const recovered = recovery.get();
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_EQ(*recovered, 1u);
    EXPECT_TRUE(has_event(edit, "approval_recovered_aborted"));
}

TEST_F(SkillApprovalTest, SkillManageRecoversFirstThenReadsTheArguments)
{
    Runtime runtime{2, 4};
    auto const manage = [&](std::string arguments) {
        return spawn(runtime, skill_manage_task(runtime, store, std::move(arguments))).get();
    };
    auto const bad = manage(R"({"operation":"create","skill":"x"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "skill_manage 参数无效: missing field `idempotencyKey`");

    auto const edit = propose(Op::WriteFile, "my-tool", "e", "x", "references/b.md");
    write(skill_transaction_path(store.review_dir, edit.id), "{");
    auto const blocked = manage(R"({"operation":"delete","skill":"my-tool","idempotencyKey":"d","reason":"r"})");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().message().starts_with("解析 Skill 审批事务失败: ")) << blocked.error().message();
    EXPECT_EQ(list_files(store.review_dir / "candidates").size(), 1u);

    fs::remove(skill_transaction_path(store.review_dir, edit.id));
    auto const made = manage(R"({"operation":"delete","skill":"my-tool","idempotencyKey":"d","reason":"r"})");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->operation, Op::Delete);
}

// A decision reads the candidate it decides, and what it used returns when it ends: approving 50
// imported candidates of a store holding 20 MB of them, one after another in one program, leaves
// the resident size within a few candidates' files of where it stood.
TEST_F(SkillApprovalTest, ApprovalsOneAfterAnotherKeepTheResidentSizeWhereItStood)
{
    if (!tarvex::testing::malloc_is_the_c_librarys)
        GTEST_SKIP() << "the sanitizer's allocator, not malloc, holds what a decision frees";
    auto const home = directory / "hermes";
    std::string notes;
    for (int line = 0; notes.size() < (96 << 10); ++line)
        notes += "line " + std::to_string(line) + " of the notes a long imported skill carries with it\n";
    for (int i = 0; i < 100; ++i) {
        auto const name = fmt::format("skill-{:03}", i);
        write(home / "skills" / name / "SKILL.md", "---\nname: " + name + "\ndescription: d\n---\nbody\n");
        write(home / "skills" / name / "references" / "notes.md", std::to_string(i) + notes);
    }
    auto const imported = import_hermes_skills(store, home);
    ASSERT_TRUE(imported) << imported.error().message();
    ASSERT_EQ(imported->candidates.size(), 100u);
    std::uintmax_t stored = 0;
    std::uintmax_t largest = 0;
    for (auto const& entry : fs::directory_iterator(store.review_dir / "candidates")) {
        stored += entry.file_size();
        largest = std::max(largest, entry.file_size());
    }
    ASSERT_GE(stored, 20u << 20);

    Runtime runtime{2, 4};
    auto const approve = [&](std::size_t at) {
        auto const approved =
            spawn(runtime, approve_skill_candidate_task(runtime, store, imported->candidates[at].id)).get();
        ASSERT_TRUE(approved) << approved.error().message();
        EXPECT_EQ(approved->status, SkillCandidateStatus::Approved);
    };
    // The first decisions on each blocking thread meet its first allocations.
    for (std::size_t at = 0; at < 4; ++at)
        approve(at);
    auto const before = tarvex::testing::resident_bytes();
    for (std::size_t at = 4; at < 54; ++at)
        approve(at);
    auto const after = tarvex::testing::resident_bytes();
    EXPECT_LT(after, before + 8 * largest) << "resident " << before << " -> " << after << " bytes; a candidate file "
                                           << largest << " bytes, the store " << stored;
    EXPECT_EQ(list_files(store.skills_dir).size(), 55u);
}

// What a process killed inside an approval leaves: the record with the old folder at its rollback
// point and a half-written staging folder, or the new folder in place with the candidate still
// pending. A decision first finishes or undoes that, then decides.
TEST_F(SkillApprovalTest, DecisionsFirstSettleWhatAKilledApprovalLeft)
{
    Runtime runtime{2, 4};
    auto const folder = store.skills_dir / "my-tool";
    auto const killed_inside = [&](SkillCandidate const& c) {
        write(skill_transaction_path(store.review_dir, c.id), skill_approval_transaction_text({c.id, unix_millis_now()}));
        fs::create_directories(skill_rollback_point(store.review_dir, c.id).parent_path());
        fs::rename(folder, skill_rollback_point(store.review_dir, c.id));
    };

    // Killed while the new folder was being written: approving again gives the proposed content.
    auto const edit = propose(Op::WriteFile, "my-tool", "e", "second", "references/a.md");
    killed_inside(edit);
    write(skill_approval_staging(store.skills_dir, edit.id) / "SKILL.md", "---\nname: My");
    auto const approved = spawn(runtime, approve_skill_candidate_task(runtime, store, edit.id)).get();
    ASSERT_TRUE(approved) << approved.error().message();
    EXPECT_EQ(approved->status, SkillCandidateStatus::Approved);
    EXPECT_EQ(tree("my-tool").at("references/a.md"), "second");
    EXPECT_TRUE(has_event(edit, "approval_recovered_aborted"));
    expect_no_leftovers(edit);

    // Killed after the new folder entered: recovery approves the candidate, so a rejection finds
    // it decided instead of "rejecting" a skill that stays active.
    auto const next = propose(Op::WriteFile, "my-tool", "f", "third", "references/a.md");
    auto proposed = tree("my-tool");
    proposed["references/a.md"] = "third";
    killed_inside(next);
    write_skill("my-tool", proposed);
    auto const rejected = spawn(runtime, reject_skill_candidate_task(runtime, store, next.id)).get();
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().message(), "只有待审批候选可以拒绝。");
    EXPECT_EQ(load_skill_candidate(store.review_dir, next.id)->status, SkillCandidateStatus::Approved);
    EXPECT_TRUE(has_event(next, "approve"));
    EXPECT_EQ(tree("my-tool").at("references/a.md"), "third");
    expect_no_leftovers(next);
}

// After a restart every lease was left by a dead process: start-up frees them in the store of
// every profile at once, where a running program waits out their time to live.
TEST_F(SkillApprovalTest, StartUpRecoveryFreesTheLeasesOfADeadProgramInEveryProfile)
{
    Runtime runtime{2, 4};
    SkillStoreConfig config;
    config.data_dir = directory / "data";
    auto const candidate_in = [&](ProceduralSkillStore const& profile, std::string key) {
        EXPECT_TRUE(write_skill_tree(profile.skills_dir / "my-tool", {{"SKILL.md", std::string(tool_md)}}));
        SkillManageRequest r;
        r.operation = Op::WriteFile;
        r.skill = "my-tool";
        r.idempotency_key = std::move(key);
        r.reason = "why";
        r.content = "x";
        r.path = "references/b.md";
        auto proposed = propose_skill_candidate(profile, std::move(r));
        EXPECT_TRUE(proposed) << proposed.error().message();
        auto const c = proposed.value_or(SkillCandidate{});
        // The lease of an approval that was running when the program was killed.
        write(profile.review_dir / "leases" / (c.id + ".lease"), std::to_string(unix_millis_now()));
        return c;
    };
    std::vector<std::pair<ProceduralSkillStore, SkillCandidate>> profiles;
    for (std::string const name : {"default", "work"}) {
        auto profile = profile_skill_store_paths(config, "__local__", name);
        auto c = candidate_in(profile, "k-" + name);
        profiles.emplace_back(std::move(profile), std::move(c));
    }
    auto const busy = spawn(runtime, approve_skill_candidate_task(runtime, profiles[0].first, profiles[0].second.id)).get();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "该 Skill 候选正在由另一任务处理。");

    spawn(runtime, recover_skill_stores_at_startup(runtime, config)).get();
    for (auto const& [profile, c] : profiles) {
        EXPECT_TRUE(list_files(profile.review_dir / "leases").empty()) << profile.review_dir;
        auto const approved = spawn(runtime, approve_skill_candidate_task(runtime, profile, c.id)).get();
        ASSERT_TRUE(approved) << approved.error().message();
        EXPECT_EQ(approved->status, SkillCandidateStatus::Approved);
    }
}

// A kill in the middle of a write leaves its staged folder; the next start removes every one of
// them, wherever such a folder is made: the shared skills folder, the skills folder of a profile
// that has no review folder yet, and the rollback folders of a profile's review folder. A
// running write's folder stays.
TEST_F(SkillApprovalTest, StartUpSweepsEveryPlaceAStagedFolderIsMade)
{
    Runtime runtime{2, 4};
    SkillStoreConfig config;
    config.data_dir = directory / "data";
    config.roots = {directory / "data" / "skills"};
    auto const fresh = profile_skill_store_paths(config, "__local__", "fresh"); // no review folder
    auto const reviewed = profile_skill_store_paths(config, "__local__", "reviewed");
    fs::create_directories(reviewed.review_dir);
    auto const rollbacks = reviewed.review_dir / "rollbacks" / "0b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a";
    constexpr std::string_view uuid = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";

    struct Place {
        fs::path folder;
        std::vector<std::string_view> starts; // of the staged folders written there
    };
    std::vector<Place> const places = {
        {config.roots.front(), {".installing-import-", ".installing-pdf-", ".uninstalling-skill-"}},
        {fresh.skills_dir, {".skill-create-", ".uninstalling-skill-"}},
        {reviewed.skills_dir, {".skill-create-", ".uninstalling-skill-"}},
        {rollbacks, {".skill-restore-"}},
    };
    std::vector<fs::path> killed;
    std::vector<install::StagingFolder> running;
    for (auto const& place : places) {
        for (auto const start : place.starts) {
            killed.push_back(place.folder / (std::string(start) + std::string(uuid)));
            write(killed.back() / "SKILL.md", "---\nname: Half\n---\nBody");
        }
        auto held = install::StagingFolder::make(place.folder, place.starts.front());
        ASSERT_TRUE(held) << place.folder;
        running.push_back(std::move(*held));
    }

    spawn(runtime, recover_skill_stores_at_startup(runtime, config)).get();
    for (auto const& folder : killed)
        EXPECT_FALSE(fs::exists(folder)) << folder;
    for (auto const& held : running)
        EXPECT_TRUE(fs::exists(held.path())) << held.path();
}

} // namespace
} // namespace tarvex::skills

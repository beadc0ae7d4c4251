/*
 * Restores a bundle exported from one store into another and checks what arrives on disk. The
 * fixture fills the source through real proposals and approvals, so the bundle holds records as
 * the program writes them; the tests then alter copies of it. A restore adds missing candidates,
 * rollback points, tombstones and audit events, but brings an absent skill back as a pending
 * candidate, and its folder appears after approve_skill_candidate has run. What the target already
 * holds takes precedence, which is why several tests seed the target before they restore.
 */
#include "skills/procedural/skill_backup_restore.hpp"

#include <gtest/gtest.h>

#include "skill_store_fixture.hpp"
#include "skills/procedural/skill_approval.hpp"
#include "skills/procedural/skill_backup_export.hpp"
#include "skills/procedural/skill_proposal.hpp"
#include "support/capture_log.hpp"
#include "support/files.hpp"

namespace tarvex::skills {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::SkillStoreTest;
using Op = SkillCandidateOperation;

std::string skill_md(std::string_view name) { return "---\nname: " + std::string(name) + "\ndescription: d\n---\nbody\n"; }

// A source store with an approved edit of "my-tool" (with rollback files), a deleted "gone"
// (with its tombstone) and a pending proposal; `bundle` is its backup.
class SkillRestoreTest : public SkillStoreTest {
protected:
    // The order matters: the skill folders must exist before a proposal can refer to them, the
    // edit is approved before the second proposal for the same skill is made, and the export comes
    // last so that it sees all of it. The checks are EXPECT because gtest's fatal assertions
    // cannot be used in a constructor.
    SkillRestoreTest()
        : source{{directory / "src" / "skills"}, directory / "src" / "skills", directory / "src" / "skill-review"},
          target{{directory / "dst" / "skills"}, directory / "dst" / "skills", directory / "dst" / "skill-review"}
    {
        write_skill_to(source, "my-tool", {{"SKILL.md", skill_md("My Tool")}, {"references/a.md", "a"}});
        write_skill_to(source, "gone", {{"SKILL.md", skill_md("Gone")}});
        // Holds the candidate as it was proposed, before the approval on the next line; its
        // rollback_files are what the tests later expect to find at the rollback point.
        edit = propose(Op::WriteFile, "my-tool", "e", "b");
        EXPECT_TRUE(approve_skill_candidate(source, edit.id));
        deletion = propose(Op::Delete, "gone", "d");
        EXPECT_TRUE(approve_skill_candidate(source, deletion.id));
        pending = propose(Op::WriteFile, "my-tool", "p", "c");
        bundle = export_skills_backup(source).value();
    }

    // Returns void because ASSERT_TRUE needs that. A failed assertion leaves this helper alone,
    // and the caller goes on.
    static void write_skill_to(ProceduralSkillStore const& store, std::string const& folder, SkillFileTree const& tree)
    {
        ASSERT_TRUE(write_skill_tree(store.skills_dir / folder, tree));
        ASSERT_TRUE(write_skill_metadata(store.skills_dir / folder, SkillOrigin::UserCreated));
    }
    // Always proposes to the source store. The path is filled in for a deletion as well, where
    // content stays unset, so one request shape serves both operations.
    SkillCandidate propose(Op operation, std::string skill, std::string key, std::optional<std::string> content = {})
    {
        SkillManageRequest r;
        r.operation = operation;
        r.skill = std::move(skill);
        r.idempotency_key = std::move(key);
        r.reason = "why";
        r.content = std::move(content);
        r.path = "references/a.md";
        return propose_skill_candidate(source, std::move(r)).value();
    }
    [[nodiscard]] std::vector<SkillCandidate> candidates() const { return load_skill_candidates(target.review_dir).value(); }

    ProceduralSkillStore source;
    ProceduralSkillStore target;
    SkillCandidate edit;
    SkillCandidate deletion;
    SkillCandidate pending;
    SkillBackupBundle bundle;
};

// Another format refuses the bundle before anything is written; a record that fails its own
// checks is left out alone, named by its list and place with its refusal, and the rest comes in.
TEST_F(SkillRestoreTest, AnotherFormatRefusesTheBundleAndAnUnsafeRecordOnlyItself)
{
    // Altered in a copy, since the untouched bundle is needed again further down.
    auto changed = bundle;
    changed.format_version = 2;
    auto const refused = restore_skills_backup(target, changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "不支持的 Skills 备份版本。");
    EXPECT_FALSE(fs::exists(target.review_dir));
    EXPECT_FALSE(fs::exists(target.skills_dir));

    ProceduralSkillStore const whole{{directory / "whole" / "skills"}, directory / "whole" / "skills",
                                     directory / "whole" / "skill-review"};
    // The number an unaltered bundle yields in a store of its own. Using a third store keeps the
    // target empty for the last restore of this test.
    auto const all = restore_skills_backup(whole, bundle).value().count;
    // Places count from zero: with five audit events the last one is reported as "auditEvents/4".
    auto const last_event = "auditEvents/" + std::to_string(bundle.audit_events.size() - 1);
    struct Case {
        std::string name;
        std::function<void(SkillBackupBundle&)> change;
        std::string skipped;
        std::string expected;
        // The restore's count is about candidates, so a refused audit event or tombstone leaves it
        // unchanged and has 0 here.
        std::uint64_t lost; // candidates left out
    };
    std::vector<Case> const cases = {
        {"hyphen in the last audit event", [](auto& b) { b.audit_events.back()["event"] = "a-b"; }, last_event,
         "Skills 备份审计事件包含不安全 ID。", 0},
        {"audit candidate id", [](auto& b) { b.audit_events.front()["candidateId"] = "../x"; }, "auditEvents/0",
         "Skills 备份审计事件包含不安全 ID。", 0},
        {"climbing change path", [](auto& b) { b.candidates.front()["changes"][0]["path"] = "references/../../x"; },
         "candidates/0", "Skills 备份候选包含不安全路径或 ID。", 1},
        {"top-level rollback key", [](auto& b) { b.candidates.front()["rollbackFiles"]["notes.md"] = "x"; },
         "candidates/0", "Skills 备份候选包含不安全路径或 ID。", 1},
        {"candidate id with a slash", [](auto& b) { b.candidates.front()["id"] = "a/b"; }, "candidates/0",
         "Skills 备份候选包含不安全路径或 ID。", 1},
        {"candidate folder climbing", [](auto& b) { b.candidates.front()["skillFolder"] = "../x"; }, "candidates/0",
         "Skills 备份候选包含不安全路径或 ID。", 1},
        {"candidate folder", [](auto& b) { b.candidates.front()["skillFolder"] = "My-Tool"; }, "candidates/0",
         "Skills 备份候选包含不安全路径或 ID。", 1},
        {"candidate that does not decode", [](auto& b) { b.candidates.front()["status"] = 3; }, "candidates/0", "", 1},
        {"tombstone candidate id", [](auto& b) { b.tombstones.front()["candidateId"] = "x"; }, "tombstones/0",
         "Skills 备份 tombstone 路径无效。", 0},
        {"tombstone folder", [](auto& b) { b.tombstones.front()["folder"] = ".."; }, "tombstones/0",
         "Skills 备份 tombstone 路径无效。", 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.name);
        auto tampered = bundle;
        c.change(tampered);
        // A fresh store for each case. In a shared one, the candidates restored by the case before
        // would already be present and the count would drop for the wrong reason.
        auto const root = directory / ("case" + std::to_string(i));
        ProceduralSkillStore const store{{root / "skills"}, root / "skills", root / "skill-review"};
        auto const restored = restore_skills_backup(store, tampered);
        ASSERT_TRUE(restored) << restored.error().message();
        // Fatal, because the lines below index the first skipped item.
        ASSERT_EQ(restored->skipped.size(), 1u);
        EXPECT_EQ(restored->skipped[0].name, c.skipped);
        if (c.expected.empty())
            EXPECT_TRUE(restored->skipped[0].reason.starts_with("解析 Skills 备份失败: ")) << restored->skipped[0].reason;
        else
            EXPECT_EQ(restored->skipped[0].reason, c.expected);
        EXPECT_EQ(restored->count, all - c.lost);
        // Where a climbing name would land: skillFolder "../x" taken from root/skills resolves to
        // root/x.
        EXPECT_FALSE(fs::exists(root / "x"));
    }
    // An audit event's own id may be anything, and a candidate id of 32 digits is a UUID.
    auto loose = bundle;
    loose.audit_events.front()["id"] = "not a uuid";
    auto const id = loose.candidates.back()["id"].get<std::string>();
    auto plain = id;
    // A hyphenated UUID has 36 characters, four of them hyphens, so 32 remain. The path check
    // below uses this spelling, which shows that the id is kept as given and not rewritten with
    // hyphens.
    std::erase(plain, '-');
    loose.candidates.back()["id"] = plain;
    auto const taken = restore_skills_backup(target, loose);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_TRUE(taken->skipped.empty());
    EXPECT_TRUE(fs::exists(skill_candidate_path(target.review_dir, plain)));
}

// What the program creates, its backup restores: a skill the user named "数据 分析" lives in
// "数据-分析". A skill that fails its own checks is left out alone and logged; the others and the
// records of the bundle come back.
TEST_F(SkillRestoreTest, EveryFolderNameOfOursRestoresAndABadSkillFailsOnlyItself)
{
    // Builds an activeSkills entry with the same keys as an export. "files" is set to an object
    // before the loop so that a skill without files gives {} and not null.
    auto const entry = [](std::string folder, SkillFileTree files) {
        ordered_json e;
        e["folder"] = std::move(folder);
        e["origin"] = "user_created";
        e["files"] = ordered_json::object();
        for (auto const& [path, text] : files)
            e["files"][path] = text;
        return e;
    };
    auto mixed = bundle;
    std::vector<ordered_json> const good{entry("数据-分析", {{"SKILL.md", skill_md("数据 分析")}}),
                                         entry("café-helper-2", {{"SKILL.md", skill_md("Café helper 2")}}),
                                         // A long name cut at 64 characters right after a hyphen.
                                         entry(std::string(63, 'b') + "-", {{"SKILL.md", skill_md("Cut")}})};
    // One entry for each way to be refused: upper case, a space, "..", a leading dot, a slash, 81
    // characters, no SKILL.md, and a folder that is not a string. The accepted name of 63 letters
    // and a hyphen has 64 characters.
    std::vector<ordered_json> const bad{
        entry("Upper", {{"SKILL.md", skill_md("Upper")}}),
        entry("a b", {{"SKILL.md", skill_md("a b")}}),
        entry("..", {{"SKILL.md", skill_md("dots")}}),
        entry(".hidden", {{"SKILL.md", skill_md("hidden")}}),
        entry("x/y", {{"SKILL.md", skill_md("slash")}}),
        entry(std::string(81, 'a'), {{"SKILL.md", skill_md("long")}}),
        entry("no-skill-md", {{"references/a.md", "a"}}),
        ordered_json{{"folder", 3}, {"origin", "user_created"}, {"files", ordered_json::object()}},
    };
    // The bad entries go in first, so the good ones are reached only if the restore carries on
    // after a refusal.
    for (auto const& e : bad)
        mixed.active_skills.push_back(e);
    for (auto const& e : good)
        mixed.active_skills.push_back(e);
    // Must exist before the restore runs, or the messages about the bad skills would not be
    // captured.
    tarvex::testing::CaptureLog log;
    auto const restored = restore_skills_backup(target, mixed);
    ASSERT_TRUE(restored) << restored.error().message();
    // The three candidates of the bundle, one made for "my-tool" and one per good skill.
    EXPECT_EQ(restored->count, 4u + good.size());
    std::vector<std::string> made;
    // The actor tells candidates made by this restore from those the bundle carried, whose skill
    // folders may be the same.
    for (auto const& c : candidates())
        if (c.source.actor == "backup_restore")
            made.push_back(c.skill_folder);
    std::ranges::sort(made);
    std::vector<std::string> expected{"my-tool"};
    for (auto const& e : good)
        expected.push_back(e["folder"].get<std::string>());
    std::ranges::sort(expected);
    EXPECT_EQ(made, expected);
    EXPECT_EQ(log.with_target("tarvex::skills::procedural").size(), bad.size());

    // Approving the restored candidate brings the folder back under its own name.
    for (auto const& c : candidates()) {
        // The loop walks a list that was loaded before it began, so approving a candidate here
        // does not disturb the iteration.
        if (c.skill_folder == "数据-分析") {
            ASSERT_TRUE(approve_skill_candidate(target, c.id));
        }
    }
    EXPECT_EQ(load_skill_tree(target.skills_dir / "数据-分析").value().at("SKILL.md"), skill_md("数据 分析"));
}

TEST_F(SkillRestoreTest, ProposesAbsentSkillsAndAddsTheRecordsOnce)
{
    auto const restored = restore_skills_backup(target, bundle);
    ASSERT_TRUE(restored) << restored.error().message();
    // Three candidates of the bundle and one made for "my-tool"; "gone" is tombstoned.
    EXPECT_EQ(restored->count, 4u);
    // A restore writes records only; no skill becomes active until someone approves its candidate.
    EXPECT_FALSE(fs::exists(target.skills_dir));
    auto const all = candidates();
    ASSERT_EQ(all.size(), 4u);
    auto const made = std::ranges::find_if(all, [](auto const& c) { return c.source.actor == "backup_restore"; });
    ASSERT_NE(made, all.end());
    EXPECT_EQ(made->skill_folder, "my-tool");
    EXPECT_EQ(made->operation, Op::Create);
    EXPECT_EQ(made->status, SkillCandidateStatus::Pending);
    // The source recorded "my-tool" as UserCreated. Coming from a backup, it is proposed as an
    // external skill instead.
    EXPECT_EQ(made->origin, SkillOrigin::ExternalInstalled);
    // The source's folder already contains the approved edit, "b" in references/a.md, so the new
    // candidate proposes the edited state and not the original "a".
    EXPECT_EQ(made->proposed_revision, skill_tree_revision(load_skill_tree(source.skills_dir / "my-tool").value()));
    EXPECT_TRUE(made->idempotency_key.starts_with("backup-restore-"));
    EXPECT_TRUE(fs::exists(skill_audit_event_path(target.review_dir, made->id, "proposal")));
    EXPECT_EQ(load_skill_candidate(target.review_dir, edit.id)->status, SkillCandidateStatus::Approved);
    // The approved edit gets its rollback point back with the files saved in the candidate. The
    // metadata file is checked on its own in the next line, as it is not compared through the
    // tree.
    EXPECT_EQ(load_skill_tree(skill_rollback_point(target.review_dir, edit.id)).value(), edit.rollback_files);
    EXPECT_TRUE(fs::exists(skill_rollback_point(target.review_dir, edit.id) / ".tarvex-skill.json"));
    EXPECT_TRUE(fs::exists(skill_rollback_point(target.review_dir, deletion.id)));
    // Never approved in the source, so there is nothing to roll back, though the candidate itself
    // is restored.
    EXPECT_FALSE(fs::exists(skill_rollback_point(target.review_dir, pending.id)));
    EXPECT_EQ(load_skill_tombstones(target.review_dir).value(), load_skill_tombstones(source.review_dir).value());
    EXPECT_TRUE(fs::exists(skill_audit_event_path(target.review_dir, edit.id, "approve")));
    EXPECT_TRUE(list_files(target.review_dir / "leases").empty());

    // Again: nothing new, nothing changed.
    auto const before = tarvex::testing::read_file(skill_candidate_path(target.review_dir, made->id));
    EXPECT_EQ(restore_skills_backup(target, bundle)->count, 0u);
    EXPECT_EQ(candidates().size(), 4u);
    EXPECT_EQ(tarvex::testing::read_file(skill_candidate_path(target.review_dir, made->id)), before);

    // Once the made candidate is approved the folder exists and is left alone.
    ASSERT_TRUE(approve_skill_candidate(target, made->id));
    EXPECT_EQ(restore_skills_backup(target, bundle)->count, 0u);
    EXPECT_EQ(candidates().size(), 4u);
}

TEST_F(SkillRestoreTest, TheStoresTombstoneAndCandidatesWin)
{
    // The target deleted "my-tool" itself: its tombstone stands, the skill stays away and only the
    // candidate the tombstone names comes back for that folder.
    SkillTombstone const own{"my-tool", "0d6f8b52-3c1e-4a7b-9f1d-2e5c8a9b0c11", std::nullopt, 7};
    ASSERT_TRUE(write_skill_tombstone(target.review_dir, own));
    // The target holds the approved edit as still pending.
    auto stale = edit;
    stale.status = SkillCandidateStatus::Pending;
    ASSERT_TRUE(write_skill_candidate(target.review_dir, stale));
    auto with_theirs = bundle;
    // The bundle's tombstone is the later one, 9 against 7, and names a candidate the bundle
    // holds. The store's own still stands, so the later time does not decide.
    with_theirs.tombstones.push_back(skill_tombstone_json({"my-tool", edit.id, std::nullopt, 9}));
    auto const restored = restore_skills_backup(target, with_theirs);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(restored->count, 1u); // the deletion's candidate only
    auto tombstones = load_skill_tombstones(target.review_dir).value();
    // Sorted by folder because the load order is not what is tested: "gone" comes before
    // "my-tool", which is also the order of the expected list.
    std::ranges::sort(tombstones, {}, &SkillTombstone::folder);
    EXPECT_EQ(tombstones, (std::vector<SkillTombstone>{load_skill_tombstones(source.review_dir)->front(), own}));
    EXPECT_FALSE(fs::exists(skill_candidate_path(target.review_dir, pending.id)));
    EXPECT_EQ(load_skill_candidate(target.review_dir, edit.id)->status, SkillCandidateStatus::Pending);
    // With the tombstone in place the edit gets no rollback point either; the next test has no
    // tombstone, and there the point is written.
    EXPECT_FALSE(fs::exists(skill_rollback_point(target.review_dir, edit.id)));
    // The stale edit written above and the candidate of the deletion.
    EXPECT_EQ(candidates().size(), 2u);
}

TEST_F(SkillRestoreTest, AnExistingPendingFileStaysAndItsRollbackPointIsStillWritten)
{
    auto stale = edit;
    stale.status = SkillCandidateStatus::Pending;
    // Written before the restore, so the candidate's file exists while its rollback point does
    // not. The two are handled apart: the file keeps its Pending status and the missing point is
    // filled in.
    ASSERT_TRUE(write_skill_candidate(target.review_dir, stale));
    ASSERT_TRUE(restore_skills_backup(target, bundle));
    EXPECT_EQ(load_skill_candidate(target.review_dir, edit.id)->status, SkillCandidateStatus::Pending);
    EXPECT_EQ(load_skill_tree(skill_rollback_point(target.review_dir, edit.id)).value(), edit.rollback_files);
}

TEST_F(SkillRestoreTest, AFailedRollbackPointLeavesNoPartOfIt)
{
    // "references/a" is written as a file, then "references/a/b" needs it as a folder.
    auto broken = bundle;
    for (auto& candidate : broken.candidates)
        if (candidate["id"] == edit.id) {
            // The file precedes the folder both in the order of insertion and in name order, so
            // the clash comes up whichever of the two the writer follows.
            candidate["rollbackFiles"]["references/a"] = "file";
            candidate["rollbackFiles"]["references/a/b"] = "below";
        }
    auto const restored = restore_skills_backup(target, broken);
    // Unlike a record that fails its own checks, an error while writing ends the restore with a
    // failure instead of an entry in skipped.
    ASSERT_FALSE(restored);
    EXPECT_TRUE(restored.error().message().starts_with("创建 Skill 子目录失败: ")) << restored.error().message();
    EXPECT_FALSE(fs::exists(skill_rollback_point(target.review_dir, edit.id)));
    // The point is absent above; this also rules out partly written files under any other name in
    // the candidate's rollback folder.
    EXPECT_TRUE(list_files(target.review_dir / "rollbacks" / edit.id).empty());

    // Repaired, the same restore completes the point.
    ASSERT_TRUE(restore_skills_backup(target, bundle));
    EXPECT_EQ(load_skill_tree(skill_rollback_point(target.review_dir, edit.id)).value(), edit.rollback_files);
}

} // namespace
} // namespace tarvex::skills

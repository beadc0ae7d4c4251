/*
 * Moves skills from a store into a Hermes layout, a target folder with a skills subfolder, and
 * back again, using real folders, links and a FIFO. The export gathers skills from the profile's
 * folder and the shared root and writes each distinct one once. The import turns each folder of
 * such a layout into a pending candidate, which becomes a skill only on approval. Both directions
 * list a refused folder with its reason in skipped and go on, and keep an error for what stops the
 * whole run. Expected lists are ordered, so a change of order fails the tests too.
 */
#include "skills/procedural/skill_hermes.hpp"

#include <map>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "skill_store_fixture.hpp"
#include "skills/procedural/skill_active.hpp"
#include "skills/procedural/skill_approval.hpp"
#include "skills/procedural/skill_proposal.hpp"

namespace tarvex::skills {
namespace {

namespace fs = std::filesystem;
using testing::SkillStoreTest;

// The smallest SKILL.md these tests expect to pass the structure check: front matter with a name
// and a description, then a body. The name in it is independent of the folder's name.
std::string skill_md(std::string_view name) { return "---\nname: " + std::string(name) + "\ndescription: d\n---\nbody\n"; }

class HermesExportTest : public SkillStoreTest {};

TEST_F(HermesExportTest, CopiesEveryListedSkillWithoutMetadata)
{
    // The missing parent "out" is created along the way, and an empty store still produces an
    // empty skills folder instead of an error.
    auto const target = directory / "out" / "deep";
    EXPECT_EQ(export_hermes_skills(store, target)->count, 0u);
    EXPECT_TRUE(list_files(target / "skills").empty());
    EXPECT_EQ(list_files(target), (std::vector<std::string>{"skills"}));

    write_skill("one", {{"SKILL.md", skill_md("One")}, {"scripts/run.sh", "echo"}});
    write(shared_root() / "one" / "SKILL.md", skill_md("Shadowed"));
    write(shared_root() / "two" / "SKILL.md", skill_md("Two"));
    // Without a SKILL.md a folder is not listed as a skill, so it is neither exported nor named in
    // skipped.
    write(shared_root() / "no-skill-md" / "references" / "a.md", "a");
    fs::create_directory_symlink(shared_root() / "two", store.skills_dir / "linked");
    // Folders the program names from what the user typed ("数据 分析", "Café helper 2").
    write_skill("数据-分析", {{"SKILL.md", skill_md("数据 分析")}});
    write_skill("café-helper-2", {{"SKILL.md", skill_md("Café helper 2")}});
    // A new target is needed, because the first one now holds a skills folder and a second export
    // into it would be refused.
    auto const second = directory / "second";
    auto const exported = export_hermes_skills(store, second);
    ASSERT_TRUE(exported) << exported.error().message();
    // The profile's link to a shared folder is that folder, written once under its own name;
    // "Shadowed" is listed too, but the profile's folder of its folder's name takes its place. Both
    // are named.
    EXPECT_EQ(exported->count, 4u);
    EXPECT_EQ(exported->skipped, (std::vector<SkippedItem>{{"linked", "Skill 目录所指的目录已作为 two 导出。"},
                                                           {"one", "Skill 目录名与后续目录中的 Skill 重复：one"}}));
    EXPECT_EQ(list_files(second / "skills"), (std::vector<std::string>{"café-helper-2", "one", "two", "数据-分析"}));
    EXPECT_EQ(load_skill_tree(second / "skills" / "two").value(), (SkillFileTree{{"SKILL.md", skill_md("Two")}}));
    EXPECT_EQ(load_skill_tree(second / "skills" / "数据-分析").value(), (SkillFileTree{{"SKILL.md", skill_md("数据 分析")}}));
    EXPECT_EQ(load_skill_tree(second / "skills" / "one").value(),
              (SkillFileTree{{"SKILL.md", skill_md("One")}, {"scripts/run.sh", "echo"}}));
    // The copy carries only the tree, so the origin, revision and times recorded in this store do
    // not travel with it.
    EXPECT_FALSE(fs::exists(second / "skills" / "one" / ".tarvex-skill.json"));
    // Nothing but skills may remain in the target; a work folder left by the export would show up
    // here.
    EXPECT_EQ(list_files(second), (std::vector<std::string>{"skills"}));
}

// A folder and a plain file named skills both count as present. The separate check gives the same
// refusal as the export, so a caller can ask beforehand, and the export still refuses by itself if
// nobody asked.
TEST_F(HermesExportTest, RefusesATargetHoldingSkillsBeforeWritingAnything)
{
    write_skill("good", {{"SKILL.md", skill_md("Good")}});
    write(directory / "has-folder" / "skills" / "x", "x");
    write(directory / "has-file" / "skills", "x");
    for (auto const* name : {"has-folder", "has-file"}) {
        auto const target = directory / name;
        auto const before = list_files(target);
        EXPECT_EQ(check_hermes_skills_export(target).error().message(), "Hermes 导出目标已包含 skills 目录；拒绝覆盖。");
        EXPECT_EQ(export_hermes_skills(store, target).error().message(), "Hermes 导出目标已包含 skills 目录；拒绝覆盖。");
        EXPECT_EQ(list_files(target), before);
    }
    // A target that does not exist yet passes the check.
    EXPECT_TRUE(check_hermes_skills_export(directory / "fresh"));
}

// A folder the user made by hand under a name Hermes refuses costs that folder, named; the skills
// beside it are still exported.
TEST_F(HermesExportTest, LeavesOutAndNamesEachFolderItCannotWrite)
{
    write_skill("good", {{"SKILL.md", skill_md("Good")}});
    for (auto const* bad : {"My_Skill", "has space", "Upper"})
        write(shared_root() / bad / "SKILL.md", skill_md("Bad"));
    // The bytes 0xFF and 0xFE occur in no UTF-8 text. The report cannot repeat them, so each is
    // replaced by U+FFFD, which gives the two three-byte sequences expected below.
    write(store.skills_dir / "\xff\xfe" / "SKILL.md", skill_md("Bytes"));
    auto const target = directory / "out";
    ASSERT_TRUE(check_hermes_skills_export(target));
    auto const exported = export_hermes_skills(store, target);
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(exported->count, 1u);
    EXPECT_EQ(list_files(target / "skills"), (std::vector<std::string>{"good"}));
    EXPECT_EQ(list_files(target), (std::vector<std::string>{"skills"}));
    // The order is by byte across both roots: M, U, h, then the non-ASCII name, although that
    // folder lies in the profile and the others in the shared root.
    std::vector<SkippedItem> const expected{
        {"My_Skill", "Skill 目录名不符合 Hermes 安全格式：My_Skill"},
        {"Upper", "Skill 目录名不符合 Hermes 安全格式：Upper"},
        {"has space", "Skill 目录名不符合 Hermes 安全格式：has space"},
        {"\xef\xbf\xbd\xef\xbf\xbd", "Skill 目录名必须是 UTF-8。"},
    };
    EXPECT_EQ(exported->skipped, expected);
}

// Every skill the listing shows is written as a run reads it, or named: a folder linked from the
// user's own repository, a SKILL.md that is a link, a linked folder of references, a FIFO beside
// the files are written (the FIFO, which no run reads, left out); a folder linked into itself, a
// file name that is not UTF-8, one the write refuses, a tree past the copy's bounds are named,
// and nothing of them is in skills/.
TEST_F(HermesExportTest, WritesEachListedSkillAsARunReadsItOrNamesIt)
{
    auto const repository = directory / "repository";
    write(repository / "linked-skill" / "SKILL.md", skill_md("Linked"));
    write(repository / "linked-skill" / "scripts" / "run.sh", "echo linked");
    write(repository / "kept.md", skill_md("Link md"));
    write(repository / "refs" / "a.md", "a");
    write(repository / "refs" / "deeper" / "b.md", "b");
    auto const shared = shared_root();
    fs::create_directories(shared);
    fs::create_directory_symlink(repository / "linked-skill", shared / "linked-skill");
    fs::create_directories(shared / "md-link");
    // Here the folder is real and only its SKILL.md is a link; linked-skill above is the reverse,
    // a linked folder with real files.
    fs::create_symlink(repository / "kept.md", shared / "md-link" / "SKILL.md");
    write(shared / "linked-refs" / "SKILL.md", skill_md("Linked refs"));
    fs::create_directory_symlink(repository / "refs", shared / "linked-refs" / "references");
    write(shared / "with-fifo" / "SKILL.md", skill_md("Fifo"));
    write(shared / "with-fifo" / "scripts" / "ok.sh", "ok");
    // A plain blocking open of a FIFO waits for a writer, and none comes here, so an export that
    // tried to read it would hang instead of failing.
    ASSERT_EQ(::mkfifo((shared / "with-fifo" / "scripts" / "pipe").c_str(), 0600), 0);
    // A link that leads nowhere is passed over like the FIFO and does not cost the skill, nor is
    // it reported.
    fs::create_symlink(repository / "nowhere", shared / "with-fifo" / "scripts" / "dangling");
    write(shared / "loop" / "SKILL.md", skill_md("Loop"));
    fs::create_directories(shared / "loop" / "references");
    // Following this link blindly would go through loop/references/again/references/again and so
    // on, so the walk has to notice that it is back in a folder it came through.
    fs::create_directory_symlink(shared / "loop", shared / "loop" / "references" / "again");
    write(shared / "bad-name" / "SKILL.md", skill_md("Bad name"));
    // An unreadable name costs the whole skill, unlike the FIFO, since dropping the file silently
    // would export an incomplete skill.
    write(shared / "bad-name" / "scripts" / "\xff.sh", "x");
    // "scripts" a file beside "scripts\run.sh", which names a file inside a folder "scripts".
    write(shared / "name-clash" / "SKILL.md", skill_md("Name clash"));
    write(shared / "name-clash" / "scripts", "a file");
    write(shared / "name-clash" / "scripts\\run.sh", "echo");
    write(shared / "too-many" / "SKILL.md", skill_md("Too many"));
    // Together with SKILL.md this makes max_skill_files + 1 files, one past the bound.
    for (std::size_t i = 0; i < max_skill_files; ++i)
        write(shared / "too-many" / "references" / (std::to_string(i) + ".md"), "r");
    write_skill("good", {{"SKILL.md", skill_md("Good")}});

    auto const target = directory / "out";
    auto const exported = export_hermes_skills(store, target);
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(list_files(target / "skills"),
              (std::vector<std::string>{"good", "linked-refs", "linked-skill", "md-link", "with-fifo"}));
    EXPECT_EQ(exported->count, 5u);
    EXPECT_EQ(load_skill_tree(target / "skills" / "linked-skill").value(),
              (SkillFileTree{{"SKILL.md", skill_md("Linked")}, {"scripts/run.sh", "echo linked"}}));
    EXPECT_EQ(load_skill_tree(target / "skills" / "md-link").value(), (SkillFileTree{{"SKILL.md", skill_md("Link md")}}));
    // Content behind a link appears under the link's own place: refs/deeper/b.md arrives as
    // references/deeper/b.md.
    EXPECT_EQ(load_skill_tree(target / "skills" / "linked-refs").value(),
              (SkillFileTree{{"SKILL.md", skill_md("Linked refs")}, {"references/a.md", "a"}, {"references/deeper/b.md", "b"}}));
    EXPECT_EQ(load_skill_tree(target / "skills" / "with-fifo").value(),
              (SkillFileTree{{"SKILL.md", skill_md("Fifo")}, {"scripts/ok.sh", "ok"}}));
    std::map<std::string, std::string> skipped;
    for (auto const& item : exported->skipped)
        skipped.emplace(item.name, item.reason);
    // The size is checked before the lookups, because operator[] on a map adds an entry for a name
    // that is missing. Two of the reasons are compared by prefix only, as more text follows it.
    EXPECT_EQ(skipped.size(), 4u);
    EXPECT_EQ(skipped["bad-name"], "Skill 路径必须是 UTF-8。");
    EXPECT_TRUE(skipped["loop"].starts_with("Skill 目录链接成环：")) << skipped["loop"];
    EXPECT_TRUE(skipped["name-clash"].starts_with("创建 Skill 子目录失败: ")) << skipped["name-clash"];
    EXPECT_EQ(skipped["too-many"], "Skill 文件数量或单文件大小超过上限。");
    // The exported layout is one the import takes back whole.
    ProceduralSkillStore const again{{directory / "again" / "skills"}, directory / "again" / "skills",
                                     directory / "again" / "review"};
    // The import goes into a second store with its own skills and review folders; in the first one
    // "good" already exists and would be refused.
    auto const imported = import_hermes_skills(again, target);
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(imported->candidates.size(), 5u);
    EXPECT_TRUE(imported->skipped.empty());
}

// What the export writes its import takes back, and each side names what it leaves out: a folder
// that links lead to is written once (a link to a folder of the roots, a link to that link, two
// links to a folder outside them), a SKILL.md whose front matter a code fence hides is named on
// the export's side, and one put into the layout by hand on the import's.
TEST_F(HermesExportTest, WhatTheExportWritesItsImportTakesAndEachSideNamesTheRest)
{
    // With the fence around it, the file's first line is the fence and not the "---" that opens
    // the front matter.
    auto const fenced = [](std::string_view name) { return "```markdown\n" + skill_md(name) + "```\n"; };
    auto const shared = shared_root();
    write_skill("plain", {{"SKILL.md", skill_md("Plain")}});
    write_skill("fenced", {{"SKILL.md", fenced("Fenced")}});
    write(shared / "real" / "SKILL.md", skill_md("Real"));
    fs::create_directory_symlink(shared / "real", shared / "to-real");
    // Two hops, chain to to-real to real. Both links are resolved to the final folder, and the
    // skill is exported under that folder's own name even though chain lies in the profile.
    fs::create_directory_symlink(shared / "to-real", store.skills_dir / "chain");
    write(directory / "repository" / "outside" / "SKILL.md", skill_md("Outside"));
    fs::create_directory_symlink(directory / "repository" / "outside", shared / "out-b");
    // The folder behind these two links is in neither root, so one of the links has to lend its
    // name. out-a does, and out-b is reported as already exported under it.
    fs::create_directory_symlink(directory / "repository" / "outside", store.skills_dir / "out-a");

    auto const target = directory / "out";
    auto const exported = export_hermes_skills(store, target);
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(list_files(target / "skills"), (std::vector<std::string>{"out-a", "plain", "real"}));
    EXPECT_EQ(exported->count, 3u);
    EXPECT_EQ(exported->skipped, (std::vector<SkippedItem>{
                                     {"chain", "Skill 目录所指的目录已作为 real 导出。"},
                                     {"fenced", "Hermes Skill 未通过结构校验：fenced"},
                                     {"out-b", "Skill 目录所指的目录已作为 out-a 导出。"},
                                     {"to-real", "Skill 目录所指的目录已作为 real 导出。"},
                                 }));
    // Every folder the scan lists is written or named.
    auto const listed = scan_active_skills(store, SkillTreeReading::AsTheRunReads).value();
    // The seven are plain, fenced, real, to-real, chain, out-a and out-b: three written and four
    // named. A folder lost without a word would break the sum below.
    ASSERT_EQ(listed.skills.size(), 7u);
    EXPECT_EQ(exported->count + exported->skipped.size(), listed.skills.size());

    // Placed by hand after the export, which would have refused it as it did "fenced", so the
    // import has to apply the structure check itself.
    write(target / "skills" / "by-hand" / "SKILL.md", fenced("By hand"));
    ProceduralSkillStore const again{{directory / "again" / "skills"}, directory / "again" / "skills",
                                     directory / "again" / "review"};
    auto const imported = import_hermes_skills(again, target);
    ASSERT_TRUE(imported) << imported.error().message();
    std::vector<std::string> folders;
    for (auto const& candidate : imported->candidates)
        folders.push_back(candidate.skill_folder);
    EXPECT_EQ(folders, (std::vector<std::string>{"out-a", "plain", "real"}));
    EXPECT_EQ(imported->skipped, (std::vector<SkippedItem>{{"by-hand", "Hermes Skill 未通过结构校验：by-hand"}}));
}

// Adds a Hermes home beside the store. The two counters look at the files on disk, which is how a
// test tells a candidate that was found again from one written anew.
class HermesImportTest : public SkillStoreTest {
protected:
    // The base class is constructed first, so directory is already set when this initialiser runs.
    fs::path home = directory / "hermes";

    // Without md the folder name also serves as the skill name. Writing the same folder again
    // replaces its SKILL.md, which later steps use to change content.
    void write_hermes(std::string const& folder, std::string const& md = {})
    {
        write(home / "skills" / folder / "SKILL.md", md.empty() ? skill_md(folder) : md);
    }
    [[nodiscard]] std::size_t candidate_files() const { return list_files(store.review_dir / "candidates").size(); }
    [[nodiscard]] std::size_t audit_files() const { return list_files(store.review_dir / "audit").size(); }
};

// The steps share one store and build on each other: import, repeat, change while pending, reject,
// renew, approve. Moving one changes the file counts expected after it.
TEST_F(HermesImportTest, MakesOnePendingCandidatePerFolderAndFindsThemAgain)
{
    // A home without a skills folder, and below one where skills is a plain file, give an empty
    // result and no error.
    EXPECT_EQ(import_hermes_skills(store, home)->candidates.size(), 0u);
    write(home / "skills", "a file");
    EXPECT_EQ(import_hermes_skills(store, home)->candidates.size(), 0u);
    fs::remove(home / "skills");

    write_hermes("zeta");
    write_hermes("alpha");
    write(home / "skills" / "alpha" / "references" / "r.md", "r");
    auto const imported = import_hermes_skills(store, home);
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_TRUE(imported->skipped.empty());
    // This pointer and the alpha reference look into imported, which stays alive and unchanged to
    // the end of the test, so ids from the first import can be compared after each later step.
    auto const* first = &imported->candidates;
    ASSERT_EQ(first->size(), 2u);
    auto const& alpha = first->at(0);
    EXPECT_EQ(alpha.skill_folder, "alpha");
    EXPECT_EQ(first->at(1).skill_folder, "zeta");
    EXPECT_EQ(alpha.status, SkillCandidateStatus::Pending);
    EXPECT_EQ(alpha.operation, SkillCandidateOperation::Create);
    EXPECT_EQ(alpha.origin, SkillOrigin::ExternalInstalled);
    EXPECT_EQ(alpha.skill_name, "alpha");
    EXPECT_EQ(alpha.source, (SkillCandidateSource{"user_import", std::nullopt, std::nullopt,
                                                  "Imported from a user-selected Hermes skills directory"}));
    auto const tree = load_skill_tree(home / "skills" / "alpha").value();
    // The key joins a fixed prefix, the folder name and the content's revision. The same content
    // therefore leads to the same candidate, and changed content gives another key.
    EXPECT_EQ(alpha.idempotency_key, "hermes-import-alpha-" + skill_tree_revision(tree));
    EXPECT_EQ(alpha.proposed_revision, skill_tree_revision(tree));
    // One change for each file of the tree: SKILL.md and references/r.md.
    EXPECT_EQ(alpha.changes.size(), 2u);
    // Importing writes to the review folder only; the skill's own folder does not appear before
    // approval.
    EXPECT_FALSE(fs::exists(store.skills_dir / "alpha"));
    EXPECT_EQ(candidate_files(), 2u);
    EXPECT_EQ(audit_files(), 2u);

    // The same content again: the same candidates and no new file.
    auto const again = import_hermes_skills(store, home);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->candidates, *first);
    EXPECT_EQ(candidate_files(), 2u);
    EXPECT_EQ(audit_files(), 2u);

    // Changed while pending: the pending one stands.
    write(home / "skills" / "alpha" / "references" / "r.md", "changed");
    // The new content has a new revision and so a new key, yet the pending candidate of the same
    // folder is returned and the count stays at 2.
    EXPECT_EQ(import_hermes_skills(store, home)->candidates.at(0).id, alpha.id);
    EXPECT_EQ(candidate_files(), 2u);

    // Rejected, the same content finds the rejected one; other content makes a new one.
    ASSERT_TRUE(reject_skill_candidate(store, first->at(1).id));
    auto const after_reject = import_hermes_skills(store, home).value().candidates;
    EXPECT_EQ(after_reject.at(1).id, first->at(1).id);
    EXPECT_EQ(after_reject.at(1).status, SkillCandidateStatus::Rejected);
    // The new content no longer matches the rejected candidate's key, and no pending one stands
    // for this folder, so a third candidate file is written.
    write_hermes("zeta", skill_md("Zeta Two"));
    auto const renewed = import_hermes_skills(store, home).value().candidates;
    EXPECT_NE(renewed.at(1).id, first->at(1).id);
    EXPECT_EQ(renewed.at(1).status, SkillCandidateStatus::Pending);
    EXPECT_EQ(candidate_files(), 3u);

    // Approving makes the folder; importing it then costs that folder alone.
    ASSERT_TRUE(approve_skill_candidate(store, alpha.id)) << "alpha";
    // Three candidate files exist by now, but the result covers only the folders under home: alpha
    // is refused because the store has it, and zeta finds its pending candidate.
    auto const over = import_hermes_skills(store, home);
    ASSERT_TRUE(over) << over.error().message();
    EXPECT_EQ(over->skipped, (std::vector<SkippedItem>{{"alpha", "导入 Skill 已存在，拒绝覆盖：alpha"}}));
    ASSERT_EQ(over->candidates.size(), 1u);
    EXPECT_EQ(over->candidates[0].skill_folder, "zeta");
}

// A folder the import refuses costs that folder alone, named with its refusal; the others come in.
TEST_F(HermesImportTest, ARefusedFolderIsSkippedByName)
{
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string skipped;
        std::string expected;
    };
    // Each arrange runs after "valid" and "another" are written, so it either adds a bad entry
    // beside them or spoils "valid". A link is refused even when it leads to a valid skill: the
    // import takes real folders only, whereas the export follows links.
    std::vector<Case> const cases = {
        {"plain file", [&] { write(home / "skills" / "notes.md", "x"); }, "notes.md",
         "Hermes skills 目录只能包含真实 Skill 子目录。"},
        {"link", [&] { fs::create_directory_symlink(home / "skills" / "valid", home / "skills" / "linked"); }, "linked",
         "Hermes skills 目录只能包含真实 Skill 子目录。"},
        {"upper case", [&] { write_hermes("Bad"); }, "Bad", "Hermes Skill 目录名不安全：Bad"},
        {"dot name", [&] { write_hermes(".hidden"); }, ".hidden", "Hermes Skill 目录名不安全：.hidden"},
        {"dot dot and a backslash", [&] { write_hermes("..\\x"); }, "..\\x", "Hermes Skill 目录名不安全：..\\x"},
        {"not UTF-8", [&] { write_hermes("bad\xFF"); }, "bad\xEF\xBF\xBD", "Hermes Skill 目录名必须是 UTF-8。"},
        {"exists in the store", [&] { write_skill("valid", {{"SKILL.md", skill_md("x")}}); }, "valid",
         "导入 Skill 已存在，拒绝覆盖：valid"},
        {"unmanaged file", [&] { write(home / "skills" / "valid" / "extra.txt", "x"); }, "valid",
         "Hermes Skill valid 含托管范围外文件；只允许 SKILL.md、references/、templates/、scripts/。"},
        {"no SKILL.md body", [&] { write_hermes("valid", "---\nname: x\n---\n"); }, "valid",
         "Hermes Skill 未通过结构校验：valid"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        // The store and its review folder are wiped as well; a skill or candidate left by an
        // earlier case would change the refusals and the counts.
        fs::remove_all(store.skills_dir);
        fs::remove_all(store.review_dir);
        write_hermes("valid");
        write_hermes("another");
        c.arrange();
        auto const imported = import_hermes_skills(store, home);
        ASSERT_TRUE(imported) << imported.error().message();
        EXPECT_EQ(imported->skipped, (std::vector<SkippedItem>{{c.skipped, c.expected}}));
        std::vector<std::string> folders;
        for (auto const& candidate : imported->candidates)
            folders.push_back(candidate.skill_folder);
        // If "valid" itself is refused, only "another" comes in; otherwise the refused entry is an
        // extra one and both come in.
        auto const kept = c.skipped == "valid" ? std::vector<std::string>{"another"}
                                                : std::vector<std::string>{"another", "valid"};
        EXPECT_EQ(folders, kept);
        EXPECT_EQ(candidate_files(), kept.size());
    }
}

// A lease held elsewhere stops the whole import, unlike a refused folder. Candidates made before
// that point stay, and c-three is not reached.
TEST_F(HermesImportTest, AFailureOnTheSecondFolderKeepsTheFirstAndARepeatCompletes)
{
    for (auto const* name : {"a-one", "b-two", "c-three"})
        write_hermes(name);
    // Built just as the import builds it, because the lease's file name is derived from this key.
    // The lease is stamped with the current time, so it counts as held and not as expired.
    auto const key = "hermes-import-b-two-" + skill_tree_revision(load_skill_tree(home / "skills" / "b-two").value());
    // Another task holds the second folder's lease.
    write(store.review_dir / "leases" / (skill_idempotency_lease_id(key) + ".lease"), std::to_string(unix_millis_now()));
    auto const failed = import_hermes_skills(store, home);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "该 Skill 候选正在由另一任务处理。");
    auto const kept = load_skill_candidates(store.review_dir).value();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].skill_folder, "a-one");

    // Removing the folder plays the part of the other task finishing, and the repeat can then take
    // the second folder's lease.
    fs::remove_all(store.review_dir / "leases");
    auto const repeated = import_hermes_skills(store, home);
    ASSERT_TRUE(repeated) << repeated.error().message();
    ASSERT_EQ(repeated->candidates.size(), 3u);
    // The first folder is found again by its unchanged content, so its id is the same and three
    // candidates exist in all, not four.
    EXPECT_EQ(repeated->candidates.at(0).id, kept[0].id);
    EXPECT_EQ(load_skill_candidates(store.review_dir)->size(), 3u);
    // The import gives back the leases it took, so none is left to block the next run.
    EXPECT_TRUE(list_files(store.review_dir / "leases").empty());
}

} // namespace
} // namespace tarvex::skills

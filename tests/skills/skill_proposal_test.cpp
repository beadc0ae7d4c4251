/*
 * Follows a skill change from the arguments an agent sends to the candidate kept for review.
 * Parsing and the SKILL.md template are tested as plain functions; the proposal tests work on a
 * store on disk, where a refusal must match word for word and leave the review directory empty. An
 * accepted proposal is stored as a candidate with an audit event, while the skill's own folder
 * stays as it was. The key of a request ties retries to the first candidate, so requests meant to
 * be separate need keys of their own. The last tests send skills in bulk through restore and
 * import, which must find what they wrote earlier in the same run.
 */
#include "skills/procedural/skill_proposal.hpp"

#include <gtest/gtest.h>

#include "skill_fixture.hpp"
#include "skill_store_fixture.hpp"
#include "skills/procedural/skill_backup_restore.hpp"
#include "skills/procedural/skill_hermes.hpp"
#include "skills/procedural/skill_md.hpp"
#include "support/linear_cost.hpp"

namespace tarvex::skills {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::SkillStoreTest;

TEST(SkillManageRequestReader, ReadsBothFormsAndRefusesBadArguments)
{
    // The operation may be a string or, as here, an object whose key is the variant and whose
    // value is null. A null newText reads as absent, and the unknown key "other" is ignored.
    auto const object = parse_skill_manage_arguments(
        R"({"reason":"r","operation":{"patch":null},"skill":"s","idempotencyKey":"k","oldText":"a","newText":null,"other":1})");
    ASSERT_TRUE(object) << object.error().message();
    EXPECT_EQ(object->operation, SkillCandidateOperation::Patch);
    EXPECT_EQ(object->old_text, "a");
    EXPECT_FALSE(object->new_text);
    EXPECT_EQ(object->reason, "r");

    // The array form goes by position and has thirteen entries: the path is the fifth, the key the
    // ninth, the reason the last. The blanks around the key are kept, since keys are compared
    // untrimmed.
    auto const array = parse_skill_manage_arguments(
        R"(["edit","s",null,null,"references/a.md","c",null,null," k ","rev","s1","m1","why"])");
    ASSERT_TRUE(array) << array.error().message();
    EXPECT_EQ(array->operation, SkillCandidateOperation::Edit);
    EXPECT_EQ(array->path, "references/a.md");
    EXPECT_EQ(array->idempotency_key, " k ");
    EXPECT_EQ(array->message_id, "m1");

    struct Case {
        std::string_view arguments;
        std::string_view fragment;
    };
    // The two longer arrays have twelve and fourteen entries, one short and one over. An empty
    // fragment is found in any string, so those rows check the refusal and its prefix, not the
    // parser's detail.
    Case const cases[] = {
        {R"({"operation":"create","skill":"s","idempotencyKey":"k"})", "missing field `reason`"},
        {R"({"operation":"rename","skill":"s","idempotencyKey":"k","reason":"r"})", "unknown variant `rename`"},
        {R"({"operation":"create","skill":"s","skill":"t","idempotencyKey":"k","reason":"r"})", "duplicate field `skill`"},
        {R"({"operation":"create","skill":1,"idempotencyKey":"k","reason":"r"})", "skill"},
        {R"(["create","s",null,null,null,null,null,null,"k",null,null,null])", ""},
        {R"(["create","s",null,null,null,null,null,null,"k",null,null,null,"r","x"])", ""},
        {"\"create\"", ""},
        {"{", ""},
    };
    for (auto const& c : cases) {
        auto const read = parse_skill_manage_arguments(c.arguments);
        ASSERT_FALSE(read) << c.arguments;
        EXPECT_TRUE(read.error().message().starts_with("skill_manage 参数无效: ")) << read.error().message();
        EXPECT_NE(read.error().message().find(c.fragment), std::string::npos) << read.error().message();
    }
}

TEST(SkillMdTemplate, KeepsFrontMatterAndFlattensLineBreaks)
{
    EXPECT_EQ(build_skill_md_template("My Tool", "", std::nullopt),
              "---\nname: My Tool\ndescription: \n---\n## Instructions\n- Follow this workflow safely.\n");
    // Content that already opens with front matter, even behind blanks, is returned byte for byte
    // and the name and description arguments are not used. Other content is trimmed, put under new
    // front matter and ended with one line break.
    EXPECT_EQ(build_skill_md_template("n", "d", "  ---\nname: x\n---\nbody"), "  ---\nname: x\n---\nbody");
    EXPECT_EQ(build_skill_md_template("n", "d", "  Do it.  \n"), "---\nname: n\ndescription: d\n---\nDo it.\n");
    // Each line break would start a key of its own in the front matter.
    EXPECT_EQ(build_skill_md_template("a\nname: evil", "x\r\ny\u2028z\u2029w\u0085v", std::nullopt),
              "---\nname: a name: evil\ndescription: x  y z w v\n---\n## Instructions\n- Follow this workflow "
              "safely.\n");
    // What the template writes reads back as it was given.
    for (auto const& [name, description] : {std::pair{"Tool #2", "Handles issue #5 # and more"},
                                            std::pair{"#1 tool", "Use when: asked"}, std::pair{"C# helper", "#tag"}}) {
        // In YAML a "#" after a blank starts a comment and a colon with a blank marks a key.
        // Written bare, "Tool #2" would be cut to "Tool". A name lost altogether would show as
        // "fallback".
        auto const parsed = parse_skill_md(build_skill_md_template(name, description, std::nullopt), "fallback");
        EXPECT_EQ(parsed.name, name);
        EXPECT_EQ(parsed.description, description);
    }
    // A known answer for SHA-256, independent of the code under test.
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(skill_idempotency_lease_id("abc").size(), 76u);
}

class SkillProposalTest : public SkillStoreTest {
protected:
    SkillProposalTest()
    {
        // The notes hold "two" twice and "one" once, which gives the patch cases an ambiguous and
        // a unique match. The other two skills are ones an agent may not change: one by its
        // official origin, one because it lies in the shared root, outside skills_dir.
        write_skill("my-tool", {{"SKILL.md", std::string(my_tool_md)}, {"references/notes.md", "one two two"}});
        write_skill("office", {{"SKILL.md", "---\nname: Office\ndescription: d\n---\nbody\n"}}, SkillOrigin::Official);
        write(shared_root() / "shared-one" / "SKILL.md", "---\nname: Shared\ndescription: d\n---\nbody\n");
    }

    // Builds the least a request needs to get past the checks on key and reason. A test that
    // stores more than one candidate must pass its own keys, or a later request gets the candidate
    // of the first one back.
    static SkillManageRequest request(SkillCandidateOperation operation, std::string skill, std::string key = "k1")
    {
        SkillManageRequest r;
        r.operation = operation;
        r.skill = std::move(skill);
        r.idempotency_key = std::move(key);
        r.reason = "because";
        return r;
    }

    static constexpr std::string_view my_tool_md = "---\nname: My Tool\ndescription: d\n---\nbody\n";
};

TEST_F(SkillProposalTest, RefusesByTheEdgeTableAndWritesNothing)
{
    using Op = SkillCandidateOperation;
    // Takes the request by value, lets the row change the copy and hands it back, so a row can
    // hold its whole request in one expression.
    auto const with = [](SkillManageRequest r, auto change) {
        change(r);
        return r;
    };
    struct Case {
        std::string_view name;
        SkillManageRequest request;
        std::string expected;
    };
    // A true revision of an existing skill. A create that carries it is still refused, since the
    // folder it would make has no revision to match.
    auto const base_revision = skill_tree_revision(load_skill_tree(store.skills_dir / "my-tool").value());
    // The limits are met one past the edge: 161 against 160 for keys, 81 against 80 for names. "My
    // Tool" collides because its folder name comes out as my-tool. The official row also has a
    // climbing path, so its message shows that origin is checked before the path. Rows can share
    // the key k1 because none of them stores a candidate.
    std::vector<Case> const cases = {
        {"key of 161", request(Op::Create, "New", std::string(161, 'k')), "idempotencyKey 不能为空且不得超过 160 个字符。"},
        {"blank key", request(Op::Create, "New", " \u3000 "), "idempotencyKey 不能为空且不得超过 160 个字符。"},
        {"blank reason", with(request(Op::Create, "New"), [](auto& r) { r.reason = " \n"; }),
         "Skill 候选必须说明变更原因。"},
        {"existing folder", request(Op::Create, "My Tool"), "Skill 已存在：my-tool"},
        {"create with revision", with(request(Op::Create, "New"), [&](auto& r) { r.expected_revision = base_revision; }),
         "Skill revision 已变化，请重新读取后再生成候选。"},
        {"stale revision", with(request(Op::Delete, "my-tool"), [](auto& r) { r.expected_revision = "x"; }),
         "Skill revision 已变化，请重新读取后再生成候选。"},
        {"name of 81", request(Op::Create, std::string(81, 'a')), "Skill 名称不能为空且不得超过 80 个字符。"},
        {"no safe name", request(Op::Create, "技能"), "Skill 名称无法生成安全目录名。"},
        {"edit of a missing file", with(request(Op::Edit, "my-tool"), [](auto& r) {
             // Edit needs a file that is there already; write_file may add a new one, as a later
             // test does.
             r.path = "references/missing.md";
             r.content = "x";
         }),
         "edit 只能编辑已有文件：references/missing.md"},
        {"write without content", with(request(Op::WriteFile, "my-tool"), [](auto& r) { r.path = "references/a.md"; }),
         "edit/write_file 需要 content。"},
        {"no change", with(request(Op::WriteFile, "my-tool"), [](auto& r) { r.content = std::string(my_tool_md); }),
         "Skill 候选没有产生任何变更。"},
        {"patch twice", with(request(Op::Patch, "my-tool"), [](auto& r) {
             // The file reads "one two two", so the old text matches twice and the patch can't
             // tell which to replace.
             r.path = "references/notes.md";
             r.old_text = "two";
             r.new_text = "2";
         }),
         "oldText 必须且只能匹配一次，当前匹配 2 次。"},
        {"patch none", with(request(Op::Patch, "my-tool"), [](auto& r) {
             r.path = "references/notes.md";
             r.old_text = "three";
             r.new_text = "3";
         }),
         "oldText 必须且只能匹配一次，当前匹配 0 次。"},
        {"patch without newText", with(request(Op::Patch, "my-tool"), [](auto& r) { r.old_text = "body"; }),
         "patch 需要 newText。"},
        {"remove SKILL.md", with(request(Op::RemoveFile, "my-tool"), [](auto& r) { r.path = "SKILL.md"; }),
         "不能用 remove_file 删除 SKILL.md；请使用 delete 删除整个 Skill。"},
        {"remove without path", request(Op::RemoveFile, "my-tool"), "remove_file 需要 path。"},
        {"top-level file", with(request(Op::WriteFile, "my-tool"), [](auto& r) {
             r.path = "notes.md";
             r.content = "x";
         }),
         "Skill 支持文件只能位于 references/、templates/ 或 scripts/。"},
        {"climbing path", with(request(Op::WriteFile, "my-tool"), [](auto& r) {
             // The path begins in a permitted directory, so looking at its first part alone would
             // let it through.
             r.path = "references/../../x";
             r.content = "x";
         }),
         "Skill 文件路径包含不安全的路径片段。"},
        {"emptied SKILL.md", with(request(Op::WriteFile, "my-tool"), [](auto& r) { r.content = ""; }),
         "Skill 候选未通过本地结构校验。"},
        {"official origin", with(request(Op::Edit, "office"), [](auto& r) { r.path = "../x"; }),
         "官方或外部安装的 Skill 默认禁止 Agent 直接覆盖；请复制为用户 Skill 后再修改。"},
        {"shared root", with(request(Op::WriteFile, "shared-one"), [](auto& r) { r.content = "x"; }),
         "该 Skill 不在 Agent 可提案的可写目录。"},
        {"unknown skill", request(Op::Delete, "nope"), "未找到 Skill：nope"},
    };
    for (auto const& c : cases) {
        auto const proposed = propose_skill_candidate(store, c.request);
        ASSERT_FALSE(proposed) << c.name;
        EXPECT_EQ(proposed.error().message(), c.expected) << c.name;
    }
    // Checked after the whole table: a refusal must leave no candidate, no audit event and no
    // lease behind, whichever check it failed.
    EXPECT_TRUE(list_files(store.review_dir / "candidates").empty());
    EXPECT_TRUE(list_files(store.review_dir / "audit").empty());
    EXPECT_TRUE(list_files(store.review_dir / "leases").empty());

    // An unmanaged top-level file closes the skill to every proposal, deletion included.
    write(store.skills_dir / "my-tool" / "notes.txt", "x");
    // This has to follow the table, because the stray file would turn the my-tool rows into this
    // refusal.
    EXPECT_EQ(propose_skill_candidate(store, request(Op::Delete, "my-tool")).error().message(),
              "该 Skill 含有托管范围外的文件；请先将支持文件整理到 references/、templates/ 或 scripts/。");
}

TEST_F(SkillProposalTest, CreateNamesTheFolderAndBuildsTheTemplate)
{
    // The longest key that is accepted; the table above refuses one character more.
    auto const key = std::string(160, 'k');
    auto created = propose_skill_candidate(store, request(SkillCandidateOperation::Create, "Daily Report", key));
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->skill_folder, "daily-report");
    EXPECT_EQ(created->skill_name, "Daily Report");
    EXPECT_EQ(created->origin, SkillOrigin::AgentCreated);
    // There was no skill before, so there is no base revision, and further down no files to roll
    // back to.
    EXPECT_FALSE(created->base_revision);
    SkillFileTree const expected{{"SKILL.md", "---\nname: Daily Report\ndescription: \n---\n## Instructions\n- "
                                              "Follow this workflow safely.\n"}};
    // The revision is that of the tree as it would be once applied, worked out without the folder
    // being made.
    EXPECT_EQ(created->proposed_revision, skill_tree_revision(expected));
    ASSERT_EQ(created->changes.size(), 1u);
    EXPECT_EQ(created->changes[0].after, expected.at("SKILL.md"));
    EXPECT_EQ(created->rollback_point, "skill://rollback/" + created->id);
    EXPECT_TRUE(created->rollback_files.empty());
    EXPECT_EQ(created->source.actor, "agent");
    EXPECT_FALSE(fs::exists(store.skills_dir / "daily-report"));
    // What was stored must read back equal in every compared field to what the caller was given.
    EXPECT_EQ(load_skill_candidate(store.review_dir, created->id), *created);
    EXPECT_TRUE(fs::exists(skill_audit_event_path(store.review_dir, created->id, "proposal")));
    EXPECT_TRUE(list_files(store.review_dir / "leases").empty());

    // The key is compared untrimmed; another key for the same pending folder finds the first.
    auto const again = propose_skill_candidate(store, request(SkillCandidateOperation::Delete, "my-tool", key));
    // The request asks to delete another skill and still gets the pending create back: a known key
    // settles the matter before the operation or the skill is looked at.
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *created);
    auto other = request(SkillCandidateOperation::Create, "daily report", "k2");
    // "daily report" yields the same folder as "Daily Report". Content of this shape is refused
    // for a new folder below, so the pending candidate must be found before the content is
    // checked.
    other.content = "  ---\nname: x\n---\nbody";
    auto const found = propose_skill_candidate(store, other);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, *created);
    EXPECT_EQ(list_files(store.review_dir / "candidates").size(), 1u);

    // Front matter is kept as given; behind blanks the reader finds no name, so the check refuses.
    auto with_content = request(SkillCandidateOperation::Create, "Front", "k3");
    with_content.content = "  ---\nname: x\ndescription: y\n---\nbody";
    EXPECT_EQ(propose_skill_candidate(store, with_content).error().message(), "Skill 候选未通过本地结构校验。");
    // The key k3 is used again after the refusal and now succeeds, so a refused request does not
    // use up its key.
    with_content.content = "---\nname: x\ndescription: y\n---\nbody";
    auto const front = propose_skill_candidate(store, with_content);
    ASSERT_TRUE(front) << front.error().message();
    EXPECT_EQ(front->changes.at(0).after, "---\nname: x\ndescription: y\n---\nbody");
    // The name in the front matter wins over "Front", the name in the request.
    EXPECT_EQ(front->skill_name, "x");
    auto sentence = request(SkillCandidateOperation::Create, "Plain", "k4");
    sentence.content = "Do the thing.";
    EXPECT_EQ(propose_skill_candidate(store, sentence)->changes.at(0).after,
              "---\nname: Plain\ndescription: \n---\nDo the thing.\n");
}

TEST_F(SkillProposalTest, EditsDeletesAndRemovesWithTheirRecords)
{
    // The tree before any proposal. It serves as base revision, as rollback content and, at the
    // end, as proof that the skill is untouched.
    auto const current = load_skill_tree(store.skills_dir / "my-tool").value();
    auto write_file = request(SkillCandidateOperation::WriteFile, "My Tool", "w");
    write_file.path = "references\\new.md";
    write_file.content = "new";
    write_file.expected_revision = skill_tree_revision(current);
    write_file.session_id = "s1";
    auto const written = propose_skill_candidate(store, write_file);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->skill_folder, "my-tool");
    EXPECT_EQ(written->origin, SkillOrigin::UserCreated);
    EXPECT_EQ(written->base_revision, skill_tree_revision(current));
    ASSERT_EQ(written->changes.size(), 1u);
    EXPECT_EQ(written->changes[0].path, "references/new.md");
    // The rollback holds the whole earlier tree, not just the file that changes.
    EXPECT_EQ(written->rollback_files, current);
    EXPECT_EQ(written->source.session_id, "s1");

    // The write above is still pending for this folder, yet the patch gets a candidate of its own.
    // It starts from the files on disk, and its change holds the full new text of the file, not a
    // difference.
    auto patch = request(SkillCandidateOperation::Patch, "my-tool", "p");
    patch.path = "references/notes.md";
    patch.old_text = "one";
    patch.new_text = "1";
    auto const patched = propose_skill_candidate(store, patch);
    ASSERT_TRUE(patched) << patched.error().message();
    EXPECT_EQ(patched->changes.at(0).after, "1 two two");

    auto const deleted = propose_skill_candidate(store, request(SkillCandidateOperation::Delete, "my-tool", "d"));
    ASSERT_TRUE(deleted) << deleted.error().message();
    // A deletion leaves no tree whose structure could be checked, so its scope is the one piece of
    // evidence and there is no proposed revision.
    EXPECT_EQ(deleted->validation_evidence,
              (std::vector<SkillValidationEvidence>{{"delete_scope", true, "删除范围仅包含所选 Skill 目录"}}));
    EXPECT_FALSE(deleted->proposed_revision);
    // One change for SKILL.md and one for the notes, each without text after it, which is how a
    // removed file is recorded.
    EXPECT_EQ(deleted->changes.size(), 2u);
    for (auto const& change : deleted->changes)
        EXPECT_FALSE(change.after);
    EXPECT_EQ(deleted->skill_name, "My Tool");

    auto remove = request(SkillCandidateOperation::RemoveFile, "my-tool", "r");
    remove.path = "references/notes.md";
    auto const removed = propose_skill_candidate(store, remove);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(removed->changes.at(0).path, "references/notes.md");
    // Four proposals later the folder still holds what it held at the start.
    EXPECT_EQ(load_skill_tree(store.skills_dir / "my-tool").value(), current);
}

// Skills that come in from outside in bulk: a restored backup and a Hermes import.
class ExternalSkillsTest : public SkillStoreTest {
protected:
    static std::string folder_of(std::size_t at) { return "skill-" + std::to_string(at); }
    static std::string skill_md_of(std::size_t at)
    {
        // The number goes into both name and description, so skills differ in content as well as
        // in folder and none is taken for a repeat of another.
        return "---\nname: Skill " + std::to_string(at) + "\ndescription: does task " + std::to_string(at) +
               "\n---\n## Instructions\n- Step one.\n- Step two.\n";
    }
    static nlohmann::ordered_json backup_entry(std::string const& folder, std::string const& md)
    {
        // The double braces around SKILL.md matter: a list of pairs that start with a string
        // becomes a JSON object, whereas a single pair would become an array of two strings.
        return {{"folder", folder}, {"origin", "user_created"}, {"files", {{"SKILL.md", md}}}};
    }
    // A store of its own per call: a second run into one store finds every candidate by its key.
    ProceduralSkillStore fresh_store()
    {
        auto const root = directory / ("store-" + std::to_string(stores++));
        return {{root / "skills"}, root / "skills", root / "skill-review"};
    }

    // GoogleTest makes a new fixture object for each test, so the count starts at 0 every time and
    // the roots run store-0, store-1 and so on within one test.
    std::size_t stores = 0;
};

// Each skill used to read every stored candidate twice, those the run had just written included:
// n skills cost n squared. One run reads them once.
TEST_F(ExternalSkillsTest, ARunCostsItsSkillsOnce)
{
    // Building the input is kept apart from the restore, so the two can be handed over as separate
    // steps for the cost measurement.
    auto const bundle_of = [](std::size_t skills) {
        SkillBackupBundle bundle;
        for (std::size_t at = 0; at < skills; ++at)
            bundle.active_skills.push_back(backup_entry(folder_of(at), skill_md_of(at)));
        return bundle;
    };
    auto const restore = [this](SkillBackupBundle const& bundle) {
        auto const target = fresh_store();
        auto const restored = restore_skills_backup(target, bundle);
        // A run that failed or dropped skills would do less work and could look cheap, so the
        // count is checked along with the cost. A failed restore counts as 0 instead of being
        // dereferenced.
        EXPECT_EQ(restored ? restored->count : 0, bundle.active_skills.size());
        // The parent of skills_dir is the store's root, so the review directory goes with it.
        fs::remove_all(target.skills_dir.parent_path());
    };
    auto const home_of = [this](std::size_t skills) {
        // The size is part of the folder name, so inputs of different sizes do not mix their
        // skills.
        auto const home = directory / ("hermes-" + std::to_string(skills));
        for (std::size_t at = 0; at < skills; ++at)
            write(home / "skills" / folder_of(at) / "SKILL.md", skill_md_of(at));
        // The number of skills travels with the path, since the import step has to know how many
        // candidates to expect.
        return std::pair{home, skills};
    };
    auto const import = [this](std::pair<fs::path, std::size_t> const& home) {
        auto const target = fresh_store();
        auto const imported = import_hermes_skills(target, home.first);
        EXPECT_EQ(imported ? imported->candidates.size() : 0, home.second);
        fs::remove_all(target.skills_dir.parent_path());
    };
    EXPECT_LT(test::cost_ratio(6, bundle_of, restore), test::linear_ratio_bound) << "backup restore";
    EXPECT_LT(test::cost_ratio(6, home_of, import), test::linear_ratio_bound) << "Hermes import";
}

// What a run wrote, its later skills find: a backup that lists one folder twice, with the same
// files or with others, restores it once.
TEST_F(ExternalSkillsTest, ARunFindsWhatItWroteItself)
{
    struct Case {
        std::string name;
        std::string second_md;
    };
    // The first entry in the bundle holds skill 1 in both cases; the second repeats it or brings
    // skill 2 under the same folder.
    Case const cases[] = {{"the same files", skill_md_of(1)}, {"other files", skill_md_of(2)}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SkillBackupBundle bundle;
        bundle.active_skills.push_back(backup_entry("twice", skill_md_of(1)));
        bundle.active_skills.push_back(backup_entry("twice", c.second_md));
        auto const target = fresh_store();
        EXPECT_EQ(restore_skills_backup(target, bundle)->count, 1u);
        auto const stored = load_skill_candidates(target.review_dir).value();
        ASSERT_EQ(stored.size(), 1u);
        // The first entry wins: even when the second has other files, the stored revision is the
        // one for skill 1.
        EXPECT_EQ(stored.front().proposed_revision, skill_tree_revision({{"SKILL.md", skill_md_of(1)}}));
        // One audit event in total, so the repeated entry must not leave a trace of its own.
        EXPECT_EQ(list_files(target.review_dir / "audit"),
                  (std::vector<std::string>{stored.front().id + "-proposal.json"}));
        // Restoring the same bundle again adds nothing: the count reports new candidates, which is
        // 0 here, and the store still holds the one from the first run.
        EXPECT_EQ(restore_skills_backup(target, bundle)->count, 0u);
        EXPECT_EQ(load_skill_candidates(target.review_dir)->size(), 1u);
    }
}

} // namespace
} // namespace tarvex::skills

/*
 * Lays skill folders out on disk and compares what the listing and the view return with literal
 * expectations. The category test calls a plain function on values in memory; the others share a
 * fixture whose store has two roots, shared before profile, with profile also as its skills
 * directory. Those tests write their folders first and then ask the store, which is built anew for
 * each call, so the state that passes between steps is the files themselves. Faults are compared
 * by their full message, so a change of wording in the store has to be made here too.
 */
#include "skills/procedural/skill_listing.hpp"

#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "skill_fixture.hpp"
#include "skills/skill_store_config.hpp"

namespace tarvex::skills {
namespace {

namespace fs = std::filesystem;
using testing::SkillFolderTest;

TEST(SkillCategory, FollowsTheKeywordTable)
{
    struct Case {
        std::string_view name;
        SkillFileTree tree;
        std::string_view category;
    };
    // Case is ignored and a keyword may sit inside a longer word: "documentation helper" counts as
    // document. The description passed below is empty, so the name and the tree alone decide. The
    // last two rows differ in their files: the one with a script is automation, the one with a
    // reference stays general.
    Case const cases[] = {
        {"Excel Report", {}, "spreadsheet"},
        {"Make PPTX", {}, "presentation"},
        {"documentation helper", {}, "document"},
        {"Deep RESEARCH", {}, "research"},
        {"Runner", {{"scripts/run.sh", ""}}, "automation"},
        {"Notes", {{"references/a.md", ""}}, "general"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(infer_skill_category(c.name, "", c.tree), c.category) << c.name;
}

class SkillListingTest : public SkillFolderTest {
protected:
    ProceduralSkillStore store() const
    {
        // The order of the roots carries meaning: of two skills with one name, the later root's is
        // listed, so profile overrides shared. The names "shared" and "profile" must match those
        // the tests pass to skill().
        return {{directory / "shared", directory / "profile"}, directory / "profile", directory / "review"};
    }
    void skill(std::string_view root, std::string_view folder, std::string_view md)
    {
        write(directory / root / folder / "SKILL.md", md);
    }
};

TEST_F(SkillListingTest, FiltersFoldsAsciiOnlyAndSortsByName)
{
    // Folder order and name order differ on purpose. By name the four come out as Other, Same,
    // Zeta PDF, plain, which is beta, gamma, alpha, plain: capitals sort before the lower-case
    // "plain".
    skill("shared", "alpha", "---\nname: Zeta PDF\ndescription: one\n---\nb");
    skill("profile", "beta", "---\nname: Other\ndescription: Éclair\n---\nb");
    skill("profile", "gamma", "---\nname: Same\ndescription: pdf tools\n---\nb");
    skill("profile", "plain", "no front matter");
    write(directory / "profile" / "gamma" / "scripts" / "x.sh", "s");
    write(directory / "profile" / "gamma" / "references" / "a.md", "r");
    // The record holds a revision that fits no tree, so the revision check further down passes
    // only if the listing computes it from the files.
    write(directory / "profile" / "gamma" / ".tarvex-skill.json",
          R"({"origin":"agent_created","revision":"stale","createdAtMs":1,"updatedAtMs":1})");

    struct Case {
        std::optional<std::string_view> query;
        std::vector<std::string> folders;
    };
    // A blank query filters nothing, and blanks around a query are dropped. "É" finds the
    // description "Éclair" while "é" does not, as only ASCII letters are folded. "same pdf" takes
    // one word from gamma's name and the other from its description.
    Case const cases[] = {
        {std::nullopt, {"beta", "gamma", "alpha", "plain"}},
        {"  \t ", {"beta", "gamma", "alpha", "plain"}},
        {" PDF ", {"gamma", "alpha"}},
        {"É", {"beta"}},
        {"é", {}},
        {"same pdf", {"gamma"}},
        {"plai", {"plain"}},
    };
    for (auto const& c : cases) {
        auto const listed = list_profile_skills(store(), c.query);
        ASSERT_TRUE(listed);
        std::vector<std::string> folders;
        for (auto const& summary : *listed)
            folders.push_back(summary.folder);
        EXPECT_EQ(folders, c.folders) << c.query.value_or("<none>");
    }
    // The query matches the folder here, since the skill's name is "Same".
    auto const listed = *list_profile_skills(store(), "gamma");
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].origin, SkillOrigin::AgentCreated);
    // The keyword comes from the description "pdf tools" and outranks the script in the folder,
    // which alone would suggest automation.
    EXPECT_EQ(listed[0].category, "pdf");
    EXPECT_EQ(listed[0].support_files, (std::vector<std::string>{"references/a.md", "scripts/x.sh"}));
    EXPECT_EQ(listed[0].revision, skill_tree_revision(*load_skill_tree(directory / "profile" / "gamma")));
    // The first 12 characters are the opening brace, the quoted key and its colon, so this pins
    // category as the first key written.
    EXPECT_EQ(serialize_managed_skill_summary(listed[0]).dump().substr(0, 12), R"({"category":)");
    auto const plain = *list_profile_skills(store(), "plain");
    EXPECT_EQ(plain[0].name, "plain");
    EXPECT_EQ(plain[0].description, "");
}

// One copy of each name is listed, the one the user's listing shows: a later root's, and in one
// root the copy the program recorded last. Folders of one name holding two skills are two skills.
TEST_F(SkillListingTest, EachNameIsListedOnceAsTheUsersListingShowsIt)
{
    // One folder name in two roots, but two skill names: both must stay in the list.
    skill("shared", "dup", "---\nname: Old\n---\nb");
    skill("profile", "dup", "---\nname: New\n---\nb");
    skill("shared", "same", "---\nname: Same\ndescription: shared\n---\nb");
    // The last argument ranks the copies within a root. Of the three skills named Same, the shared
    // one loses to the later root and "older" loses to "newer", recorded as 2 against 1.
    write_recorded(directory / "profile" / "same-1", "---\nname: Same\ndescription: older\n---\nb", 1);
    write_recorded(directory / "profile" / "same", "---\nname: Same\ndescription: newer\n---\nb", 2);
    auto const listed = list_profile_skills(store(), std::nullopt);
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<std::string> shown;
    for (auto const& summary : *listed)
        shown.push_back(summary.name + " " + summary.folder + " " + summary.description);
    EXPECT_EQ(shown, (std::vector<std::string>{"New dup ", "Old dup ", "Same same newer"}));
}

TEST_F(SkillListingTest, ViewReadsOneFileOrNamesTheFault)
{
    skill("profile", "tool", "---\nname: Tool\n---\nthe body");
    write(directory / "profile" / "tool" / "references" / "a.md", "A");
    write(directory / "profile" / "tool" / "notes", "N");

    // With no path given the view reads SKILL.md. The skill is found by its name here and by its
    // folder's spelling below, where the backslash in the path also becomes a slash.
    auto const whole = read_skill_content(store(), "Tool", std::nullopt);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->file_path, "SKILL.md");
    EXPECT_EQ(whole->file_content, "---\nname: Tool\n---\nthe body");
    EXPECT_EQ(whole->body, "the body");
    auto const reference = read_skill_content(store(), "tool", "references\\a.md");
    ASSERT_TRUE(reference);
    EXPECT_EQ(reference->file_path, "references/a.md");
    EXPECT_EQ(reference->file_content, "A");
    EXPECT_EQ(serialize_skill_view(*reference).begin().key(), "body");

    struct Case {
        std::string_view skill;
        std::string_view path;
        std::string_view error;
    };
    // An empty path is refused, unlike an absent one. "notes" exists on disk and is still refused,
    // so the place of a file is judged and not just its presence.
    Case const cases[] = {
        {"tool", "", "Skill 文件路径必须是相对路径。"},
        {"tool", "../x", "Skill 文件路径包含不安全的路径片段。"},
        {"tool", "notes", "Skill 支持文件只能位于 references/、templates/ 或 scripts/。"},
        {"tool", "references/b.md", "Skill 文件不存在：references/b.md"},
        {"none", "SKILL.md", "未找到 Skill：none"},
    };
    for (auto const& c : cases) {
        auto const view = read_skill_content(store(), c.skill, c.path);
        ASSERT_FALSE(view) << c.path;
        EXPECT_EQ(view.error().message(), c.error);
    }
}

// The model's listing and view read a skill as the run that offers it reads it: a folder or file
// linked from the user's own repository is listed and viewed, and a FIFO beside the files is
// passed over, not a reason to leave the skill out.
TEST_F(SkillListingTest, ASkillTheRunReadsIsListedAndViewed)
{
    auto const repository = directory / "repository";
    write(repository / "linked" / "SKILL.md", "---\nname: Linked\ndescription: from a repository\n---\nlinked body");
    write(repository / "kept.md", "---\nname: Kept\ndescription: a linked SKILL.md\n---\nkept body");
    write(repository / "refs" / "r.md", "R");
    struct Case {
        std::string_view name;
        // Run later, in the loop below; the lambdas hold references to the locals above and must
        // not outlive this test.
        std::function<void()> lay;
        std::string_view file;
        std::string_view content;
    };
    auto const profile = directory / "profile";
    // A symlink can't be created in a directory that does not exist yet.
    fs::create_directories(profile);
    Case const cases[] = {
        {"Linked", [&] { fs::create_directory_symlink(repository / "linked", profile / "linked"); }, "SKILL.md",
         "---\nname: Linked\ndescription: from a repository\n---\nlinked body"},
        {"Kept",
         [&] {
             fs::create_directories(profile / "md-link");
             fs::create_symlink(repository / "kept.md", profile / "md-link" / "SKILL.md");
         },
         "SKILL.md", "---\nname: Kept\ndescription: a linked SKILL.md\n---\nkept body"},
        {"Refs",
         [&] {
             skill("profile", "refs", "---\nname: Refs\ndescription: linked references\n---\nb");
             fs::create_directory_symlink(repository / "refs", profile / "refs" / "references");
         },
         "references/r.md", "R"},
        {"Piped",
         [&] {
             skill("profile", "piped", "---\nname: Piped\ndescription: a FIFO beside\n---\nb");
             write(profile / "piped" / "scripts" / "run.sh", "s");
             // Opening a FIFO for reading normally blocks until a writer comes, so a reader that
             // didn't pass over it could hang. A failed assertion here leaves the lambda, not the
             // whole test.
             ASSERT_EQ(::mkfifo((profile / "piped" / "scripts" / "pipe").c_str(), 0600), 0);
         },
         "scripts/run.sh", "s"},
    };
    // Everything is laid before the one listing, so an entry that upset the listing would show up
    // as a failure for its neighbours too.
    for (auto const& c : cases)
        c.lay();
    auto const listed = list_profile_skills(store(), std::nullopt);
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<std::string> names;
    for (auto const& summary : *listed)
        names.push_back(summary.name);
    for (auto const& c : cases) {
        EXPECT_NE(std::ranges::find(names, c.name), names.end()) << c.name << " is not listed";
        auto const view = read_skill_content(store(), c.name, c.file);
        ASSERT_TRUE(view) << c.name << ": " << view.error().message();
        EXPECT_EQ(view->file_content, c.content) << c.name;
    }
}

} // namespace
} // namespace tarvex::skills

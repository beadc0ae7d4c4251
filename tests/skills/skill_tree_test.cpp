#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "skill_fixture.hpp"
#include "skills/procedural/skill_active.hpp"
#include "skills/procedural/skill_md.hpp"
#include "skills/procedural/skill_tree.hpp"

namespace tarvex::skills {
namespace {

namespace fs = std::filesystem;
using testing::SkillFolderTest;

TEST(ParseSkillMd, SplitsFrontMatter)
{
    struct Case {
        std::string_view text;
        std::string_view name;
        std::string_view description;
        std::string_view body;
    };
    Case const cases[] = {
        {"---\nname: A\ndescription: d\n---\nbody\n", "A", "d", "body"},
        {"---\r\nname: A\r\ndescription: d\r\n---\r\nbody\r\n", "A", "d", "body"},
        // The byte-order mark is dropped, so the front matter still counts.
        {"\xEF\xBB\xBF---\nname: A\n---\nbody", "A", "", "body"},
        {"\n---\nname: A\n---\nbody", "fb", "", "---\nname: A\n---\nbody"},
        // A quoted scalar keeps the quote marks of the other kind that it holds.
        {"---\nname: \"'Q  R'\"\n---\nb", "'Q  R'", "", "b"},
        {"---\nname: '\"Q  R\"'\n---\nb", "\"Q  R\"", "", "b"},
        {"---\nname: A\n----\nb", "A", "", "-\nb"},
        {"---\n---\nname: A\n---\nb", "A", "", "b"},
        {"---\n---\nb", "fb", "", "---\n---\nb"},
        {"---\nname:\ndescription: a: b\n---\nb", "fb", "a: b", "b"},
        {"---\nName: A\nDESCRIPTION: d\n---\nb", "fb", "", "b"},
        {"---\nname: A\nname: B\n---\nb", "B", "", "b"},
        {"---\nname: A\nno close", "fb", "", "---\nname: A\nno close"},
    };
    for (auto const& c : cases) {
        auto const parsed = parse_skill_md(c.text, "fb");
        EXPECT_EQ(parsed.name, c.name) << c.text;
        EXPECT_EQ(parsed.description, c.description) << c.text;
        EXPECT_EQ(parsed.body, c.body) << c.text;
    }
}

TEST(ValidateSkillStructure, ReportsEachCheckInOrder)
{
    auto const empty = validate_skill_structure({});
    ASSERT_EQ(empty.size(), 3U);
    EXPECT_EQ(empty[0].check, "skill_md_present");
    EXPECT_FALSE(empty[0].passed);
    EXPECT_TRUE(empty[1].passed);
    EXPECT_TRUE(empty[2].passed);
    auto const plain = validate_skill_structure({{"SKILL.md", "no front matter"}, {"notes", "x"}});
    ASSERT_EQ(plain.size(), 4U);
    EXPECT_TRUE(plain[0].passed);
    EXPECT_FALSE(plain[1].passed);
    EXPECT_EQ(plain[3].check, "metadata_and_body");
    EXPECT_FALSE(plain[3].passed);
}

class SkillTreeReaderTest : public SkillFolderTest {
protected:
    fs::path skill() const { return directory / "s"; }
};

TEST_F(SkillTreeReaderTest, CountsFilesAndBytesAtTheLimits)
{
    constexpr std::string_view too_many = "Skill 文件数量或单文件大小超过上限。";
    write(skill() / "SKILL.md", "x");
    for (int i = 1; i < 512; ++i)
        write(skill() / "references" / std::to_string(i), "x");
    ASSERT_EQ(load_skill_tree(skill())->size(), 512U);
    // A file the tree leaves out is still one file too many, wherever the folder lists it.
    for (auto const* left_out : {".tarvex-skill.json", "notes", "references/blob.bin"}) {
        write(skill() / left_out, std::string("\x00\x01\x02\xFF", 4));
        auto const refused = load_skill_tree(skill());
        ASSERT_FALSE(refused) << left_out;
        EXPECT_EQ(refused.error().message(), too_many) << left_out;
        fs::remove(skill() / left_out);
    }

    fs::remove_all(skill());
    write(skill() / "SKILL.md", std::string(2'097'152, 'a'));
    EXPECT_TRUE(load_skill_tree(skill()));
    write(skill() / "SKILL.md", std::string(2'097'153, 'a'));
    auto const too_large = load_skill_tree(skill());
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().message(), too_many);

    // Ten files of 2 MiB are exactly 20 MiB; one more byte in a skipped file is over it.
    fs::remove_all(skill());
    for (int i = 0; i < 10; ++i)
        write(skill() / "references" / std::to_string(i), std::string(2'097'152, 'a'));
    EXPECT_TRUE(load_skill_tree(skill()));
    write(skill() / "notes", "b");
    auto const over = load_skill_tree(skill());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "Skill 总大小超过 20 MB。");
}

TEST_F(SkillTreeReaderTest, RefusesLinksAndSpecialFiles)
{
    write(skill() / "SKILL.md", "x");
    fs::create_symlink(skill() / "SKILL.md", skill() / "references-link");
    auto linked = load_skill_tree(skill());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "Skill 不允许符号链接：" + (skill() / "references-link").string());
    EXPECT_EQ(linked.error().kind(), AppErrorKind::SecurityViolation);
    fs::remove(skill() / "references-link");

    ASSERT_EQ(::mkfifo((skill() / "references" / "p").c_str(), 0600), -1); // no folder yet
    fs::create_directories(skill() / "references");
    ASSERT_EQ(::mkfifo((skill() / "references" / "p").c_str(), 0600), 0);
    auto special = load_skill_tree(skill());
    ASSERT_FALSE(special);
    EXPECT_EQ(special.error().message(), "Skill 不允许特殊文件：" + (skill() / "references" / "p").string());
    EXPECT_TRUE(load_skill_tree(directory / "missing")->empty());
}

TEST_F(SkillTreeReaderTest, DecodesLegacyTextAndSkipsBinary)
{
    write(skill() / "SKILL.md", "x");
    write(skill() / "references" / "gbk.md", "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7\xA3\xA1\xD5\xE2\xCA\xC7\xD2\xBB"
                                             "\xB8\xF6\xB2\xE2\xCA\xD4\xCE\xC4\xBC\xFE\xA1\xA3");
    write(skill() / "references" / "utf16.md", std::string("\xFF\xFE" "h\0i\0", 6));
    write(skill() / "references" / "binary.bin", std::string("\x00\x01\x02\xFF\x03\x04\x05\x06", 8));
    write(skill() / "references" / "controls.txt", std::string("\x01\x02\x03\x04", 4));
    write(skill() / "notes", "left out");
    write(skill() / "references" / ".tarvex-skill.json", "kept");
    auto const tree = load_skill_tree(skill());
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(tree->at("references/gbk.md"), "你好，世界！这是一个测试文件。");
    EXPECT_EQ(tree->at("references/utf16.md"), "hi");
    EXPECT_FALSE(tree->contains("references/binary.bin"));
    EXPECT_EQ(tree->at("references/controls.txt"), std::string("\x01\x02\x03\x04", 4));
    EXPECT_FALSE(tree->contains("notes"));
    EXPECT_EQ(tree->at("references/.tarvex-skill.json"), "kept");
    EXPECT_TRUE(*skill_tree_has_unmanaged_entries(skill()));
    fs::remove(skill() / "notes");
    EXPECT_FALSE(*skill_tree_has_unmanaged_entries(skill()));
}

TEST_F(SkillTreeReaderTest, AFileSwappedForALinkWhileReadingIsNeverFollowed)
{
    write(skill() / "SKILL.md", "x");
    write(skill() / "references" / "a.md", "plain");
    write(directory / "secret", "SECRET");
    auto const file = skill() / "references" / "a.md";
    auto const spare_file = directory / "spare-file";
    auto const spare_link = directory / "spare-link";
    write(spare_file, "plain");
    fs::create_symlink(directory / "secret", spare_link);
    std::atomic<bool> stop{false};
    // Swaps the file and a link to a file outside the skill, each swap one atomic rename.
    std::thread swapper([&] {
        bool linked = false;
        while (!stop) {
            auto const& next = linked ? spare_file : spare_link;
            auto const& keep = linked ? spare_link : spare_file;
            ::rename(file.c_str(), keep.c_str());
            ::rename(next.c_str(), file.c_str());
            linked = !linked;
        }
    });
    int read = 0;
    for (int i = 0; i < 3000; ++i) {
        auto const tree = load_skill_tree(skill());
        if (!tree)
            continue;
        ++read;
        auto const found = tree->find("references/a.md");
        if (found != tree->end()) {
            EXPECT_EQ(found->second, "plain");
        }
    }
    stop = true;
    swapper.join();
    EXPECT_GT(read, 0);
}

// A folder nested `depth` deep below `top`, made level by level through descriptors, since its
// path soon passes PATH_MAX; a file at the bottom.
void nest_folders(fs::path const& top, int depth)
{
    fs::create_directories(top);
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    for (int level = 0; level < depth; ++level) {
        ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
        int const next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        ASSERT_GE(next, 0);
        at = next;
    }
    int const file = ::openat(at, "deep.md", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "x", 1), 1);
    ::close(file);
    ::close(at);
}

// Removes what `nest_folders` made, bottom up through descriptors: the library's removal opens a
// descriptor a level and leaves such a tree behind, in the way of a later test given the same name.
void remove_nested_folders(fs::path const& top, int depth)
{
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    for (int level = 0; level < depth; ++level) {
        int const next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        ASSERT_GE(next, 0);
        at = next;
    }
    ::unlinkat(at, "deep.md", 0);
    for (int level = 0; level < depth; ++level) {
        int const parent = ::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        ASSERT_GE(parent, 0);
        ASSERT_EQ(::unlinkat(parent, "d", AT_REMOVEDIR), 0);
        at = parent;
    }
    ::close(at);
}

TEST_F(SkillTreeReaderTest, AFolderNestedFarDeeperThanTheCallStackReachesIsWalked)
{
    constexpr int depth = 20'000;
    write(skill() / "SKILL.md", "x");
    nest_folders(skill() / "references", depth);
    auto const tree = load_skill_tree(skill());
    ASSERT_TRUE(tree) << tree.error().message();
    std::string deepest = "references";
    for (int level = 0; level < depth; ++level)
        deepest += "/d";
    deepest += "/deep.md";
    EXPECT_EQ(tree->size(), 2U);
    EXPECT_EQ(tree->at(deepest), "x");
    // The other walks of a skill folder answer too, whatever they make of a path past PATH_MAX.
    (void)skill_tree_has_unmanaged_entries(skill());
    remove_nested_folders(skill() / "references", depth);
}

// The walk goes back up through "..": a folder moved while the walk is below it would bring it
// up into the folder it was moved to, whose files then answer to the skill's names. The walk
// checks that it climbed into the folder it came from, so the read fails instead.
TEST_F(SkillTreeReaderTest, AFolderMovedWhileTheWalkIsBelowItFailsTheRead)
{
    auto const decoy = directory / "decoy";
    auto const lay = [&](fs::path const& root, std::string const& text) {
        write(root / "SKILL.md", "---\nname: s\n---\n" + text);
        write(root / "references" / "a.md", text);
        write(root / "references" / "deep" / "b.md", text);
        write(root / "references" / "deep" / "deeper" / "c.md", text);
    };
    for (std::string const moved : {"references", "references/deep", "references/deep/deeper"}) {
        SCOPED_TRACE(moved);
        fs::remove_all(skill());
        fs::remove_all(decoy);
        lay(skill(), "real");
        lay(decoy, "decoy");
        // The decoy is laid out as the skill is, so a walk that climbed into it would find every
        // name it still had to read there.
        bool seen = false;
        auto const tree = load_skill_tree(skill(), [&](std::string_view relative) {
            if (relative != moved)
                return;
            seen = true;
            fs::remove_all(decoy / moved);
            fs::rename(skill() / moved, decoy / moved);
        });
        EXPECT_TRUE(seen);
        EXPECT_FALSE(tree) << ::testing::PrintToString(tree.value_or(SkillFileTree{}));
        if (!tree) {
            EXPECT_EQ(tree.error().message(), "读取 Skill 目录失败: " + std::generic_category().message(ENOENT));
        }
    }
}

class ActiveSkillsTest : public SkillFolderTest {
protected:
    ProceduralSkillStore store() const
    {
        return {{directory / "shared", directory / "missing", directory / "profile"}, directory / "profile",
                directory / "review"};
    }
};

TEST_F(ActiveSkillsTest, LaterRootWinsAndStagingAndLinksAreNoSkills)
{
    write(directory / "shared" / "same" / "SKILL.md", "---\nname: Shared\n---\nb");
    write(directory / "profile" / "same" / "SKILL.md", "---\nname: Mine\n---\nb");
    write(directory / "shared" / "other" / "SKILL.md", "---\nname: same\n---\nb");
    write(directory / "profile" / ".skill-restore-x" / "SKILL.md", "x");
    write(directory / "profile" / "no-skill-md" / "references" / "a", "x");
    fs::create_directory_symlink(directory / "profile" / "same", directory / "profile" / "linked");
    auto const scanned = scan_active_skills(store(), SkillTreeReading::Store);
    ASSERT_TRUE(scanned);
    auto const* active = &scanned->skills;
    ASSERT_EQ(active->size(), 2U);
    EXPECT_EQ((*active)[0].folder, directory / "shared" / "other");
    EXPECT_EQ((*active)[1].folder, directory / "profile" / "same");
    EXPECT_EQ((*active)[1].tree.at("SKILL.md"), "---\nname: Mine\n---\nb");
    // The shared folder the profile's takes the place of is named.
    EXPECT_EQ(scanned->skipped, (std::vector<SkippedItem>{{"same", "Skill 目录名与后续目录中的 Skill 重复：same"}}));
    // Read as a run reads the roots, a link to a folder is a skill folder too.
    auto const as_run = scan_active_skills(store(), SkillTreeReading::AsTheRunReads);
    ASSERT_TRUE(as_run);
    ASSERT_EQ(as_run->skills.size(), 3U);
    EXPECT_EQ(as_run->skills[0].folder, directory / "profile" / "linked");

    // "same" is the folder of Mine and the name of "other"; Mine sorts first by skill name.
    auto const found = locate_skill(store(), "same");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->folder, directory / "profile" / "same");
    EXPECT_EQ(locate_skill(store(), "nope").error().message(), "未找到 Skill：nope");
}

} // namespace
} // namespace tarvex::skills

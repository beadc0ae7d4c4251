/*
 * Exercises the file-level building blocks of the skill store: path checks, folder names, tree
 * revisions, the metadata file, replacement of a single file, leases and the writing of whole
 * trees. Pure functions run from tables of input and expected result; the rest act on the
 * fixture's private directory and then read the disk back. Revisions link the parts, since the
 * metadata file records the hash that skill_tree_revision gives for the folder's tree. Clocks are
 * passed in as functions, which makes expected times exact. Failures are told apart by message
 * text, so rewording a message breaks these tests.
 */
#include "skills/procedural/skill_files.hpp"
#include "skills/procedural/skill_leases.hpp"
#include "skills/procedural/skill_metadata.hpp"
#include "skills/procedural/skill_paths.hpp"
#include "skills/procedural/skill_tree.hpp"

#include <atomic>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "skill_fixture.hpp"
#include "support/private_tmpfs.hpp"

namespace tarvex::skills {
namespace {

namespace fs = std::filesystem;
using testing::SkillFolderTest;

// These are complete messages, and the table below uses them to tell which check refused a path,
// not merely that one did.
constexpr std::string_view not_relative = "Skill 文件路径必须是相对路径。";
constexpr std::string_view unsafe = "Skill 文件路径包含不安全的路径片段。";
constexpr std::string_view outside = "Skill 支持文件只能位于 references/、templates/ 或 scripts/。";

// An accepted path comes back as it was given: backslashes, "." segments, doubled slashes and a
// trailing slash are tolerated but not normalised.
TEST(SkillRelativePath, FollowsTheEdgeList)
{
    struct Case {
        std::string_view path;
        std::string_view error; // empty: accepted
    };
    // A single leading slash or backslash is reported as an unsafe segment, while a drive root
    // such as C:\x, a double-backslash prefix and blank text are reported as not relative.
    // Top-level names match by exact case, so skill.md and Scripts/a fall outside.
    Case const cases[] = {
        {"SKILL.md", ""},
        {"SKILL.md/", ""},
        {"references\\a.md", ""},
        {"references/./a.md", ""},
        {"references", ""},
        {"scripts//run.sh", ""},
        {"./x", unsafe},
        {"../x", unsafe},
        {"references/../x", unsafe},
        {"/references/a", unsafe},
        {"\\references\\a", unsafe},
        {"C:x", unsafe},
        {"C:\\x", not_relative},
        {"\\\\server\\x", not_relative},
        {"   ", not_relative},
        {"", not_relative},
        {"skill.md", outside},
        {"Scripts/a", outside},
        {"notes", outside},
        {"assets/a.png", outside},
    };
    for (auto const& c : cases) {
        auto checked = validate_skill_relative_path(c.path);
        if (c.error.empty()) {
            // An ASSERT, because the next line dereferences the result and a refused path has no
            // value.
            ASSERT_TRUE(checked) << c.path << ": " << checked.error().message();
            EXPECT_EQ(checked->string(), c.path);
        } else {
            ASSERT_FALSE(checked) << c.path;
            EXPECT_EQ(checked.error().message(), c.error) << c.path;
        }
    }
}

// Runs of spaces, underscores and hyphens become one hyphen, and none is left at either end. Other
// punctuation is dropped without a hyphen: "a!b" closes up to ab, while in "a ! b" the two spaces
// meet and give a-b.
TEST(SkillFolderName, DerivesOrRefuses)
{
    struct Case {
        std::string name;
        std::string expected; // folder, or the failure text
        bool ok;
    };
    // Too long and empty share one message, with 80 characters as the last accepted length.
    // U+3000, the ideographic space, is trimmed like an ASCII space, so that name counts as empty;
    // the Chinese name is not empty but yields no usable character, hence the other message.
    Case const cases[] = {
        {"  Hello World  ", "hello-world", true},
        {"a__b--c", "a-b-c", true},
        {"a!b", "ab", true},
        {"a ! b", "a-b", true},
        {"_x_", "x", true},
        {"中文技能", "Skill 名称无法生成安全目录名。", false},
        {std::string(80, 'a'), std::string(80, 'a'), true},
        {std::string(81, 'a'), "Skill 名称不能为空且不得超过 80 个字符。", false},
        {" \u3000 ", "Skill 名称不能为空且不得超过 80 个字符。", false},
        {"my-tool", "my-tool", true},
    };
    for (auto const& c : cases) {
        auto derived = derive_skill_folder_name(c.name);
        ASSERT_EQ(derived.has_value(), c.ok) << c.name;
        EXPECT_EQ(c.ok ? *derived : derived.error().message(), c.expected) << c.name;
    }
}

// An empty tree has a fixed revision instead of an error. The metadata test below expects the same
// value for a folder that holds no files yet.
TEST(SkillTreeRevision, HashesKeysInByteOrderAndTheEmptyTree)
{
    EXPECT_EQ(skill_tree_revision({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // "B" sorts before "a": the digest is of B first. Swapping the contents must change it.
    SkillFileTree const one{{"a", "1"}, {"B", "2"}};
    SkillFileTree const swapped{{"a", "2"}, {"B", "1"}};
    EXPECT_NE(skill_tree_revision(one), skill_tree_revision(swapped));
    // The initialiser lists "a" first, but the map orders by byte: B is 0x42 and a is 0x61.
    EXPECT_EQ(one.begin()->first, "B");
    // Key and value are separated, so moving a byte across the boundary changes the digest.
    EXPECT_NE(skill_tree_revision({{"ab", "c"}}), skill_tree_revision({{"a", "bc"}}));
}

class SkillMetadataTest : public SkillFolderTest {};

// A missing or unusable file is no error for the reader: it answers with a user-created origin,
// the revision of the tree passed in and both times zero.
TEST_F(SkillMetadataTest, FallsBackOnBadFilesAndReadsExtraMembers)
{
    SkillFileTree const tree{{"SKILL.md", "x"}};
    auto const revision = skill_tree_revision(tree);
    SkillMetadata const fallback{SkillOrigin::UserCreated, revision, 0, 0};
    struct Case {
        std::string_view bytes; // empty: no file
        std::optional<SkillMetadata> stored;
    };
    // Refused are a capitalised origin, a missing member, text after the object's last member and
    // a repeated key; an unknown member is ignored. The array form gives the same four values by
    // position and needs all of them.
    Case const cases[] = {
        {"", std::nullopt},
        {R"({"origin":"Official","revision":"r","createdAtMs":1,"updatedAtMs":2})", std::nullopt},
        {R"({"origin":"official","revision":"r","createdAtMs":1})", std::nullopt},
        {R"({"origin":"official","revision":"r","createdAtMs":1,"updatedAtMs":2} x)", std::nullopt},
        {R"({"origin":"official","origin":"official","revision":"r","createdAtMs":1,"updatedAtMs":2})", std::nullopt},
        {R"({"origin":"official","revision":"r","createdAtMs":1,"updatedAtMs":2,"more":[1]})",
         SkillMetadata{SkillOrigin::Official, "r", 1, 2}},
        {R"(["agent_created","r",3,4])", SkillMetadata{SkillOrigin::AgentCreated, "r", 3, 4}},
        {R"(["agent_created","r",3])", std::nullopt},
    };
    for (auto const& c : cases) {
        // Rebuilt for each case, so no metadata file outlives the case that wrote it.
        auto const folder = directory / "s";
        fs::remove_all(folder);
        fs::create_directories(folder);
        if (!c.bytes.empty())
            write(folder / ".tarvex-skill.json", c.bytes);
        // A readable file wins even when its revision, here "r", is not the hash of the tree
        // passed in; the reader does not compare the two.
        EXPECT_EQ(read_skill_metadata(folder, tree), c.stored.value_or(fallback)) << c.bytes;
    }
}

std::int64_t fixed_clock() { return 5000; }

// Creation time survives a rewrite only if the old value is usable: 7 is kept while the update
// time moves to 5000, but -3 is replaced by 5000.
TEST_F(SkillMetadataTest, WritesTheLayoutAndKeepsCreationTime)
{
    auto const folder = directory / "new-skill";
    ASSERT_TRUE(write_skill_metadata(folder, SkillOrigin::Official, fixed_clock));
    EXPECT_EQ(tarvex::testing::read_file(folder / ".tarvex-skill.json"),
              "{\n  \"origin\": \"official\",\n  \"revision\": "
              "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",\n  \"createdAtMs\": 5000,\n"
              "  \"updatedAtMs\": 5000\n}");
    // A single entry proves that no temporary or backup file stays beside the metadata.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    write(folder / ".tarvex-skill.json", R"({"origin":"official","revision":"r","createdAtMs":7,"updatedAtMs":7})");
    write(folder / "SKILL.md", "x");
    ASSERT_TRUE(write_skill_metadata(folder, SkillOrigin::AgentCreated, fixed_clock));
    // With an empty tree passed in, the fallback would carry the empty tree's revision, so the
    // value checked next can only have come from the file.
    auto const stored = read_skill_metadata(folder, {});
    EXPECT_EQ(stored, (SkillMetadata{SkillOrigin::AgentCreated, skill_tree_revision({{"SKILL.md", "x"}}), 7, 5000}));
    // The metadata file is not part of the tree, so writing it leaves the revision alone.
    EXPECT_EQ(skill_tree_revision(*load_skill_tree(folder)), skill_tree_revision({{"SKILL.md", "x"}}));

    write(folder / ".tarvex-skill.json", R"({"origin":"official","revision":"r","createdAtMs":-3,"updatedAtMs":7})");
    ASSERT_TRUE(write_skill_metadata(folder, SkillOrigin::Official, fixed_clock));
    EXPECT_EQ(read_skill_metadata(folder, {}).created_at_ms, 5000);
}

class AtomicReplaceTest : public SkillFolderTest {};

TEST_F(AtomicReplaceTest, SettlesALeftOverBackup)
{
    auto const target = directory / "a" / "f.json";
    // The replacement looks for its backup under this name: a dot, the target's file name and a
    // fixed suffix, in the target's own folder.
    auto const backup = directory / "a" / ".f.json.replace-backup";
    // Backup without target: it is moved into place, then replaced.
    write(backup, "old");
    ASSERT_TRUE(atomic_replace_skill_file(directory, target, "new"));
    EXPECT_EQ(tarvex::testing::read_file(target), "new");
    EXPECT_FALSE(fs::exists(backup));
    // Backup beside the target: it is stale and removed.
    write(backup, "stale");
    ASSERT_TRUE(atomic_replace_skill_file(directory, target, "newer"));
    EXPECT_EQ(tarvex::testing::read_file(target), "newer");
    EXPECT_FALSE(fs::exists(backup));
    // Counting entries also catches a leftover temporary file, whose name the test does not know.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory / "a"), fs::directory_iterator()), 1);
}

TEST_F(AtomicReplaceTest, AReadOnlyFolderKeepsTheOldContent)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    auto const target = directory / "ro" / "f";
    write(target, "old");
    // Without write permission the folder can still be listed and entered, but no new entry can be
    // made, so the replacement fails at its first step, before the old file is touched.
    fs::permissions(directory / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    auto replaced = atomic_replace_skill_file(directory, target, "new");
    // Restored ahead of the ASSERT, which may return early. The fixture's teardown resets only the
    // top folder's permissions and could not empty this subfolder while it is read-only.
    fs::permissions(directory / "ro", fs::perms::owner_all);
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().message().starts_with("创建临时文件失败: ")) << replaced.error().message();
    EXPECT_EQ(tarvex::testing::read_file(target), "old");
}

// A disk that fills while the new content is written: the temporary file was made, its bytes
// could not all go in, and the answer says so; the old content stays.
TEST_F(AtomicReplaceTest, AFullDiskFailsTheWriteOfTheTemporaryFile)
{
    tarvex::testing::PrivateTmpfs disk{directory, "1m"};
    if (!disk.skipped().empty())
        GTEST_SKIP() << disk.skipped();
    ASSERT_TRUE(disk.mounted());
    auto const target = directory / "a" / "f.json";
    ASSERT_TRUE(atomic_replace_skill_file(directory, target, "old"));
    disk.fill();
    auto replaced = atomic_replace_skill_file(directory, target, std::string(64 * 1024, 'x'));
    disk.free_space();
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().message().starts_with("写入临时文件失败: ")) << replaced.error().message();
    EXPECT_EQ(tarvex::testing::read_file(target), "old");
}

class SkillLeaseTest : public SkillFolderTest {};

std::int64_t lease_now() { return 1'000'000; }

// A lease is a file whose text is the time it was taken, and its age against the clock decides
// whether a new caller gets it.
TEST_F(SkillLeaseTest, AgeDecidesWhetherAHeldLeaseIsTaken)
{
    struct Case {
        std::string text;
        bool taken;
    };
    // With now at 1,000,000, an age of exactly 300,000 is still held and 300,001 is taken over.
    // Text that is no number does not block a caller. "+999999" is read as a number with age 1, so
    // it stays held.
    Case const cases[] = {
        {std::to_string(1'000'000 - 300'000), false},
        {std::to_string(1'000'000 - 300'001), true},
        {"", true},
        {"abc", true},
        {" 42 ", true},
        {"+999999", false},
    };
    for (auto const& c : cases) {
        auto const file = directory / "leases" / "cand-1.lease";
        write(file, c.text);
        auto lease = acquire_skill_lease(directory, "cand-1", lease_now);
        EXPECT_EQ(lease.has_value(), c.taken) << c.text;
        if (lease) {
            // Taking over rewrites the file with the new holder's time, so the age starts again
            // from zero.
            EXPECT_EQ(tarvex::testing::read_file(file), "1000000");
            lease->release();
            EXPECT_FALSE(fs::exists(file));
        } else {
            EXPECT_EQ(lease.error().message(), "该 Skill 候选正在由另一任务处理。");
        }
    }
}

TEST_F(SkillLeaseTest, RefusesBadIdsBeforeCreatingAnything)
{
    for (std::string const& id : {std::string(), std::string(97, 'a'), std::string("a_b"), std::string("a.b"),
                                 std::string("a/b"), std::string(".."), std::string("é")}) {
        auto lease = acquire_skill_lease(directory / "review", id, lease_now);
        ASSERT_FALSE(lease) << id;
        EXPECT_EQ(lease.error().message(), "Skill lease ID 无效。");
    }
    EXPECT_FALSE(fs::exists(directory / "review"));
    // The longest accepted id. It comes last because acquiring creates the very folder whose
    // absence was just checked.
    EXPECT_TRUE(acquire_skill_lease(directory / "review", std::string(96, 'A'), lease_now));
}

TEST_F(SkillLeaseTest, TwoTasksAtOnceHoldItOnceAndLeaveNoFile)
{
    // Whether the two threads really overlap depends on scheduling, so one round would prove
    // little.
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> held{0};
        std::atomic<int> refused{0};
        auto task = [&] {
            // There is no explicit release: the lease ends with this scope, and the check for a
            // missing file below depends on that.
            auto lease = acquire_skill_lease(directory, "same", lease_now);
            if (lease) {
                ++held;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            } else {
                ++refused;
            }
        };
        std::thread first(task);
        std::thread second(task);
        first.join();
        second.join();
        // Two successes are allowed, since the second thread may start after the first has let go.
        // Fixed are only that at least one gets the lease and that each task gets one answer.
        EXPECT_GE(held.load(), 1);
        EXPECT_EQ(held + refused, 2);
        EXPECT_FALSE(fs::exists(directory / "leases" / "same.lease"));
    }
}

class WriteSkillTreeTest : public SkillFolderTest {};

TEST_F(WriteSkillTreeTest, CreatesNestedFoldersAndStopsAtARejectedPath)
{
    // Files are written in key order, and "SKILL.md" sorts before "notes", which sorts before
    // "references". The refusal of notes therefore leaves SKILL.md on disk, as nothing is rolled
    // back, and references is never reached.
    SkillFileTree const tree{{"SKILL.md", "s"}, {"notes", "n"}, {"references/a/b/c.md", "c"}};
    auto written = write_skill_tree(directory / "t", tree);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), outside);
    EXPECT_EQ(tarvex::testing::read_file(directory / "t" / "SKILL.md"), "s");
    EXPECT_FALSE(fs::exists(directory / "t" / "references"));

    ASSERT_TRUE(write_skill_tree(directory / "u", {{"SKILL.md", "s"}, {"references/a/b/c.md", "c"}}));
    EXPECT_EQ(tarvex::testing::read_file(directory / "u" / "references" / "a" / "b" / "c.md"), "c");
}

} // namespace
} // namespace tarvex::skills

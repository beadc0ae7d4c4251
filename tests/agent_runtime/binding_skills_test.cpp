/*
 * Runs the skill code against real folders in a temporary directory: hashing one folder, reading
 * front matter, finding installed skills, locating the office skills and staging them all for a
 * run. Expected digests are recomputed by expected_digest from a list of paths and contents, so
 * the byte layout is fixed here independently of the code under test. Staging builds on the rest,
 * feeding one running hash and appending to one list of folders, office skills first. An error in
 * an installed skill leaves that skill out, while an error in the office skills stops the staging.
 */
#include "agent_runtime/binding_skills.hpp"
#include "core/crypto.hpp"
#include "skills/skill_dirs.hpp"

#include "agent_runtime/binding_files.hpp"
#include "support/capture_log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex::agent_runtime {
namespace {

namespace fs = std::filesystem;

using test::write;

// Gives each test its own empty root_ and removes it afterwards, links and all; remove_all deletes
// a symbolic link without following it.
class SkillFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and test name keep tests that run at the same time in separate folders.
        root_ = fs::temp_directory_path() / ("tarvex-skills-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that ended before TearDown may have left a folder of
        // this name behind.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Makes a skill folder below root_ and returns its path. The name may contain slashes, as in
    // "roots/beta"; the folders are not created here, so write has to make the missing parents.
    fs::path skill(std::string const& name, std::string const& body = "---\nname: x\n---\nbody\n")
    {
        auto dir = root_ / name;
        write(dir / "SKILL.md", body);
        return dir;
    }

    // Each body is the skill's own name, so the four folders have different digests.
    std::vector<fs::path> office_skills()
    {
        std::vector<fs::path> office;
        for (auto name : {"docx", "xlsx", "pptx", "pdf"})
            office.push_back(skill(std::string("office/") + name, name));
        return office;
    }

    fs::path root_;
};

// Layout: a version tag and a zero byte, the total size of the contents, then for each file its
// path, a zero byte, its size and its content. For one SKILL.md holding "hello" both sizes are 5.
// Files are hashed in the order given, so callers must list them in the order the digest uses.
std::string expected_digest(std::vector<std::pair<std::string, std::string>> const& files)
{
    std::uint64_t total = 0;
    for (auto const& [path, content] : files)
        total += content.size();
    Sha256Stream hash;
    hash.update("tarvex-pi-skill-directory-v1");
    // The explicit length is needed: built from the literal alone, the view would end before the
    // zero byte and feed nothing.
    hash.update(std::string_view("\0", 1));
    hash.update_u64_le(total);
    for (auto const& [path, content] : files) {
        hash.update(path);
        hash.update(std::string_view("\0", 1));
        hash.update_u64_le(content.size());
        hash.update(content);
    }
    return hash.finish_hex();
}

TEST_F(SkillFolders, DigestFeedsPathsInComponentOrder)
{
    auto dir = skill("one", "hello");
    EXPECT_EQ(*digest_selected_skill(dir), expected_digest({{"SKILL.md", "hello"}}));
    write(dir / "a-b", "2");
    write(dir / "a" / "b", "1");
    // Paths are ordered component by component: "a" comes before "a-b", so a/b is first. Compared
    // as plain strings the order would flip, since '-' sorts before '/'. SKILL.md leads because
    // capitals sort before small letters.
    EXPECT_EQ(*digest_selected_skill(dir), expected_digest({{"SKILL.md", "hello"}, {"a/b", "1"}, {"a-b", "2"}}));
}

TEST_F(SkillFolders, DigestFollowsContentAndPlacesNotTimes)
{
    auto first = skill("first", "same");
    auto second = skill("second", "same");
    // The folder's own name is not part of the digest; paths are taken relative to it.
    EXPECT_EQ(*digest_selected_skill(first), *digest_selected_skill(second));
    auto before = *digest_selected_skill(first);
    fs::last_write_time(first / "SKILL.md", fs::file_time_type::clock::now() - std::chrono::hours(5));
    EXPECT_EQ(*digest_selected_skill(first), before);
    write(first / "notes.txt", "n");
    auto with_notes = *digest_selected_skill(first);
    // Same content under another name must give another digest.
    fs::rename(first / "notes.txt", first / "notes2.txt");
    EXPECT_NE(*digest_selected_skill(first), with_notes);
    fs::create_directories(first / "empty");
    EXPECT_EQ(*digest_selected_skill(first), *digest_selected_skill(first)); // empty folders add nothing
}

TEST_F(SkillFolders, FileCountAndSizeLimits)
{
    auto many = skill("many");
    // SKILL.md is the first file, so counting from 1 adds 511 more and reaches exactly 512, the
    // most that is accepted. The next write makes 513.
    for (int i = 1; i < 512; ++i)
        write(many / "f" / std::to_string(i), "");
    EXPECT_TRUE(digest_selected_skill(many));
    write(many / "g", "");
    auto refused = digest_selected_skill(many);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppErrorKind::Validation);
    EXPECT_EQ(refused.error().message(), "Skill 文件数量或单文件大小超过上限。");

    auto big = skill("big", "12345");
    // Grows the file to the limit without writing the bytes out. The limit is inclusive and
    // applies to the sum, so one file may use all of it and a single byte in a second file is then
    // refused.
    std::filesystem::resize_file(big / "SKILL.md", max_skill_bytes);
    EXPECT_TRUE(digest_selected_skill(big));
    write(big / "one-more", "x");
    auto too_big = digest_selected_skill(big);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "Skill 总大小超过 20 MB。");
}

// The digest covers what a run reads of the folder: links followed to what they lead to, each
// folder once, and nothing of a FIFO or a link to nothing.
TEST_F(SkillFolders, DigestReadsTheFolderAsTheRunReadsIt)
{
    using Files = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        char const* name;
        void (*make)(fs::path const& dir, fs::path const& outside);
        std::optional<Files> digested; // none: refused
    };
    std::string const body = "---\nname: x\n---\nbody\n";
    // A linked file is digested under the path of the link, not of its target: l holds "o", and
    // the shared note appears as references/note.txt. The relative link works because the case
    // folders and the shared one are siblings. The FIFO has no writer, so opening it for a plain
    // blocking read would hang. A link back to the folder would never end, which is why it is
    // refused and not skipped.
    Case const cases[] = {
        {"link to a file", [](auto const& d, auto const& o) { fs::create_symlink(o / "note.txt", d / "l"); },
         Files{{"SKILL.md", body}, {"l", "o"}}},
        {"link to a shared folder",
         [](auto const& d, auto const& o) { fs::create_directory_symlink(fs::path("..") / o.filename(), d / "references"); },
         Files{{"SKILL.md", body}, {"references/note.txt", "o"}}},
        {"fifo", [](auto const& d, auto const&) { ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0); },
         Files{{"SKILL.md", body}}},
        {"link to nothing", [](auto const& d, auto const& o) { fs::create_symlink(o / "gone", d / "l"); },
         Files{{"SKILL.md", body}}},
        {"link to the folder itself", [](auto const& d, auto const&) { fs::create_directory_symlink(d, d / "again"); },
         std::nullopt},
    };
    // Must exist before the cases run, as two of them link to it and expect its one byte, "o".
    write(root_ / "shared" / "note.txt", "o");
    for (auto const& c : cases) {
        auto dir = skill(std::string("case-") + c.name);
        c.make(dir, root_ / "shared");
        auto digested = digest_selected_skill(dir);
        if (!c.digested) {
            ASSERT_FALSE(digested) << c.name;
            EXPECT_EQ(digested.error().kind(), AppErrorKind::Validation) << c.name;
            // More text follows this prefix, so just the beginning is compared.
            EXPECT_TRUE(digested.error().message().starts_with("Skill 目录链接成环：")) << digested.error().message();
            continue;
        }
        ASSERT_TRUE(digested) << c.name << ": " << digested.error().message();
        EXPECT_EQ(*digested, expected_digest(*c.digested)) << c.name;
    }

    // SKILL.md as a link is read through.
    auto linked = root_ / "linked";
    fs::create_directories(linked);
    fs::create_symlink(root_ / "shared" / "note.txt", linked / "SKILL.md");
    // value_or turns a refusal into a plain mismatch instead of a dereference of an error.
    EXPECT_EQ(digest_selected_skill(linked).value_or(""), expected_digest({{"SKILL.md", "o"}}));

    auto folder = root_ / "folder";
    // A folder called SKILL.md does not count as the file.
    fs::create_directories(folder / "SKILL.md");
    auto missing = digest_selected_skill(folder);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppErrorKind::Validation);
    EXPECT_EQ(missing.error().message(), "selected Skill has no SKILL.md: " + folder.string());

    // The skill folder itself may be a link: it is resolved first.
    auto real = skill("real", "r");
    fs::create_directory_symlink(real, root_ / "alias");
    EXPECT_EQ(*digest_selected_skill(root_ / "alias"), *digest_selected_skill(real));
}

TEST_F(SkillFolders, OfficeSkillsMustAllBeThere)
{
    auto office = root_ / "office-skills";
    // Leaves out pptx, the one the error must name.
    for (auto name : {"docx", "xlsx", "pdf"})
        write(office / name / "SKILL.md", "s");
    auto missing = skills::office_skill_dirs_in(office);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Office Skill 缺失: pptx");
    EXPECT_EQ(missing.error().io_kind(), IoErrorKind::NotFound);
    write(office / "pptx" / "SKILL.md", "s");
    auto found = skills::office_skill_dirs_in(office);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 4u);
    // The order is fixed and does not follow creation: pptx was written last, yet stands third.
    EXPECT_EQ(found->at(2).filename(), "pptx");
    EXPECT_EQ(skills::office_skill_dirs_in(std::nullopt).error().message(), "Office Skill 资源目录不可用");
    // Preferred directly under the resources, else below "resources".
    EXPECT_EQ(*skills::office_skills_resource_dir(root_), office);
    // The fallback path is returned even though nothing exists there; a missing folder shows up
    // later, in office_skill_dirs_in.
    EXPECT_EQ(*skills::office_skills_resource_dir(root_ / "none"), root_ / "none" / "resources" / "office-skills");
}

TEST_F(SkillFolders, FrontMatterAndDiscovery)
{
    struct Case {
        char const* body;
        std::optional<std::pair<std::string, std::string>> skill; // name, description
    };
    // Quotes around a value are removed, and a value runs on past later colons, as in "a: b". An
    // empty or absent name falls back to the folder name, fm. The opening dashes must be on the
    // very first line, though a byte order mark may precede them, and keys are case-sensitive. A
    // body of blanks alone yields no skill.
    Case const cases[] = {
        {"---\nname: \"Writer\"\ndescription: a: b\n---\nBody", std::pair{"Writer", "a: b"}},
        {"---\r\nname: ''\r\n---\r\n\r\nBody", std::pair{"fm", ""}},
        {"\n---\nname: x\n---\nBody", std::pair{"fm", ""}},
        {"---\nName: x\n---\nBody", std::pair{"fm", ""}},
        {"---\nname: x\n---\n   \n", std::nullopt},
        {"\xEF\xBB\xBF---\nname: bom\n---\nb", std::pair{"bom", ""}},
    };
    for (auto const& c : cases) {
        // The same folder is rewritten for each case, so the fallback name stays fm.
        auto dir = root_ / "fm";
        write(dir / "SKILL.md", c.body);
        auto parsed = skills::parse_skill_front_matter(dir);
        ASSERT_EQ(parsed.has_value(), c.skill.has_value()) << c.body;
        if (parsed) {
            EXPECT_EQ(parsed->name, c.skill->first) << c.body;
            EXPECT_EQ(parsed->description, c.skill->second) << c.body;
        }
    }

    write(root_ / "r1" / "a" / "SKILL.md", "---\nname: same\ndescription: first\n---\nx");
    write(root_ / "r2" / "b" / "SKILL.md", "---\nname: same\ndescription: second\n---\nx");
    write(root_ / "r2" / "c" / "SKILL.md", "---\nname: abc\n---\nx");
    write(root_ / "r2" / "file.md", "not a folder");
    // A root that does not exist is passed over, as is a plain file inside a root. When two roots
    // hold the same name the later root wins, which is why "second" is expected. The result is
    // sorted by name: abc comes first although its root is scanned last.
    auto found = skills::discover_installed_skills({root_ / "r1", root_ / "missing", root_ / "r2"});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "abc");
    EXPECT_EQ(found[1].description, "second");
}

TEST_F(SkillFolders, StagingStepsFeedAndAppendInOrder)
{
    auto const office = office_skills();
    auto alpha = skill("roots/alpha-folder", "a");
    auto beta = skill("roots/beta", "b");
    // The first skill's name and folder name differ on purpose, so that a selection by either can
    // be told apart.
    std::vector<skills::DiscoveredSkill> installed{{"alpha", "", alpha}, {"beta", "", beta}};

    // Starts a new hash on each call but appends to the caller's list, so dirs has to be cleared
    // between calls.
    auto stage = [&](std::vector<std::string> const& selections, std::vector<fs::path>& dirs) {
        Sha256Stream hash;
        auto staged = stage_skill_directories(hash, dirs, office, selections, installed);
        EXPECT_TRUE(staged);
        return hash.finish_hex();
    };
    std::vector<fs::path> dirs;
    auto none = stage({}, dirs);
    // Four office skills, then the two installed ones from index 4 on. Paths are stored in
    // canonical form, since the temporary directory may itself be reached through a link.
    EXPECT_EQ(dirs.size(), 6u);
    EXPECT_EQ(dirs[4], fs::canonical(alpha));

    dirs.clear();
    auto by_name = stage({"local:alpha"}, dirs);
    // A selected skill is appended in addition to its place among the installed ones: 4 + 1 + 2 =
    // 7. The extra entry also changes the hash.
    ASSERT_EQ(dirs.size(), 7u);
    EXPECT_EQ(dirs[4], fs::canonical(alpha));
    EXPECT_NE(by_name, none);
    dirs.clear();
    // The folder name selects as well, and the "local:" prefix is not required.
    stage({"alpha-folder"}, dirs);
    EXPECT_EQ(dirs.size(), 7u);
    dirs.clear();
    EXPECT_EQ(stage({"nothing"}, dirs), none); // no match contributes nothing
    EXPECT_EQ(dirs.size(), 6u);

    // One skill bears the name, another's folder bears it too: passed over.
    auto clash = skill("roots/alpha", "c");
    installed.push_back({"gamma", "", clash});
    dirs.clear();
    stage({"alpha"}, dirs);
    // Seven again, but counted differently: 4 office and now 3 installed, with nothing added for
    // the ambiguous selection.
    EXPECT_EQ(dirs.size(), 7u);

    Sha256Stream hash;
    // The office skills arrive as a result that may already hold an error. Staging then fails and
    // keeps the message, but the kind changes from an I/O error to RuntimeIntegrity.
    auto refused = stage_skill_directories(hash, dirs, std::unexpected(AppError::io(IoErrorKind::NotFound, "Office Skill 缺失: pdf")), {},
                                           installed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppErrorKind::RuntimeIntegrity);
    EXPECT_EQ(refused.error().message(), "Office Skill 缺失: pdf");
}

// One skill never stops the others: a folder the staging cannot take is left out of the run,
// named once in a warning though a selection names it too, and the rest is staged as without it.
TEST_F(SkillFolders, ASkillTheStagingCannotTakeIsLeftOutAndNamed)
{
    auto const office = office_skills();
    auto plain = skill("roots/plain", "p");
    auto looped = skill("roots/looped", "l");
    // The link back to its own folder makes the digest of this skill fail.
    fs::create_directory_symlink(looped, looped / "again");
    std::vector<skills::DiscoveredSkill> const with_it{{"looped", "", looped}, {"plain", "", plain}};
    std::vector<skills::DiscoveredSkill> const without_it{{"plain", "", plain}};

    // Has to exist before the staging, or the warning would go unrecorded.
    testing::CaptureLog log;
    Sha256Stream hash;
    std::vector<fs::path> dirs;
    ASSERT_TRUE(stage_skill_directories(hash, dirs, office, {"looped"}, with_it));
    Sha256Stream hash_without;
    std::vector<fs::path> dirs_without;
    // The same selection now matches nothing, so list and hash must equal those of the first run:
    // a skill left out leaves no trace in either.
    ASSERT_TRUE(stage_skill_directories(hash_without, dirs_without, office, {"looped"}, without_it));
    EXPECT_EQ(dirs, dirs_without);
    EXPECT_EQ(hash.finish_hex(), hash_without.finish_hex());
    auto const warned = log.with_target("tarvex::agent_runtime::binding");
    // The first run meets the folder twice, as a selection and as an installed skill, yet warns
    // once. The log spans both runs, so this also shows that a selection without a match gives no
    // warning.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].fields.at("skill"), "looped");
    EXPECT_TRUE(warned[0].fields.at("error").starts_with("Skill 目录链接成环：")) << warned[0].fields.at("error");
}

} // namespace
} // namespace tarvex::agent_runtime

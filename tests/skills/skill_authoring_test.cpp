// Skills the user writes from a template or instructions, and skill folders imported from disk.

#include <csignal>
#include <filesystem>
#include <functional>
#include <latch>
#include <thread>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/staged_folder.hpp"
#include "skill_fixture.hpp"
#include "skills/catalog/official_catalog.hpp"
#include "skills/catalog/official_install.hpp"
#include "skills/catalog/skill_authoring.hpp"
#include "skills/catalog/skill_import.hpp"
#include "skills/procedural/skill_metadata.hpp"
#include "skills/procedural/skill_paths.hpp"

namespace tarvex::skills {
namespace {

namespace fs = std::filesystem;

// The tests create skills through create_skill_from_template and copy them in through
// import_skill_folder, then judge the outcome by what lies on disk and by the returned value or
// error. Both paths turn a name into a folder name, so the rules for folder names and text
// cleaning are pinned first. The fixtures keep their folders under the test's directory, and the
// two small readers here fetch file contents and folder listings for the checks. Many checks look
// for leftovers: a refused or failed write must leave no dot-named work folder beside the real
// skills. Within a test, steps often build on earlier ones, so their order matters.
std::string read_text(fs::path const& path)
{
    // Binary mode keeps line ends as written, so byte counts and exact comparisons hold. A file
    // that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> names_in(fs::path const& folder)
{
    std::vector<std::string> out;
    std::error_code error;
    // The error-code overloads keep a missing or unreadable folder from throwing; the listing is
    // then simply empty. Dot names are listed too, which is what lets callers spot leftover work
    // folders.
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
        out.push_back(it->path().filename().string());
    // Directory order is unspecified, so the names are sorted by byte: ".tarvex-skill.json" comes
    // before "SKILL.md", and capitals before small letters.
    std::sort(out.begin(), out.end());
    return out;
}

class AuthoringTest : public testing::SkillFolderTest {
protected:
    // Only builds the path; nothing is created by asking for it.
    fs::path skills() const { return directory / "profile" / "skills"; }
};

TEST(SkillFolderNames, SanitizeKeepsLettersOfEveryScript)
{
    // Runs of spaces, underscores and hyphens become one hyphen, while other punctuation vanishes
    // without one: "a!b" gives "ab". ASCII capitals are lowered but "Ä" stays. A name with nothing
    // left becomes "skill". The cut to 64 comes after the trimming of hyphens, so 63 letters plus
    // " b" end in a hyphen as the 64th character.
    std::vector<std::pair<std::string, std::string>> const cases = {
        {"Weekly Sales Report", "weekly-sales-report"}, {"数据 分析", "数据-分析"}, {"Ärger", "Ärger"},
        {"!!!", "skill"},  {"  a__b--c  ", "a-b-c"},  {"a!b", "ab"},  {"x\u3000y\u00A0z", "x-y-z"},
        {"²nd", "²nd"},     {"-_-", "skill"},          {std::string(70, 'a'), std::string(64, 'a')},
        {std::string(63, 'a') + " b", std::string(63, 'a') + "-"},
    };
    for (auto const& [name, folder] : cases) {
        EXPECT_EQ(sanitize_skill_folder_name(name), folder) << name;
        // Whatever the sanitizer makes, a restore and an export take as a name of ours.
        EXPECT_TRUE(is_skill_folder_name_of_ours(folder)) << folder;
    }
    // Derived names, and the numbered names a folder import takes when its name is taken, which
    // may run past the sanitizer's cut (CJK, so that no derived name stands in for them).
    std::string cut;
    // 64 characters but 192 bytes, which shows that the bound counts characters.
    for (int i = 0; i < 64; ++i)
        cut += "数";
    // Dropping three bytes removes one whole character, leaving 63 and a hyphen. With "-999" added
    // the name holds a double hyphen, which is accepted here though "a--b" is not, because a cut
    // name can really end that way.
    auto const cut_hyphen = cut.substr(0, cut.size() - 3) + "-";
    for (auto const& name : std::vector<std::string>{"my-tool", std::string(80, 'a'), cut + "-1", cut_hyphen + "-999",
                                                     "数据-分析-12"})
        EXPECT_TRUE(is_skill_folder_name_of_ours(name)) << name;
    // The near misses mark the edges: a number suffix runs from 1 to 999 without leading zeros, so
    // "-0", "-01" and "-1000" fail. Plain ASCII may reach 80 characters but not 81, and 65
    // characters before a suffix are one too many. A lone "\xC3" is broken UTF-8.
    for (auto const& name : std::vector<std::string>{"", "Upper", "a b", "..", ".hidden", "a/b", "a--b", "-a", "a-",
                                                     "Ärger!", "\xC3", std::string(65, 'a') + "\xC3\xA4",
                                                     std::string(81, 'a'), cut + "-1000", cut + "-01", cut + "-0",
                                                     cut + "数-1", "..\\x", "a\\b", "-1"})
        EXPECT_FALSE(is_skill_folder_name_of_ours(name)) << name;
}

TEST(SkillText, CleaningCutsBeforeItJoinsLineEnds)
{
    // A lone carriage return becomes a line feed just as a pair does, and the outer spaces go.
    EXPECT_EQ(clean_skill_text("  a\r\nb\rc  ", 100), "a\nb\nc");
    // The cut leaves "ab\r", which then turns into "ab\n". The line end stays at the end of the
    // result, so nothing is trimmed after the cut.
    EXPECT_EQ(clean_skill_text("ab\r\ncd", 3), "ab\n"); // the pair counted as two characters
    EXPECT_EQ(clean_skill_text(std::string(300, 'd'), 240), std::string(240, 'd'));
    // The limit counts characters, not bytes: the two that remain take six bytes.
    EXPECT_EQ(clean_skill_text("中文字符", 2), "中文");
}

TEST_F(AuthoringTest, TemplateWritesTheFileAndTheMetadata)
{
    // Outer whitespace is dropped and inner runs, tabs included, shrink to one space, while the
    // case of the letters is kept for the stored name.
    auto created = create_skill_from_template(skills(), "  Weekly   Sales\tReport ", "", "");
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(*created, (SkillInfo{"Weekly Sales Report", ""}));
    auto const folder = skills() / "weekly-sales-report";
    auto const text = read_text(folder / "SKILL.md");
    std::string const header = "---\nname: \"Weekly Sales Report\"\ndescription: \"\"\n---\n";
    // This must stop the test on failure, since the subtraction below is unsigned and would wrap
    // for a text shorter than the header.
    ASSERT_TRUE(text.starts_with(header));
    // Pins the size in bytes of the body written when no instructions are given; a change to that
    // default text has to change this number too.
    EXPECT_EQ(text.size() - header.size(), 225u);
    auto metadata = parse_skill_metadata(read_text(folder / std::string(skill_metadata_file_name)));
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->origin, SkillOrigin::UserCreated);
    // An exact listing also proves that no work folder stayed beside the finished skill.
    EXPECT_EQ(names_in(skills()), std::vector<std::string>{"weekly-sales-report"});

    // The spelling differs only in case, so it leads to the same folder name and counts as a
    // duplicate. The message repeats the name as requested, not as stored.
    auto again = create_skill_from_template(skills(), "WEEKLY sales report", "", "");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "技能已存在：WEEKLY sales report");
}

TEST_F(AuthoringTest, NamesAreNormalisedAndChecked)
{
    struct Case {
        std::string name;
        std::optional<std::string> failure; // none: created under that name
        std::string stored;
    };
    // A line feed counts as whitespace and becomes a space, whereas a bell is refused as a control
    // character. Quotes at the ends are part of the name and must survive the round trip. The
    // accepted rows share one skills folder, so their names must not collide.
    std::vector<Case> const cases = {
        {std::string(80, 'n'), std::nullopt, std::string(80, 'n')},
        {std::string(81, 'm'), "技能名称不能超过 80 个字符。", ""},
        {"   \t ", "技能名称不能为空。", ""},
        {"bell\u0007", "技能名称不能包含控制字符。", ""},
        {"two\nlines", std::nullopt, "two lines"},
        {"ends with a quote\"", std::nullopt, "ends with a quote\""},
        {"'wrapped'", std::nullopt, "'wrapped'"},
    };
    for (auto const& c : cases) {
        auto created = create_skill_from_template(skills(), c.name, "", "");
        if (c.failure) {
            ASSERT_FALSE(created) << c.name;
            EXPECT_EQ(created.error().message(), *c.failure);
        } else {
            ASSERT_TRUE(created) << c.name << ": " << created.error().message();
            EXPECT_EQ(created->name, c.stored);
        }
    }
    // Checked once after the loop, so it covers the refused names as well as the created ones.
    for (auto const& name : names_in(skills()))
        EXPECT_FALSE(name.starts_with('.')) << name;
}

TEST_F(AuthoringTest, InstructionsAndDescriptionsAreWrittenAsGiven)
{
    // Holds a quote, a backslash and a line feed, the characters that need escaping inside a
    // quoted header value.
    std::string const description = "say \"hi\" \\ now\nplease";
    auto created = create_skill_from_template(skills(), "Greeter", description, "  step one\r\nstep two  ");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->description, description);
    // The same description appears twice: escaped on one line in the header, and raw in the body,
    // where its line feed really breaks the line. The instructions lose their outer spaces and
    // their carriage return.
    EXPECT_EQ(read_text(skills() / "greeter" / "SKILL.md"),
              "---\nname: \"Greeter\"\ndescription: \"say \\\"hi\\\" \\\\ now\\nplease\"\n---\n"
              "## When to Use\nUse this skill when the user asks for: say \"hi\" \\ now\nplease\n\n"
              "## Instructions\nstep one\nstep two\n");

    ASSERT_TRUE(create_skill_from_template(skills(), "Long", std::string(300, 'd'), "do it"));
    auto const long_text = read_text(skills() / "long" / "SKILL.md");
    // The closing quote right after the 240th letter shows that the value was cut exactly there.
    EXPECT_NE(long_text.find("description: \"" + std::string(240, 'd') + "\"\n"), std::string::npos);
    // Searches the whole file, so the copy of the description in the body must be cut as well.
    EXPECT_EQ(long_text.find(std::string(241, 'd')), std::string::npos);

    // Instructions of whitespace alone count as none, so the default body is written; the check
    // recognises it by its last line.
    ASSERT_TRUE(create_skill_from_template(skills(), "Blank", "", " \n\t "));
    EXPECT_TRUE(read_text(skills() / "blank" / "SKILL.md").ends_with("- Produce concise, verifiable results.\n"));
    // With instructions but no description, the section on when to use the skill is still written,
    // with nothing after "asks for: ".
    ASSERT_TRUE(create_skill_from_template(skills(), "Empty description", "", "x"));
    EXPECT_NE(read_text(skills() / "empty-description" / "SKILL.md").find("asks for: \n\n## Instructions\nx\n"),
              std::string::npos);
}

// A creation that fails after its folder exists must not block the next attempt.
TEST_F(AuthoringTest, AFailedCreationLeavesNothingBehind)
{
    // Writing past the file size limit raises SIGXFSZ, which by default ends the process. Once it
    // is ignored, the write fails with an error that the code under test can report.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    rlimit tiny = saved;
    tiny.rlim_cur = 16; // SKILL.md cannot be written whole
    // names_in is empty for a missing folder too, so the folder is made first to give the later
    // check something to list.
    fs::create_directories(skills());
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    // The limit and the signal handling apply to the whole process, so only this call runs under
    // them. Both are restored before the first assertion, which could otherwise leave the test
    // early with the limit still in force.
    auto failed = create_skill_from_template(skills(), "Retry Me", "", "");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("写入 SKILL.md 失败: ")) << failed.error().message();
    EXPECT_TRUE(names_in(skills()).empty());
    // The same name must work once the limit is lifted; a folder left by the failed attempt would
    // make it a duplicate.
    EXPECT_TRUE(create_skill_from_template(skills(), "Retry Me", "", ""));
}

class ImportTest : public testing::SkillFolderTest {
protected:
    fs::path root() const { return directory / "data" / "skills"; }
    // The folder's name and the name in the front matter differ by default, so a test can tell
    // which of the two an import used: the first decides the target folder, the second the
    // reported name.
    fs::path source(std::string const& name, std::string const& skill_md = "---\nname: Quarterly\n---\nBody")
    {
        auto const folder = directory / "src" / name;
        write(folder / "SKILL.md", skill_md);
        return folder;
    }
};

TEST_F(ImportTest, CopiesUnderFreeNamesWithFreshMetadata)
{
    auto const folder = source("My Skill");
    write(folder / "scripts" / "run.sh", "echo");
    ::chmod((folder / "scripts" / "run.sh").c_str(), 04777);
    // Provenance and metadata of the source must not pass for those of the copy: the first file is
    // not copied, and the claimed official origin is replaced. The creation time of 7 is carried
    // over.
    write(folder / std::string(official_provenance_file_name), "{}");
    write(folder / std::string(skill_metadata_file_name),
          "{\"origin\":\"official\",\"revision\":\"r\",\"createdAtMs\":7,\"updatedAtMs\":8}");
    // Links to a file and to a folder, both pointing outside the source; neither may be followed
    // or copied.
    fs::create_symlink("/etc/passwd", folder / "linked-file");
    fs::create_symlink("/etc", folder / "linked-folder");

    auto first = import_skill_folder(folder, root());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, (SkillInfo{"Quarterly", ""}));
    auto second = import_skill_folder(folder, root());
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(names_in(root()), (std::vector<std::string>{"my-skill", "my-skill-1"}));
    for (auto const& name : {"my-skill", "my-skill-1"}) {
        // The exact listing shows that both links and the provenance file stayed behind.
        EXPECT_EQ(names_in(root() / name), (std::vector<std::string>{".tarvex-skill.json", "SKILL.md", "scripts"}));
        auto metadata = parse_skill_metadata(read_text(root() / name / std::string(skill_metadata_file_name)));
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->origin, SkillOrigin::ExternalInstalled);
        EXPECT_EQ(metadata->created_at_ms, 7);
        struct stat info {};
        ::stat((root() / name / "scripts" / "run.sh").c_str(), &info);
        // The mask 07777 includes the setuid bit, so 04777 has to lose that bit as well as write
        // access for group and others.
        EXPECT_EQ(info.st_mode & 07777, 0755u);
    }
    // An imported skill can be imported again from inside the skills folder.
    EXPECT_TRUE(import_skill_folder(root() / "my-skill", root()));
    // "my-skill" and "my-skill-1" are taken by then, so the third copy gets the next number.
    EXPECT_TRUE(fs::exists(root() / "my-skill-2"));
}

// A copy keeps of its source's mode only whether its owner may run it.
TEST_F(ImportTest, CopiedFilesTakeTheInstalledMode)
{
    struct ModeRow {
        char const* file;
        mode_t source;
        mode_t copied;
    };
    // The owner's execute bit alone decides between 0755 and 0644: 0700 opens up to 0755, while
    // 0444 gains the owner's write bit and becomes 0644.
    ModeRow const rows[] = {
        {"setuid-open", 04777, 0755}, {"private", 0600, 0644}, {"private-program", 0700, 0755}, {"read-only", 0444, 0644},
    };
    auto const folder = source("modes");
    for (auto const& row : rows) {
        write(folder / "scripts" / row.file, "echo");
        ASSERT_EQ(::chmod((folder / "scripts" / row.file).c_str(), row.source), 0) << row.file;
    }
    auto imported = import_skill_folder(folder, root());
    ASSERT_TRUE(imported) << imported.error().message();
    for (auto const& row : rows) {
        struct stat info {};
        ASSERT_EQ(::stat((root() / "modes" / "scripts" / row.file).c_str(), &info), 0) << row.file;
        EXPECT_EQ(info.st_mode & 07777, row.copied) << row.file;
    }
}

// Imports of one folder sent at once: each takes a folder of its own under the names imports one
// after the other take, and a front matter without a name answers with the folder it became. A
// link that leads nowhere looks free until the rename meets it, and is passed over like a taken
// name.
TEST_F(ImportTest, ImportsAtOnceTakeTheNextFreeNames)
{
    constexpr int imports = 8;
    auto const folder = source("Twin", "---\ndescription: d\n---\nBody");
    // Twenty files of 4 KB make each copy take longer, so that the imports overlap.
    for (int i = 0; i < 20; ++i)
        write(folder / "references" / ("f" + std::to_string(i)), std::string(4096, 'x'));
    fs::create_directories(root());
    fs::create_symlink(directory / "nowhere", root() / "twin-2");
    // The count must equal the number of threads; with fewer arrivals, the waiting ones would
    // never be released.
    std::latch start(imports);
    // The slots exist before the threads start and each thread writes only its own, so no lock is
    // needed. A slot that was never filled would show up as the "not run" error.
    std::vector<Result<SkillInfo>> answers(imports, std::unexpected(AppError::internal("not run")));
    {
        // The threads are joined when this block ends, before the answers are read and while the
        // latch and the slots they refer to still exist.
        std::vector<std::jthread> threads;
        for (int i = 0; i < imports; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                answers[i] = import_skill_folder(folder, root());
            });
    }
    // Eight imports yield "twin", "twin-1" and "twin-3" to "twin-8". The loop runs up to the count
    // itself because the number 2 is skipped.
    std::vector<std::string> expected{"twin"};
    for (int i = 1; i <= imports; ++i)
        if (i != 2)
            expected.push_back("twin-" + std::to_string(i));
    std::ranges::sort(expected);
    std::vector<std::string> answered;
    for (auto const& answer : answers) {
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(answer->description, "d");
        answered.push_back(answer->name);
    }
    // Which import gets which name depends on timing, so the names are compared as sorted lists
    // and not by slot.
    std::ranges::sort(answered);
    EXPECT_EQ(answered, expected);
    expected.push_back("twin-2");
    std::ranges::sort(expected);
    // Eight skills and the link, and no work folder left by an import that lost a race for a name.
    EXPECT_EQ(names_in(root()), expected);
    EXPECT_TRUE(fs::is_symlink(root() / "twin-2"));
}

TEST_F(ImportTest, RefusesBadSourcesAndLeavesNothingBehind)
{
    write(directory / "src" / "file.txt", "x");
    auto const big = source("big", "Body"); // four bytes
    // Nine files of 2,097,152 bytes, a tenth that is four bytes shorter and the four bytes of
    // SKILL.md add up to 20,971,520, exactly 20 MB and still allowed.
    for (int i = 1; i <= 10; ++i)
        write(big / "references" / ("f" + std::to_string(i)), std::string(i == 10 ? 2'097'152 - 4 : 2'097'152, 'x'));
    // SKILL.md and 511 files: 512 files, the bound; folders and links are no files.
    auto const many = source("many");
    for (int i = 1; i <= 511; ++i)
        write(many / "references" / ("f" + std::to_string(i)), "x");
    // A public skill's shape: 454 files in 73 folders, and 301 files each in a folder of its own.
    auto const public_shape = source("public");
    // The remainder spreads the files over "d0" to "d71"; with "references" itself that makes 73
    // folders, and SKILL.md is the 454th file.
    for (int i = 1; i <= 453; ++i)
        write(public_shape / "references" / ("d" + std::to_string(i % 72)) / ("f" + std::to_string(i)), "x");
    auto const own_folders = source("own-folders");
    for (int i = 1; i <= 300; ++i)
        write(own_folders / ("d" + std::to_string(i)) / "f", "x");
    // Folders have a bound of their own: 513 empty ones are over it, nested or side by side.
    auto const folders = source("folders");
    for (int i = 1; i <= 512; ++i)
        fs::create_directories(folders / ("d" + std::to_string(i)));
    auto const nested = source("nested");
    auto deep = nested;
    for (int i = 1; i <= 513; ++i)
        deep /= "d";
    fs::create_directories(deep);
    auto const links = source("links");
    // 600 links are more than either bound of 512 would allow, so accepting this source proves
    // that links are not counted.
    for (int i = 1; i <= 600; ++i)
        fs::create_symlink(links / "SKILL.md", links / ("l" + std::to_string(i)));
    auto const fifo = source("fifo");
    // Opening a pipe for reading waits until something writes to it, so an import has to refuse it
    // by its type, before any copying.
    ASSERT_EQ(::mkfifo((fifo / "pipe").c_str(), 0600), 0);
    source("holder");
    // With a SKILL.md here, the refusal of this folder must come from where it lies, as it holds
    // the destination, and not from a missing file.
    write(directory / "SKILL.md", "the data folder's parent holds a skill");

    struct Case {
        fs::path path;
        std::optional<std::string> failure;
        // Runs just before the import of its row and may change the source; by default it does
        // nothing.
        std::function<void()> before = [] {};
    };
    // The order of rows matters, since a source is taken at its bound first and then pushed over
    // it. Rewriting "f10" with 2,097,149 bytes puts "big" one byte over. An empty folder added to
    // "many" changes nothing, but the file then put in it is the 513th.
    std::vector<Case> const cases = {
        {directory / "src" / "absent", "技能来源不可用: "},
        {directory / "src" / "file.txt", "请选择包含 SKILL.md 的技能文件夹。"},
        {big, std::nullopt},
        {big, "技能文件总大小超过上限 20 MB。", [&] { write(big / "references" / "f10", std::string(2'097'149, 'x')); }},
        {many, std::nullopt},
        {many, std::nullopt, [&] { fs::create_directory(many / "a-folder"); }},
        {many, "技能文件数量超过上限 512。", [&] { write(many / "a-folder" / "one-more", "x"); }},
        {public_shape, std::nullopt},
        {own_folders, std::nullopt},
        {folders, std::nullopt},
        {folders, "技能子目录数量超过上限 512。", [&] { fs::create_directory(folders / "one-more"); }},
        {nested, "技能子目录数量超过上限 512。"},
        {links, std::nullopt},
        {fifo, "技能来源包含不支持的文件类型：" + (fifo / "pipe").string()},
        {directory, "技能来源不能位于目标技能目录内。"},
    };
    for (auto const& c : cases) {
        c.before();
        auto imported = import_skill_folder(c.path, root());
        if (c.failure) {
            ASSERT_FALSE(imported) << c.path;
            EXPECT_TRUE(imported.error().message().starts_with(*c.failure)) << imported.error().message();
        } else {
            EXPECT_TRUE(imported) << c.path << ": " << imported.error().message();
        }
        // Looked at after each row, so a leftover is caught right after the import that made it.
        for (auto const& name : names_in(root()))
            EXPECT_FALSE(name.starts_with('.')) << name;
    }

    auto const crowded = source("crowded");
    fs::create_directories(root() / "crowded");
    // The plain name and the suffixes 1 to 999 are all taken, and numbering stops there, in line
    // with the folder name rule that refuses "-1000".
    for (int i = 1; i <= 999; ++i)
        fs::create_directories(root() / ("crowded-" + std::to_string(i)));
    auto refused = import_skill_folder(crowded, root());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "无法生成不冲突的技能目录。");
    // A caller tells a refusal from a source it cannot read by the kind, not the text.
    EXPECT_EQ(refused.error().kind(), AppErrorKind::Validation);
    auto absent = import_skill_folder(directory / "src" / "absent", root());
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind(), AppErrorKind::Io);
    EXPECT_EQ(absent.error().io_kind(), IoErrorKind::NotFound);
    // Nothing of "!!!" survives the sanitizer, so the copy lands in the fallback folder "skill".
    EXPECT_TRUE(import_skill_folder(source("!!!"), root()));
    EXPECT_TRUE(fs::exists(root() / "skill" / "SKILL.md"));
}

// What a name may hold is one rule wherever it enters: a control character is refused by a
// template and an import alike, with the same words and nothing left behind. The length limit is
// the template's own: an import takes a name of any length, as public collections write them.
TEST_F(ImportTest, ImportedNamesAreHeldToTheRuleOfCreatedOnes)
{
    struct Case {
        char const* label;
        std::string name;                            // as a template takes it
        std::string front_matter;                    // the same name as a SKILL.md gives it
        std::optional<std::string> template_refusal; // none: the template accepts it
        std::optional<std::string> import_refusal;   // none: the import accepts it
    };
    std::string const control = "技能名称不能包含控制字符。";
    std::string const long_name = "a skill whose front matter names it with a whole sentence, as some public "
                                  "collections do for every skill they hold";
    // The strings with a raw NUL are given explicit lengths, as a plain literal would end at the
    // NUL: "name: a\0b" is 9 bytes. The other controls are written as YAML escapes, so they appear
    // only once the front matter is parsed.
    std::vector<Case> const cases = {
        {"an escaped NUL", std::string("nul\0x", 5), "name: \"nul\\0x\"", control, control},
        {"a raw NUL", std::string("a\0b", 3), std::string("name: a\0b", 9), control, control},
        {"a bell", "bell\u0007", "name: \"bell\\u{7}\"", control, control},
        {"81 characters", std::string(81, 'm'), "name: " + std::string(81, 'm'), "技能名称不能超过 80 个字符。",
         std::nullopt},
        {"a sentence", long_name, "name: " + long_name, "技能名称不能超过 80 个字符。", std::nullopt},
        {"80 characters", std::string(80, 'n'), "name: " + std::string(80, 'n'), std::nullopt, std::nullopt},
        {"a line break", "two\nlines", "name: |-\n  two\n  lines", std::nullopt, std::nullopt},
    };
    // Creations go to a folder of their own, so a row's template skill cannot take a name from its
    // import.
    auto const profile = directory / "profile" / "skills";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto created = create_skill_from_template(profile, c.name, "", "");
        // The label serves as the source folder's name, so the target folder comes from the label
        // and not from the name under test.
        auto imported = import_skill_folder(source(c.label, "---\n" + c.front_matter + "\n---\nBody"), root());
        // Success is turned into an empty optional, so one comparison covers both an unexpected
        // refusal and a wrong message.
        EXPECT_EQ(created ? std::nullopt : std::optional(created.error().message()), c.template_refusal);
        EXPECT_EQ(imported ? std::nullopt : std::optional(imported.error().message()), c.import_refusal);
        if (imported) {
            // An import keeps the name as the front matter gives it: "two\nlines" keeps its line
            // feed here, while a template stores "two lines".
            EXPECT_EQ(imported->name, c.name);
        }
    }
    for (auto const& name : names_in(root()))
        EXPECT_FALSE(name.starts_with('.')) << name;
    // Four of the seven rows are accepted; the three with control characters must leave no folder
    // at all.
    EXPECT_EQ(names_in(root()), (std::vector<std::string>{"80-characters", "81-characters", "a-line-break", "a-sentence"}));
}

// Every write into a skills folder (a creation, an import, an uninstall) first removes the work
// folders killed writes left there, and never a running write's.
class StagingSweepTest : public testing::SkillFolderTest {};

TEST_F(StagingSweepTest, EachWriteOfASkillsFolderSweepsWhatKilledWritesLeft)
{
    auto const skills = directory / "skills";
    auto const source = directory / "src" / "Imported";
    write(source / "SKILL.md", "---\nname: Imported\n---\nBody");
    struct Case {
        std::string name;
        std::function<bool()> write;
    };
    // The uninstall removes the skill that the first row created, so it has to come after it.
    Case const cases[] = {
        {"create", [&] { return create_skill_from_template(skills, "Made Here", "", "").has_value(); }},
        {"import", [&] { return import_skill_folder(source, skills).has_value(); }},
        {"uninstall", [&] { return uninstall_skill(skills, std::nullopt, {skills}, {}, "Made Here").has_value(); }},
    };
    for (auto const& c : cases) {
        fs::create_directories(skills);
        std::vector<fs::path> killed;
        // Each write has to clear the leftovers of the other kinds of write too, not just those
        // with its own prefix. The folders are made anew in each round because the write before
        // has removed them.
        for (auto const* start : {".skill-create-", ".installing-import-", ".installing-pdf-", ".uninstalling-skill-"}) {
            killed.push_back(skills / (std::string(start) + "0b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a"));
            write(killed.back() / "SKILL.md", "---\nname: Half\n---\nBody");
        }
        // A work folder still in use, with the same prefix as one of the killed ones, so the
        // prefix alone cannot decide what is swept.
        auto held = install::StagingFolder::make(skills, ".skill-create-");
        ASSERT_TRUE(held);
        ASSERT_TRUE(c.write()) << c.name;
        for (auto const& folder : killed)
            EXPECT_FALSE(fs::exists(folder)) << c.name << ": " << folder;
        // Must hold while the object is alive; a sweep that took this folder would pull the files
        // from under a write in progress.
        EXPECT_TRUE(fs::exists(held->path())) << c.name;
    }
}

} // namespace
} // namespace tarvex::skills

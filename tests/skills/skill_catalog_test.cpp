// The official catalogue, its installer and uninstall, against archives made here and a local
// peer that plays the code-hosting service.

#include <array>
#include <map>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "skill_fixture.hpp"
#include "skills/catalog/official_catalog.hpp"
#include "skills/catalog/official_install.hpp"
#include "skills/catalog/skill_import.hpp"
#include "skills/procedural/skill_listing.hpp"
#include "skills/procedural/skill_metadata.hpp"
#include "skills/skill_digest.hpp"
#include "support/fake_cloud.hpp"
#include "support/odd_archives.hpp"
#include "support/tar_fixture.hpp"

namespace tarvex::skills {
namespace {

namespace fs = std::filesystem;
using test::TarEntry;
using test::TarKind;

// Forty characters, the length the catalogue test asserts for a real commit. The provenance file
// and the request path must repeat it exactly.
constexpr std::string_view pin = "0123456789abcdef0123456789abcdef01234567";

// Read as binary so that no byte is altered before an exact comparison. A file that cannot be
// opened gives an empty string, which then fails the caller's comparison instead of throwing.
std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Names of the entries directly under root that begin with a dot, the form a staging folder takes.
// A root that does not exist sets the error code and gives an empty list, so callers may ask
// before anything was installed. Hidden folders a test made itself are listed too, and such tests
// compare with those names.
std::vector<std::string> staging_left(fs::path const& root)
{
    std::vector<std::string> out;
    std::error_code error;
    for (fs::directory_iterator it(root, error); !error && it != fs::directory_iterator(); it.increment(error))
        if (it->path().filename().native().starts_with('.'))
            out.push_back(it->path().filename().string());
    return out;
}

// Gives the catalogue tests one skills root below the temporary directory. Calling root() creates
// nothing, which lets the first test check that listing leaves the disk alone.
class OfficialCatalogTest : public testing::SkillFolderTest {
protected:
    fs::path root() const { return directory / "skills"; }

    // Writes a skill folder with the given provenance text as it is, valid or not, together with a
    // SKILL.md, so that the provenance alone decides the outcome.
    void provenance(std::string const& folder, std::string const& text)
    {
        write(root() / folder / "SKILL.md", "---\nname: " + folder + "\n---\nBody");
        write(root() / folder / std::string(official_provenance_file_name), text);
    }
};

TEST_F(OfficialCatalogTest, ListsEveryRowInOrderWithKeysInOrder)
{
    auto const listed = list_official_skill_catalog(official_skill_catalog(), root());
    ASSERT_EQ(listed.size(), 23u);
    EXPECT_FALSE(fs::exists(root()));
    // Compared as a list, not a set, so moving a key within the JSON fails the test as well as
    // adding or dropping one.
    std::vector<std::string> keys;
    for (auto const& item : listed.front().items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "category", "path", "installed", "source"}));
    keys.clear();
    for (auto const& item : listed.front()["source"].items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "repository", "url", "license", "stars", "commit",
                                              "commitUrl"}));
    EXPECT_EQ(listed.front()["id"], "skywork-doc");
    // Index 19 is the twentieth row; moving a row in the catalogue changes what these positions
    // hold.
    EXPECT_EQ(listed[19]["id"], "anthropic-docx");
    EXPECT_EQ(listed[19]["path"], "skills/docx");
    EXPECT_EQ(listed[19]["source"]["stars"], 158960);
    for (auto const& entry : listed) {
        EXPECT_FALSE(entry["installed"].get<bool>());
        auto const& source = entry["source"];
        // The commit address is derived from two other fields: the repository's url, then
        // "/commit/", then the pinned commit.
        EXPECT_EQ(source["commitUrl"], source["url"].get<std::string>() + "/commit/" + source["commit"].get<std::string>());
        EXPECT_EQ(source["commit"].get<std::string>().size(), 40u);
    }
    // Kept in a local because find_official_skill returns a pointer. The lookups show that an id
    // must match exactly: other letter case or a trailing space finds nothing.
    auto const catalog = official_skill_catalog();
    EXPECT_NE(find_official_skill(catalog, "pdf-ocr"), nullptr);
    EXPECT_EQ(find_official_skill(catalog, "PDF-OCR"), nullptr);
    EXPECT_EQ(find_official_skill(catalog, "pdf-ocr "), nullptr);
}

TEST_F(OfficialCatalogTest, InstalledOnlyWithTheProvenanceOfThePin)
{
    auto const catalog = official_skill_catalog();
    // Repository and commit are taken from the catalogue instead of being typed in, so the
    // matching rows stay valid when the pin moves.
    auto const* source = find_official_skill_source(catalog, "claude-office");
    ASSERT_NE(source, nullptr);
    // Left without its closing brace on purpose: a row either closes it or first adds another key
    // or trailing text.
    auto const good = "{\"skillId\":\"meeting-notes\",\"repository\":\"" + std::string(source->repository) +
                      "\",\"commit\":\"" + std::string(source->commit) + "\",\"path\":\"meeting-notes\"";
    struct Case {
        char const* label;
        std::string text;
        bool installed;
    };
    // Extra keys and white space around the object are accepted. A repeated key is refused even
    // though both values agree, and so is text after the closing brace.
    std::vector<Case> const cases = {
        {"the pin", good + "}", true},
        {"an extra key", good + ",\"note\":1}", true},
        {"surrounding white space", "\n " + good + "}\n", true},
        {"another commit", "{\"skillId\":\"meeting-notes\",\"repository\":\"" + std::string(source->repository) +
                               "\",\"commit\":\"" + std::string(40, 'a') + "\",\"path\":\"meeting-notes\"}",
         false},
        {"path missing", "{\"skillId\":\"meeting-notes\",\"repository\":\"x\",\"commit\":\"y\"}", false},
        {"a repeated key", good + ",\"skillId\":\"meeting-notes\"}", false},
        {"not JSON", "nope", false},
        {"JSON and more", good + "} x", false},
    };
    for (auto const& c : cases) {
        // Without this the folder of the row before would still be there.
        fs::remove_all(root());
        provenance("meeting-notes", c.text);
        write(root() / "pdf-ocr" / "SKILL.md", "---\nname: pdf-ocr\n---\nBody"); // a user's own folder
        auto const listed = list_official_skill_catalog(catalog, root());
        // Expects true for "meeting-notes" alone, and only in the accepted rows. "pdf-ocr" has a
        // folder under a catalogue name but no provenance, so it must read as not installed in all
        // rows.
        for (auto const& entry : listed)
            EXPECT_EQ(entry["installed"].get<bool>(), c.installed && entry["id"] == "meeting-notes") << c.label;
    }
}

// One row of a catalogue of its own, pinned to the digest of the folder the test builds.
class InstallerTest : public OfficialCatalogTest {
protected:
    // The digest is left for archive_of to fill in, since it depends on the files a test chooses.
    InstallerTest()
    {
        source_ = {"src", "Source", "owner/repo", "https://example.invalid/owner/repo", "MIT", pin, "", 1};
        row_ = {"sample-docx", "Sample", "d", "document", "src", "skills/docx", "sample-docx", ""};
    }

    // The spans point at the members, so a later change to row_ or source_ shows in the next call,
    // and the returned catalogue must not outlive the fixture.
    OfficialSkillCatalog catalog() const { return {std::span(&row_, 1), std::span(&source_, 1)}; }

    // The skill folder's entries under a repository archive's top folder, and the row pinned to it.
    std::vector<TarEntry> archive_of(std::vector<TarEntry> files)
    {
        std::vector<TarEntry> entries{{.path = "owner-repo-0123/", .kind = TarKind::Directory},
                                      {.path = "owner-repo-0123/README.md", .data = "readme"}};
        auto const measured = directory / "measure";
        // Files left from an earlier call would otherwise be measured along with the new ones.
        fs::remove_all(measured);
        fs::create_directories(measured);
        for (auto& file : files) {
            // Links and other special entries go into the archive but not into the measured
            // folder. The file must be written before the next statement turns its path into the
            // archive's.
            if (file.kind == TarKind::File)
                write(measured / file.path, file.data);
            file.path = "owner-repo-0123/skills/docx/" + file.path;
            entries.push_back(std::move(file));
        }
        // If the folder cannot be measured, pinned_ keeps its previous value. Archives of that
        // kind are expected to be refused with a message of their own and not for their digest.
        if (auto digest = digest_selected_skill(measured))
            pinned_ = *digest;
        // Taken again after each assignment, because the row holds a view and the string may have
        // moved its text.
        row_.digest = pinned_;
        return entries;
    }

    // Packs the entries and installs them with the row as it stands at the moment of the call.
    Result<SkillInfo> install(std::vector<TarEntry> const& entries)
    {
        auto const bytes = test::make_tar_gz(entries);
        return install_official_skill_archive(root(), catalog(), row_, bytes);
    }

    OfficialSkillSourceRow source_;
    OfficialSkillRow row_;
    // Owns the text that row_.digest views, so it has to live as long as the row is used.
    std::string pinned_;
};

TEST_F(InstallerTest, InstallsTheFolderWithMetadataAndProvenance)
{
    auto installed = install(archive_of({{.path = "SKILL.md", .data = "---\nname: Docs\ndescription: D\n---\nBody"},
                                         {.path = "scripts/run.py", .data = "print(1)", .perm = 0775}}));
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(*installed, (SkillInfo{"Docs", "D"}));
    auto const target = root() / "sample-docx";
    EXPECT_EQ(read_text(target / "scripts/run.py"), "print(1)");
    // The archive has a README.md in the repository's top folder. Its absence shows that only the
    // folder named by the row's path is unpacked.
    EXPECT_FALSE(fs::exists(target / "README.md"));
    // The exact text, with two spaces of indentation and no newline at the end.
    EXPECT_EQ(read_text(target / std::string(official_provenance_file_name)),
              "{\n  \"skillId\": \"sample-docx\",\n  \"repository\": \"owner/repo\",\n  \"commit\": \"" +
                  std::string(pin) + "\",\n  \"path\": \"skills/docx\"\n}");
    auto metadata = parse_skill_metadata(read_text(target / std::string(skill_metadata_file_name)));
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->origin, SkillOrigin::Official);
    EXPECT_TRUE(official_skill_provenance_matches(target, row_, source_));
    EXPECT_TRUE(staging_left(root()).empty());

    // Again: the pinned install answers as it stands; another pin's folder is refused.
    auto again = install(archive_of({{.path = "SKILL.md", .data = "other"}}));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (SkillInfo{"Docs", "D"}));
    // From here the folder on disk names a commit other than the source's, so the installer must
    // not take it over or replace it.
    source_.commit = "ffffffffffffffffffffffffffffffffffffffff";
    auto refused = install(archive_of({{.path = "SKILL.md", .data = "Body"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "目标目录 sample-docx 已存在，但来源或固定 commit 不匹配；拒绝把它冒充为官方技能。");
}

// tools/official_skill_pins.py gives this folder the same digest
// (tests/skills/official_skill_pins_test.py): what the tool pins is what the installer accepts.
TEST_F(InstallerTest, AcceptsTheDigestThePinToolMeasures)
{
    // "a/b" and "a-b" sort differently by method: as plain bytes "a-b" comes first, because '-' is
    // below '/', while by path components "a" comes before "a-b". A digest that depends on order
    // has to use the same one on both sides.
    auto entries = archive_of({{.path = "SKILL.md", .data = "---\nname: good\n---\nhello\n"},
                               {.path = "a/b", .data = "1"},
                               {.path = "a-b", .data = "2"},
                               {.path = "scripts/run.py", .data = "print(1)\n"}});
    // Replaces the digest archive_of has just measured, so the installer is held to the fixed
    // value and not to its own arithmetic.
    row_.digest = "35e530787c36b450ff70f40f2524682c6168f5cc959a4902b7a9c967a46a6506";
    auto installed = install(entries);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(installed->name, "good");
}

TEST_F(InstallerTest, RefusalsLeaveNoStagingFolder)
{
    // The count includes SKILL.md: many(512, 1) gives SKILL.md and 511 reference files of one
    // byte.
    auto many = [](int count, std::size_t size) {
        std::vector<TarEntry> files{{.path = "SKILL.md", .data = "Body"}};
        for (int i = 1; i < count; ++i)
            files.push_back({.path = "references/f" + std::to_string(i) + ".md", .data = std::string(size, 'x')});
        return files;
    };
    // Ten files of 2 MiB less the SKILL.md's four bytes make exactly 20 MiB.
    auto twenty = many(11, 2'097'152);
    twenty.back().data.resize(2'097'152 - 4);
    // One byte over in total, while no single file passes 2 MiB: the last one has 2,097,149 bytes.
    // The refusal can thus come from the limit on the sum alone.
    auto over_twenty = twenty;
    over_twenty.back().data.push_back('x');
    struct Case {
        char const* label;
        std::vector<TarEntry> files;
        std::optional<std::string> failure; // none: installs
        bool extra_outside = false;
    };
    // The count and size limits are tried on both sides: at the limit it installs, one above it is
    // refused. In the last row the file holds a backslash and a zero, which become a NUL once the
    // quoted name is read.
    std::vector<Case> const cases = {
        {"512 files", many(512, 1), std::nullopt},
        {"513 files", many(513, 1), "技能文件数量超过上限 512。"},
        {"20 MiB", twenty, std::nullopt},
        {"20 MiB and a byte", over_twenty, "技能文件总大小超过上限 20 MB。"},
        {"a link inside", {{.path = "SKILL.md", .data = "Body"}, {.path = "l", .kind = TarKind::Symlink, .link = "/etc"}},
         "官方技能包包含不支持的文件类型：owner-repo-0123/skills/docx/l"},
        {"a link elsewhere", {{.path = "SKILL.md", .data = "Body"}}, std::nullopt, true},
        {"a parent step", {{.path = "SKILL.md", .data = "Body"}, {.path = "a/../../x", .data = "x"}},
         "官方技能包包含不安全路径：owner-repo-0123/skills/docx/a/../../x"},
        {"no SKILL.md", {{.path = "notes.md", .data = "x"}}, "技能目录必须包含非空 SKILL.md："},
        // The rule every entering name is held to, as a template's name is.
        {"a name holding a NUL", {{.path = "SKILL.md", .data = "---\nname: \"a\\0b\"\n---\nBody"}},
         "技能名称不能包含控制字符。"},
    };
    for (auto const& c : cases) {
        // A skill left by an earlier row would be answered as already installed, and the new
        // archive would never be examined.
        fs::remove_all(root());
        auto entries = archive_of(c.files);
        // Added after archive_of, so the link stays outside the skill folder and does not enter
        // the digest. A link in another part of the repository must not stop the install.
        if (c.extra_outside)
            entries.push_back({.path = "owner-repo-0123/link", .kind = TarKind::Symlink, .link = "/etc/passwd"});
        auto installed = install(entries);
        if (c.failure) {
            ASSERT_FALSE(installed) << c.label;
            // Compared by prefix, since the text for a missing SKILL.md continues after its colon.
            EXPECT_TRUE(installed.error().message().starts_with(*c.failure)) << c.label << ": " << installed.error().message();
            EXPECT_FALSE(fs::exists(root() / "sample-docx")) << c.label;
        } else {
            EXPECT_TRUE(installed) << c.label << ": " << installed.error().message();
        }
        // Checked after success as well as refusal: an install must also clear away the folder it
        // prepared the files in.
        EXPECT_TRUE(staging_left(root()).empty()) << c.label;
    }

    fs::remove_all(root());
    auto entries = archive_of({{.path = "SKILL.md", .data = "Body"}});
    std::string const zeros(64, '0'); // the row only views its texts
    row_.digest = zeros;
    auto mismatch = install(entries);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(), "官方技能包校验失败：sample-docx");
    // The digest refused just above is still set. That the message now speaks of the missing
    // folder shows that the folder is looked up before the digest is compared.
    row_.path = "skills/pdf";
    auto missing = install(entries);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "官方技能包中没有找到目录：skills/pdf");
    EXPECT_TRUE(staging_left(root()).empty());
}

// Runs a coroutine from a plain test: the future's get() blocks this thread until the task ends
// and rethrows what it threw. The runtime must therefore drive its io context on threads of its
// own, or this would wait forever.
template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

// The archive table of every installer, as the official skill installer reads it: each row is
// pinned to the folder a reader that takes it would keep.
TEST_F(InstallerTest, OddArchivesAsTheSkillTableSays)
{
    std::string const at = "owner-repo-0123/skills/docx/";
    // The message names the entry by its full path in the archive, prefix included, and not by its
    // place in the skill folder.
    auto unsupported = [&](std::string const& name) { return "官方技能包包含不支持的文件类型：" + at + name; };
    std::string const bad_name = "读取官方技能路径失败: the entry's path is not valid UTF-8";
    // One outcome for each row of the shared table, by row name. No text means the archive
    // installs; otherwise the message must match in full.
    std::map<std::string, std::optional<std::string>> const refusal = {
        {"contiguous", unsupported("c.bin")}, {"dump-directory", unsupported("dump")},
        {"old-gnu-names", unsupported("names")}, {"unknown-flag", unsupported("z.bin")},
        {"global-header", unsupported("g")}, {"global-header-at-end", unsupported("g")},
        {"top-global-header", std::nullopt}, {"pax-utf8-name", std::nullopt},
        {"gnu-utf8-name", std::nullopt}, {"gnu-raw-name", bad_name}, {"pax-raw-name", bad_name},
        {"letter-case", std::nullopt}, {"repeated-path", std::nullopt},
        {"directories", std::nullopt}, {"symlink", unsupported("l")}, {"hardlink", unsupported("h")},
        {"fifo", unsupported("p")}, {"gnu-tar-sparse", unsupported("s.bin")}, {"gnu-tar-long-name", std::nullopt},
        {"gnu-tar-pax-name", std::nullopt}, {"pax-unicode-forms", std::nullopt}, {"gnu-tar-long-link", unsupported("l")},
        {"gnu-tar-volume", unsupported("volume")}, {"plain-tar", "读取官方技能包失败: the archive is not gzip"},
        {"gzip-trailing-garbage", "读取官方技能包失败: bytes follow the gzip stream"},
    };
    std::string const skill = "---\nname: Docs\ndescription: D\n---\nBody";
    for (auto const& row : test::odd_archive_rows()) {
        // A row added to the shared table without an outcome here stops the test with its name,
        // before at() could throw.
        ASSERT_TRUE(refusal.contains(row.name)) << row.name << ": every row has its outcome here";
        auto expected = row.files;
        // The installer demands a SKILL.md, so it is added to the expected files, and the archive
        // gets the same one below.
        expected.emplace("SKILL.md", skill);
        auto const measured = directory / "measure";
        fs::remove_all(measured);
        for (auto const& [path, data] : expected)
            write(measured / path, data);
        // The row views this string, which lasts until the end of the loop's turn and so through
        // the install.
        auto digest = digest_selected_skill(measured);
        ASSERT_TRUE(digest) << row.name;
        row_.digest = *digest;
        fs::remove_all(root());
        auto const bytes = test::make_odd_archive(row.name, at, {{at + "SKILL.md", skill}});
        auto installed = install_official_skill_archive(root(), catalog(), row_, bytes);
        if (auto const& text = refusal.at(row.name)) {
            EXPECT_FALSE(installed) << row.name << " (" << row.holds << ")";
            // EXPECT_FALSE does not end the test, so the error is read only when there is one.
            if (!installed) {
                EXPECT_EQ(installed.error().message(), *text) << row.name;
            }
            EXPECT_FALSE(fs::exists(root() / "sample-docx")) << row.name;
        } else {
            EXPECT_TRUE(installed) << row.name << " (" << row.holds << "): " << installed.error().message();
            auto const target = root() / "sample-docx";
            // The metadata and provenance files are left out of the comparison: the installer
            // writes them itself and no archive row holds them.
            EXPECT_EQ(test::regular_files_below(target, {std::string(skill_metadata_file_name),
                                                         std::string(official_provenance_file_name)}),
                      expected)
                << row.name;
            // The archive has entries for these folders, but without files in them they are not
            // created.
            for (auto const& folder : row.empty_folders)
                EXPECT_FALSE(fs::exists(target / folder)) << row.name << ": " << folder;
        }
        EXPECT_TRUE(staging_left(root()).empty()) << row.name;
    }
}

TEST_F(InstallerTest, DownloadsThePinnedArchiveAndRefusesWhatItMust)
{
    Runtime runtime(2, 1);
    // Calling archive_of also pins row_, so the successful download at the end passes the digest
    // check.
    auto const archive = test::make_tar_gz(archive_of({{.path = "SKILL.md", .data = "---\nname: Docs\n---\nBody"}}));
    std::string const body(reinterpret_cast<char const*>(archive.data()), archive.size());
    tarvex::testing::CloudAnswer answer{200, body};
    // The handler reads answer by reference, so assigning it sets the next reply. Each call to go
    // waits for its result, which keeps the assignments apart from the requests. The variable is
    // declared before the server and so outlives it.
    tarvex::testing::FakeCloud cloud([&](tarvex::testing::CloudRequest const&) { return answer; });
    auto const go = [&](std::string id) {
        return run(runtime, install_official_skill(runtime, root(), std::move(id), catalog(), cloud.base()));
    };

    auto unknown = go("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "未知官方技能：nope");
    // The id is looked up before the network is used.
    EXPECT_TRUE(cloud.requests().empty());

    answer = {404, "missing"};
    auto missing = go("sample-docx");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("下载官方技能失败: ")) << missing.error().message();
    EXPECT_NE(missing.error().message().find("404"), std::string::npos);

    answer = {200, "short"};
    // 50 MiB is 52,428,800 bytes, so the declared length is one byte too many. The body has five,
    // so the refusal can only come from the header.
    answer.declared_length = 52'428'801;
    auto declared = go("sample-docx");
    ASSERT_FALSE(declared);
    EXPECT_EQ(declared.error().message(), "官方技能压缩包超过 50MB 安全上限");

    // Assigning a whole new answer also drops the declared length of the case before.
    answer = {302, ""};
    answer.headers = {"Location: " + cloud.base() + "/elsewhere"};
    auto redirected = go("sample-docx");
    ASSERT_FALSE(redirected);
    EXPECT_TRUE(redirected.error().message().starts_with("下载官方技能失败: ")) << redirected.error().message();
    // The 404, the oversized length and this redirect make three requests; the unknown id made
    // none. Following the redirect would have been the fourth.
    EXPECT_EQ(cloud.requests().size(), 3u) << "the plain-text hop is never taken";

    // Exactly the limit is let through and then fails as an archive. The two messages tell a body
    // refused for its size from one refused for its content.
    answer = {200, std::string(max_official_archive_bytes, 'x')};
    auto at_limit = go("sample-docx");
    ASSERT_FALSE(at_limit);
    EXPECT_TRUE(at_limit.error().message().starts_with("读取官方技能")) << "the size passed; the bytes are no archive";
    answer = {200, std::string(max_official_archive_bytes + 1, 'x')};
    auto over = go("sample-docx");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "官方技能压缩包超过 50MB 安全上限");

    answer = {200, body};
    auto installed = go("sample-docx");
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(installed->name, "Docs");
    auto const request = cloud.requests().back();
    // Built from the source's repository and its pinned commit, so the archive asked for does not
    // depend on a branch or a tag.
    EXPECT_EQ(request.target, "/repos/owner/repo/tarball/" + std::string(pin));
    EXPECT_EQ(request.header("user-agent"), "Tarvex official skill installer");
    // header() gives an empty text for a header that was not sent: the request carries no
    // credentials.
    EXPECT_EQ(request.header("authorization"), "");
    EXPECT_TRUE(staging_left(root()).empty());
}

TEST_F(InstallerTest, UninstallRemovesOnlyWhatItCanName)
{
    ASSERT_TRUE(install(archive_of({{.path = "SKILL.md", .data = "---\nname: Docs\n---\nBody"}})));
    write(root() / "mine" / "SKILL.md", "---\nname: Mine\n---\nBody");
    // The recorded times decide the order below: "twin-b" with 2000 goes before "twin-a" with
    // 1000.
    write_recorded(root() / "twin-a", "---\nname: Twin\n---\nBody", 1000);
    write_recorded(root() / "twin-b", "---\nname: Twin\n---\nBody", 2000);
    write(root() / ".hidden" / "SKILL.md", "---\nname: Hidden\n---\nBody");

    // Two folders of one name: the copy written last goes first, then the other.
    EXPECT_EQ(*uninstall_skill(root(), std::nullopt, {root()}, catalog(), "Twin"), (SkillInfo{"Twin", ""}));
    EXPECT_FALSE(fs::exists(root() / "twin-b"));
    EXPECT_EQ(*uninstall_skill(root(), std::nullopt, {root()}, catalog(), "Twin"), (SkillInfo{"Twin", ""}));
    EXPECT_FALSE(fs::exists(root() / "twin-a"));
    // Both copies are gone now. The same message also serves for names that were never there, such
    // as the hidden folder's in the next line.
    EXPECT_EQ(uninstall_skill(root(), std::nullopt, {root()}, catalog(), "Twin").error().message(), "无法唯一定位待卸载技能：Twin");
    EXPECT_EQ(uninstall_skill(root(), std::nullopt, {root()}, catalog(), "Hidden").error().message(), "无法唯一定位待卸载技能：Hidden");
    EXPECT_EQ(*uninstall_skill(root(), std::nullopt, {root()}, catalog(), "Mine"), (SkillInfo{"Mine", ""}));
    EXPECT_FALSE(fs::exists(root() / "mine"));
    // The argument is the catalogue id here, although the skill calls itself "Docs". An official
    // install can be removed by its id, and the answer still gives the skill's own name.
    EXPECT_EQ(*uninstall_skill(root(), std::nullopt, {root()}, catalog(), "sample-docx"), (SkillInfo{"Docs", ""}));
    EXPECT_FALSE(fs::exists(root() / "sample-docx"));
    EXPECT_EQ(uninstall_skill(root(), std::nullopt, {root()}, catalog(), "sample-docx").error().message(),
              "无法唯一定位待卸载技能：sample-docx");

    // A folder of the catalogue's name that no install wrote is the user's own and stays.
    write(root() / "sample-docx" / "SKILL.md", "---\nname: My docs\n---\nBody");
    EXPECT_EQ(uninstall_skill(root(), std::nullopt, {root()}, catalog(), "sample-docx").error().message(), "无法唯一定位待卸载技能：sample-docx");
    EXPECT_TRUE(fs::exists(root() / "sample-docx" / "SKILL.md"));
    // Equality and not emptiness: the hidden folder must still be there, and no staging folder may
    // have joined it.
    EXPECT_TRUE(staging_left(root()) == std::vector<std::string>{".hidden"});
}

TEST_F(InstallerTest, UninstallFindsTheSkillWhereTheListingFindsIt)
{
    // The profile's own skills (made from a template or a description) and the shared ones.
    auto const mine = directory / "profile-skills";
    write(mine / "plainname" / "SKILL.md", "---\nname: plainname\n---\nBody");
    write(mine / "both" / "SKILL.md", "---\nname: Both\n---\nProfile copy");
    write(root() / "both" / "SKILL.md", "---\nname: Both\n---\nShared copy");
    // The later copy is "twin-a" here and was "twin-b" in the test before, so folder order cannot
    // explain both results.
    write_recorded(mine / "twin-b", "---\nname: Twin\n---\nBody", 1000);
    write_recorded(mine / "twin-a", "---\nname: Twin\n---\nBody", 2000);
    // Two of the profile's own answer to the name before the shared one, the copy written last
    // first, as the listing shows them.
    write(root() / "twin" / "SKILL.md", "---\nname: Twin\n---\nShared copy");
    write(root() / "shared" / "SKILL.md", "---\nname: Shared\n---\nBody");
    write(mine / ".staged" / "SKILL.md", "---\nname: Staged\n---\nBody");

    struct Case {
        std::string id;
        std::optional<std::string> refused; // the failure's text, else removed
        fs::path gone;                      // the folder that is removed
    };
    // The rows run in sequence on one tree that is not rebuilt, so their order is part of the
    // test. "Twin" is asked for four times: two profile copies, the shared one, then a refusal.
    // "plainname" at the end is refused because the first row removed it.
    Case const cases[] = {
        {"plainname", std::nullopt, mine / "plainname"},
        // The listing shows the profile's copy over the shared one; the next uninstall takes that.
        {"Both", std::nullopt, mine / "both"},
        {"Both", std::nullopt, root() / "both"},
        {"Shared", std::nullopt, root() / "shared"},
        {"Twin", std::nullopt, mine / "twin-a"},
        {"Twin", std::nullopt, mine / "twin-b"},
        {"Twin", std::nullopt, root() / "twin"},
        {"Twin", "无法唯一定位待卸载技能：Twin", {}},
        {"Staged", "无法唯一定位待卸载技能：Staged", {}},
        {"plainname", "无法唯一定位待卸载技能：plainname", {}},
    };
    for (auto const& c : cases) {
        // The profile's folder is passed twice, as a place skills may be removed from and as the
        // last of the listing's roots, which gives it precedence over the shared one.
        auto removed = uninstall_skill(root(), mine, {root(), mine}, catalog(), c.id);
        if (c.refused) {
            ASSERT_FALSE(removed) << c.id;
            EXPECT_EQ(removed.error().message(), *c.refused) << c.id;
            continue;
        }
        ASSERT_TRUE(removed) << c.id << ": " << removed.error().message();
        EXPECT_EQ(removed->name, c.id);
        EXPECT_FALSE(fs::exists(c.gone)) << c.id;
    }
    EXPECT_EQ(staging_left(mine), std::vector<std::string>{".staged"});
    EXPECT_TRUE(staging_left(root()).empty());
}

// A skill imported again (a user updating it) sits beside the first copy: the listing, the
// agent's view and the import's answer all show the copy imported last, each uninstall of the
// name removes the copy the listing shows, and no copy is left that no uninstall can reach. An
// edit by hand, a chmod or a hard link of the first copy does not make it the one written last:
// that is the time the import recorded.
TEST_F(InstallerTest, EachUninstallRemovesTheCopyTheListingShows)
{
    // The folder's name gives the target: "Report Tool" becomes "report-tool", and the second
    // import, finding that taken, goes to "report-tool-1".
    auto const source = directory / "src" / "Report Tool";
    ProceduralSkillStore const agent{{root()}, directory / "profile", directory / "review"};
    auto const shown = [&] { return list_installed_skill_summaries({root()}); };
    // Gives the description and the folder in one text, or the error message, so that one
    // comparison shows which copy the agent sees.
    auto const viewed = [&] {
        auto view = read_skill_content(agent, "Report", std::nullopt);
        return view ? view->summary.description + " in " + view->summary.folder : view.error().message();
    };

    write(source / "SKILL.md", "---\nname: Report\ndescription: first\n---\nBody");
    EXPECT_EQ(*import_skill_folder(source, root()), (SkillInfo{"Report", "first"}));
    // The source is overwritten between the imports; the description tells the two copies apart
    // afterwards.
    write(source / "SKILL.md", "---\nname: Report\ndescription: second\n---\nBody");
    EXPECT_EQ(*import_skill_folder(source, root()), (SkillInfo{"Report", "second"}));
    EXPECT_EQ(shown(), (std::vector<SkillInfo>{{"Report", "second"}}));
    EXPECT_EQ(viewed(), "second in report-tool-1");

    auto const first = root() / "report-tool" / "SKILL.md";
    // Writing moves the file's modification time, and the chmod and the hard link its status
    // change time. After these steps both times are newer on the first copy, so a reader that went
    // by either would pick the wrong one.
    write(first, "---\nname: Report\ndescription: edited\n---\nBody");
    ASSERT_EQ(::chmod(first.c_str(), 0600), 0);
    fs::create_hard_link(first, directory / "backup-of-SKILL.md");
    EXPECT_EQ(shown(), (std::vector<SkillInfo>{{"Report", "second"}}));
    EXPECT_EQ(viewed(), "second in report-tool-1");

    // The second import goes first, then the older copy with the edit made by hand, which shows
    // that the edited folder can still be removed.
    for (auto const* description : {"second", "edited"}) {
        auto const removed = uninstall_skill(root(), std::nullopt, {root()}, catalog(), "Report");
        ASSERT_TRUE(removed) << removed.error().message();
        EXPECT_EQ(*removed, (SkillInfo{"Report", description}));
    }
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(viewed(), "未找到 Skill：Report");
    EXPECT_EQ(uninstall_skill(root(), std::nullopt, {root()}, catalog(), "Report").error().message(), "无法唯一定位待卸载技能：Report");
    EXPECT_TRUE(staging_left(root()).empty());
}

// Where several folders hold one skill name, the user's listing, the agent binding's discovery,
// the agent's list and view and the uninstall all take one copy: the profile's over a plugin's
// over the shared folder's over the home and office ones, and in one folder the copy the program
// recorded last; a chmod of the other copies changes nothing.
TEST_F(InstallerTest, EveryReaderOfANameTakesTheCopyTheListingShows)
{
    auto const office = directory / "office";
    auto const home = directory / "home";
    auto const plugin = directory / "plugin";
    auto const mine = directory / "profile-skills";
    // Ordered from lowest to highest precedence: where two roots hold the same skill name, the
    // later root wins whatever times were recorded.
    std::vector<fs::path> const roots{office, home, root(), plugin, mine};
    ProceduralSkillStore const agent{roots, mine, directory / "review"};
    struct Copy {
        fs::path folder;
        std::int64_t recorded_ms; // 0: no metadata file, as hand-made and older folders have
    };
    struct Case {
        char const* why;
        std::vector<Copy> copies;
        fs::path shown;
        bool removable; // only the shared and the profile's folders give up a skill
    };
    // Names are matched by the front matter, not by the folder: "mine/mine" and "plugin/tool" are
    // both "Tool". In the last row the number is compared as a number: 10 is above 9, though as
    // text "tool-10" sorts before "tool-9".
    Case const cases[] = {
        {"the profile's copy over the shared one", {{root() / "tool", 5}, {mine / "tool", 1}}, mine / "tool", true},
        {"a plugin's copy over the shared one", {{root() / "tool", 5}, {plugin / "tool", 1}}, plugin / "tool", false},
        {"the profile's copy over a plugin's", {{plugin / "tool", 5}, {mine / "mine", 0}}, mine / "mine", true},
        {"the shared copy over the home one", {{home / "tool", 5}, {root() / "tool-2", 0}}, root() / "tool-2", true},
        {"the home copy over an office one", {{office / "tool", 0}, {home / "tool", 0}}, home / "tool", false},
        {"the copy recorded last, whatever its number", {{root() / "tool", 2000}, {root() / "tool-1", 1000}},
         root() / "tool", true},
        {"a recorded copy over one without a record", {{root() / "tool", 1}, {root() / "tool-1", 0}}, root() / "tool", true},
        {"without records, the copy an import numbered later", {{root() / "tool-1", 0}, {root() / "tool", 0}},
         root() / "tool-1", true},
        {"equal records, the copy an import numbered later", {{root() / "tool-10", 7}, {root() / "tool-9", 7}},
         root() / "tool-10", true},
    };
    // The folder's path below the test directory, such as "profile-skills/tool". Used as the
    // description, it lets each reader's answer say which copy it took.
    auto const label = [&](fs::path const& folder) { return folder.lexically_relative(directory).string(); };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        // Clears the copies of the case before, since a leftover in a higher root would win.
        for (auto const& folder : roots)
            fs::remove_all(folder);
        for (auto const& copy : c.copies) {
            auto const text = "---\nname: Tool\ndescription: " + label(copy.folder) + "\n---\nBody";
            if (copy.recorded_ms == 0)
                write(copy.folder / "SKILL.md", text);
            else
                write_recorded(copy.folder, text, copy.recorded_ms);
        }
        // The copies not shown change status last.
        for (auto const& copy : c.copies) {
            // A reader that went by the file system's status time would now prefer one of these
            // and fail the checks below.
            if (copy.folder != c.shown) {
                ASSERT_EQ(::chmod((copy.folder / "SKILL.md").c_str(), 0600), 0);
            }
        }

        EXPECT_EQ(list_installed_skill_summaries(roots), (std::vector<SkillInfo>{{"Tool", label(c.shown)}}));
        auto const discovered = discover_installed_skills(roots);
        // Fatal because front() follows: with all copies under one name, discovery must return a
        // single entry.
        ASSERT_EQ(discovered.size(), 1u);
        EXPECT_EQ(discovered.front().path, c.shown);
        auto const listed = list_profile_skills(agent, std::nullopt);
        ASSERT_TRUE(listed) << listed.error().message();
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(listed->front().description, label(c.shown));
        auto const viewed = read_skill_content(agent, "Tool", std::nullopt);
        ASSERT_TRUE(viewed) << viewed.error().message();
        EXPECT_EQ(viewed->summary.description, label(c.shown));

        // Runs last, as it changes the tree the readers above were compared on.
        auto const removed = uninstall_skill(root(), mine, roots, catalog(), "Tool");
        // When the copy shown lies in a plugin or home folder, the uninstall refuses. It does not
        // fall back to a hidden copy in the shared folder, which it could have removed.
        EXPECT_EQ(removed.has_value(), c.removable);
        // A copy may be gone only if it was the one shown and its folder is removable. In the
        // plugin row both copies must remain.
        for (auto const& copy : c.copies)
            EXPECT_EQ(fs::exists(copy.folder), copy.folder != c.shown || !c.removable) << copy.folder;
    }
}

// A skill imported from a folder under a catalogue id's name is found by that name like any
// other skill, whether or not the official skill is installed beside it; each uninstall removes
// the copy the listing shows.
TEST_F(InstallerTest, ASkillNamedLikeACatalogueIdIsRemovedByItsName)
{
    // Turns into the folder name "sample-docx", the same as the catalogue row's install folder.
    auto const source = directory / "src" / "Sample Docx";
    write(source / "SKILL.md", "---\nname: sample-docx\ndescription: imported\n---\nBody");
    auto const shown = [&] { return list_installed_skill_summaries({root()}); };
    auto const uninstall = [&] { return uninstall_skill(root(), std::nullopt, {root()}, catalog(), "sample-docx"); };

    // Alone, in the catalogue's own folder.
    ASSERT_TRUE(import_skill_folder(source, root()));
    ASSERT_TRUE(fs::exists(root() / "sample-docx"));
    // This folder has no provenance, so it is found by the skill's own name. In the earlier test,
    // where the skill in that folder was named "My docs", the same request was refused.
    EXPECT_EQ(*uninstall(), (SkillInfo{"sample-docx", "imported"}));
    EXPECT_TRUE(shown().empty());

    // Beside the official install, imported after it.
    ASSERT_TRUE(install(archive_of({{.path = "SKILL.md", .data = "---\nname: sample-docx\ndescription: official\n---\nBody"}})));
    // The official install has taken "sample-docx", so this copy goes to another folder. It is
    // recorded later, which is why the loop expects "imported" before "official".
    ASSERT_TRUE(import_skill_folder(source, root()));
    for (auto const* description : {"imported", "official"}) {
        // Looked up before each uninstall, so the copy removed is compared with the one the user
        // was shown at that moment.
        EXPECT_EQ(shown(), (std::vector<SkillInfo>{{"sample-docx", description}}));
        auto const removed = uninstall();
        ASSERT_TRUE(removed) << removed.error().message();
        EXPECT_EQ(*removed, (SkillInfo{"sample-docx", description}));
    }
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(uninstall().error().message(), "无法唯一定位待卸载技能：sample-docx");
    EXPECT_TRUE(staging_left(root()).empty());
}

// A SKILL.md without a name in its front matter names the skill after its folder: the answer of
// an import or an install names the folder it made, never the staging folder it was read in.
TEST_F(InstallerTest, ASkillWithoutANameIsNamedByTheFolderItWasWrittenTo)
{
    auto const source = directory / "src" / "Plain Tool";
    write(source / "SKILL.md", "Just a body, no front matter");
    EXPECT_EQ(*import_skill_folder(source, root()), (SkillInfo{"plain-tool", ""}));
    // The second import of the same source lands in "plain-tool-1", and its name follows. Without
    // a name of their own, the two copies count as two skills and neither hides the other.
    EXPECT_EQ(*import_skill_folder(source, root()), (SkillInfo{"plain-tool-1", ""}));
    // This one has front matter but no name in it; the description is still read, and the name
    // comes from the row's folder.
    auto installed = install(archive_of({{.path = "SKILL.md", .data = "---\ndescription: D\n---\nBody"}}));
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(*installed, (SkillInfo{"sample-docx", "D"}));
    EXPECT_EQ(list_installed_skill_summaries({root()}),
              (std::vector<SkillInfo>{{"plain-tool", ""}, {"plain-tool-1", ""}, {"sample-docx", "D"}}));
}

} // namespace
} // namespace tarvex::skills

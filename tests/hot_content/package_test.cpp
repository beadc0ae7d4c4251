// One package's verification (every check with its exact text) and installation: the staging
// folder, the switch with its backup, and hostile archives refused even when correctly signed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <map>
#include <regex>

#include "core/crypto.hpp"
#include "core/staged_folder.hpp"
#include "hot_content/fixture.hpp"
#include "hot_content/package.hpp"
#include "support/odd_archives.hpp"
#include "support/temp_database.hpp"

namespace tarvex::hot_content {
namespace {

namespace fs = std::filesystem;
using tarvex::testing::TempDirectory;
using testing::entry_for;
using testing::hot_content_signer;
using testing::notes_archive;
using testing::read_bytes;
using testing::TarEntry;
using testing::TarKind;
using testing::TestSigner;
using testing::write_bytes;

// Replaces the first occurrence of `from`. A missing `from` is reported through EXPECT_NE, which
// doesn't stop the test, so the replacement has its own guard: std::string::replace at npos would
// throw. The text then comes back unchanged.
std::string replaced(std::string text, std::string const& from, std::string const& to)
{
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// The signature file's record line with its algorithm bytes changed.
std::string with_algorithm(std::string file, char second)
{
    // The record is the second line, after the untrusted comment, so it lies between the first and
    // second line feeds. Its first two decoded bytes name the algorithm. Changing one byte keeps
    // the length, so the re-encoded line still decodes and has the right size, and the algorithm
    // is the one thing left to refuse.
    auto start = file.find('\n') + 1;
    auto end = file.find('\n', start);
    auto record = *base64_decode(file.substr(start, end - start));
    record[1] = static_cast<std::uint8_t>(second);
    return file.substr(0, start) + base64_encode(record) + file.substr(end);
}

// Googletest builds a new fixture object for each test, so every test starts with its own
// temporary directory and no installations from another test.
class HotContentPackage : public ::testing::Test {
protected:
    // Puts the bytes where a finished download would lie, outside the data folder. Calls with the
    // default name overwrite the same file, so a path returned earlier then refers to the newest
    // bytes.
    fs::path archive_file(std::string const& bytes, std::string const& name = "package.tar.gz")
    {
        auto path = dir.path() / "downloads" / name;
        write_bytes(path, bytes);
        return path;
    }
    // Only composes the path and creates nothing, which lets a test take the folder's absence as
    // proof that nothing was unpacked.
    fs::path installations() const { return data / "hot-content" / "installations"; }

    // `dir` must stay above `data`: members are initialized in declaration order, and the
    // initializer of `data` calls dir.path().
    TempDirectory dir;
    fs::path data = dir.path() / "data";
    std::string const archive = notes_archive();
};

// Each row starts from an entry that would install and spoils one thing, then expects the exact
// error text. The rows follow the stages of verification: names and required fields, size, digest,
// base64, UTF-8, signature format, signature and binding. A row for a later stage has to keep the
// earlier stages valid, or it would end with another row's text.
TEST_F(HotContentPackage, EveryCheckFailsWithItsText)
{
    auto const good = entry_for(archive, "notes", "1.2.3");
    auto const signature_text = hot_content_signer().signature_file(
        archive, minisign::Algorithm::Prehashed, testing::binding_comment("notes", "1.2.3"));
    // A second signer with its own key id. Its file is well formed and covers the right archive,
    // so the row that uses it gets past the format checks and fails on the key.
    TestSigner const stranger(minisign::KeyId{1, 2, 3, 4, 5, 6, 7, 8});
    // Base64-encodes a raw signature file into a copy of the good entry, because the entry carries
    // the whole file encoded, not the file's own text.
    auto signed_with = [&](std::string const& file) {
        auto entry = good;
        entry.signature = base64_encode(file);
        return entry;
    };
    // The name stands apart from the entry because installation takes it as a separate argument.
    // That is how the unsafe name row can use an untouched entry.
    struct Case {
        std::string what;
        std::string name;
        HotContentPackageEntry entry;
        std::string text;
    };
    // Applies the change to a copy, so `good` stays valid for the rows that follow and for the
    // successful installation at the end.
    auto with = [&](auto change) {
        auto entry = good;
        change(entry);
        return entry;
    };
    // The base64 rows pin strict decoding. The line feed inserted at index 8 is reported as symbol
    // 10, offset 8. In "QR==" the R stands for 17, binary 010001; one output byte uses just its
    // top two bits, and the remaining 0001 is not zero, so symbol 82 (R) at offset 1 is refused.
    // The 1.2.34 row shows that the bound version is compared whole: 1.2.3 is a prefix of it and
    // still doesn't match.
    std::vector<Case> const cases = {
        {"unsafe name", "no tes", good, "热内容包名不安全: no tes"},
        {"unsafe version", "notes", with([](auto& e) { e.version = "1/2"; }), "热内容包版本不安全: 1/2"},
        {"blank kind", "notes", with([](auto& e) { e.kind = " \t"; }), "热内容包缺少类型: notes"},
        {"blank signature", "notes", with([](auto& e) { e.signature = "  "; }), "热内容包缺少签名: notes"},
        {"one byte short", "notes", with([](auto& e) { e.size += 1; }), "热内容包大小校验失败"},
        {"one byte long", "notes", with([](auto& e) { e.size -= 1; }), "热内容包大小校验失败"},
        {"digest with a space", "notes", with([](auto& e) { e.sha256 += " "; }), "热内容包 SHA256 校验失败"},
        {"other digest", "notes", with([](auto& e) { e.sha256 = hex_lower(sha256(std::string_view("x"))); }),
         "热内容包 SHA256 校验失败"},
        {"line break in base64", "notes", with([](auto& e) { e.signature.insert(8, "\n"); }),
         "热内容签名 base64 无效: Invalid symbol 10, offset 8."},
        {"padding missing", "notes", with([](auto& e) { e.signature = "QQ="; }), "热内容签名 base64 无效: Invalid padding"},
        {"non-canonical bits", "notes", with([](auto& e) { e.signature = "QR=="; }),
         "热内容签名 base64 无效: Invalid last symbol 82, offset 1."},
        {"not UTF-8", "notes", with([](auto& e) { e.signature = base64_encode(std::string_view("\xff\xfe")); }),
         "热内容签名不是 UTF-8: invalid utf-8 sequence"},
        {"not a signature file", "notes", signed_with("hello"), "热内容签名格式无效: Invalid encoding in minisign data"},
        {"no trusted comment", "notes", signed_with(signature_text.substr(0, signature_text.find("trusted comment"))),
         "热内容签名格式无效: Invalid encoding in minisign data"},
        {"unknown algorithm", "notes", signed_with(with_algorithm(signature_text, 'X')),
         "热内容签名格式无效: This signature algorithm is not supported by this implementation"},
        {"other key", "notes",
         signed_with(stranger.signature_file(archive, minisign::Algorithm::Prehashed,
                                             testing::binding_comment("notes", "1.2.3"))),
         "热内容签名校验失败: The signature was created with a different key than the one provided"},
        {"legacy algorithm", "notes",
         signed_with(hot_content_signer().signature_file(archive, minisign::Algorithm::Legacy,
                                                         testing::binding_comment("notes", "1.2.3"))),
         "热内容签名校验失败: Unexpected signature algorithm"},
        {"signature of other bytes", "notes",
         signed_with(hot_content_signer().signature_file("other", minisign::Algorithm::Prehashed,
                                                         testing::binding_comment("notes", "1.2.3"))),
         "热内容签名校验失败: The signature verification failed"},
        {"broken global signature", "notes",
         signed_with(replaced(signature_text, "timestamp:1766131200", "timestamp:1766131201")),
         "热内容签名校验失败: The signature verification failed"},
        {"no binding token", "notes",
         signed_with(hot_content_signer().signature_file(archive, minisign::Algorithm::Prehashed, "timestamp:1")),
         "热内容签名未绑定包名和版本"},
        {"bound to another version", "notes", entry_for(archive, "notes", "1.2.4", "u", "notes", "1.2.3"),
         "热内容签名未绑定包名和版本"},
        {"bound to a longer version", "notes", entry_for(archive, "notes", "1.2.3", "u", "notes", "1.2.34"),
         "热内容签名未绑定包名和版本"},
        {"bound to another name", "notes", entry_for(archive, "notes", "1.2.3", "u", "tips", "1.2.3"),
         "热内容签名未绑定包名和版本"},
    };
    // One archive file serves all the rows, since they vary the name and the entry and leave the
    // downloaded bytes alone.
    auto const file = archive_file(archive);
    for (auto const& c : cases) {
        auto installed = install_hot_content_package(data, c.name, c.entry, file);
        // Has to be an ASSERT: the next lines call error(), which is valid only on a failed
        // result.
        ASSERT_FALSE(installed) << c.what;
        EXPECT_EQ(installed.error().kind(), AppErrorKind::Other) << c.what;
        EXPECT_EQ(format_app_error(installed.error()), c.text) << c.what;
    }
    // Checked once after the loop, this covers every row, because a folder created by any of them
    // would still be there.
    EXPECT_FALSE(fs::exists(installations())) << "nothing is unpacked before every check passed";

    // The same archive with the digest in capitals, bound to its own name and version, installs.
    auto upper = good;
    // The cast to unsigned char is required, since std::toupper is undefined for negative values
    // other than EOF and plain char may be signed.
    std::transform(upper.sha256.begin(), upper.sha256.end(), upper.sha256.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    auto installed = install_hot_content_package(data, "notes", upper, file);
    ASSERT_TRUE(installed) << format_app_error(installed.error());
    // Searching for the digest as `good` spells it shows that content.json does not take over the
    // capitals from the entry. The digest is compared without regard to letter case, but recorded
    // in one spelling.
    EXPECT_NE(read_bytes(installations() / "notes-1.2.3" / "content.json").find(good.sha256), std::string::npos);
}

TEST_F(HotContentPackage, InstallsThenReinstallsOverABackup)
{
    auto const entry = entry_for(archive, "notes", "1.2.3");
    auto const file = archive_file(archive);
    // A staging folder left by a crash goes before the new one is made.
    write_bytes(installations() / "notes-1.2.staging" / "left-over", "x");

    // The download is read and left in place, which is why the same `file` can be installed again
    // further down, and once more under version 1.2.4.
    auto installed = install_hot_content_package(data, "notes", entry, file);
    ASSERT_TRUE(installed) << format_app_error(installed.error());
    EXPECT_EQ(installed->dir_name, "notes-1.2.3");
    EXPECT_EQ(installed->version, "1.2.3");
    EXPECT_EQ(installed->kind, "prompts");
    auto const target = installations() / "notes-1.2.3";
    EXPECT_EQ(read_bytes(target / "notes.md"), "# notes\n");
    EXPECT_FALSE(fs::exists(target / "left-over"));
    EXPECT_FALSE(fs::exists(installations() / "notes-1.2.staging"));
    // The whole text is compared, so key order, two-space indentation and the missing final line
    // feed are all part of the format. The signature is stored exactly as the entry carries it,
    // still in base64.
    EXPECT_EQ(read_bytes(target / "content.json"),
              "{\n  \"package\": \"notes\",\n  \"version\": \"1.2.3\",\n  \"kind\": \"prompts\",\n  \"sha256\": \"" +
                  entry.sha256 + "\",\n  \"signature\": \"" + entry.signature + "\"\n}");

    // content.json deleted and a stray file added: the reinstall replaces the whole folder and
    // leaves no backup behind, nor the one a crash left after an earlier switch.
    fs::remove(target / "content.json");
    write_bytes(target / "stray", "x");
    // The suffix has the form that hot_content_backup_path gives its names. The folder stands for
    // a backup from an earlier run, whose random part the current run can't know, so cleaning up
    // has to find it by the part before the suffix.
    write_bytes(installations() / "notes-1.2.3.backup-0f8a5c1e-2b7d-4c3a-9e6f-1a2b3c4d5e6f" / "notes.md", "old");
    auto again = install_hot_content_package(data, "notes", entry, file);
    ASSERT_TRUE(again) << format_app_error(again.error());
    EXPECT_TRUE(fs::exists(target / "content.json"));
    EXPECT_FALSE(fs::exists(target / "stray"));
    // Listing the parent folder checks several things at once: the new backup, the planted old one
    // and the staging folder must all be gone. With a single expected name, the unspecified order
    // of directory_iterator doesn't matter.
    std::vector<std::string> names;
    for (auto const& item : fs::directory_iterator(installations()))
        names.push_back(item.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"notes-1.2.3"});

    // A later version of the same name stages in the same folder and keeps the earlier one.
    auto const next = entry_for(archive, "notes", "1.2.4");
    // The archive bytes are the same as before. What makes this version 1.2.4 is the entry, whose
    // signature is bound to that version, so the result goes to a folder of its own.
    ASSERT_TRUE(install_hot_content_package(data, "notes", next, file));
    EXPECT_TRUE(fs::exists(target / "content.json"));
    EXPECT_TRUE(fs::exists(installations() / "notes-1.2.4" / "content.json"));
}

// The switch that installation uses: a rename of the staging folder that fails after the
// earlier installation was moved aside puts that installation back.
TEST_F(HotContentPackage, AFailedSwitchPutsTheBackupBack)
{
    // A real installation comes first, because without an existing target there would be nothing
    // to move aside and nothing to restore.
    ASSERT_TRUE(install_hot_content_package(data, "notes", entry_for(archive, "notes", "1.2.3"), archive_file(archive)));
    auto const target = installations() / "notes-1.2.3";
    auto const before = read_bytes(target / "content.json");
    // The path is computed once and kept. Another call would give a different random name, and the
    // last check would then look for a folder that never existed.
    auto backup = hot_content_backup_path(target);
    ASSERT_TRUE(backup);
    install::StagedFolder folder(target, hot_content_staging_path(target), *backup);
    // The steps of StagedFolder are called one by one, in the order prepare, move_aside, swap_in,
    // so that the test can interfere between the last two. The staged content.json says "new",
    // which makes it distinguishable from the restored one.
    ASSERT_TRUE(folder.prepare([](fs::path const& staging) {
        write_bytes(staging / "content.json", "new");
        return Result<void>{};
    }));
    ASSERT_TRUE(folder.move_aside());
    EXPECT_FALSE(fs::exists(target));
    // The staging folder vanishes under the switch: its rename fails.
    fs::remove_all(hot_content_staging_path(target));
    auto swapped = folder.swap_in();
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().kind(), AppErrorKind::Io);
    // Equal content shows that the old installation is back, not the staged one. The backup path
    // is empty again because the folder was moved back, not copied.
    EXPECT_EQ(read_bytes(target / "content.json"), before);
    EXPECT_FALSE(fs::exists(*backup));
}

// Every archive here is signed and bound correctly by entry_for, so verification succeeds and the
// refusal comes from unpacking. A valid signature does not exempt an archive from the rules on
// entry types and paths.
TEST_F(HotContentPackage, HostileArchivesAreRefusedAfterTheSignaturePassed)
{
    struct Case {
        std::string what;
        std::vector<TarEntry> entries;
        std::string text;
    };
    // The type rule doesn't look at where a link leads: both links point to a.md inside the
    // package and are refused all the same. The path rule takes names as written, so "./x" is
    // refused although it would resolve to the same file as "x".
    std::vector<Case> const cases = {
        {"a symbolic link inside", {{"a.md", TarKind::File, "a"}, {"b.md", TarKind::Symlink, "", 0777, "a.md"}},
         "热内容包包含不安全文件类型"},
        {"a hard link", {{"a.md", TarKind::File, "a"}, {"b.md", TarKind::Hardlink, "", 0644, "a.md"}},
         "热内容包包含不安全文件类型"},
        {"a FIFO", {{"pipe", TarKind::Fifo}}, "热内容包包含不安全文件类型"},
        {"a parent step", {{"../x", TarKind::File, "x"}}, "热内容包包含不安全路径"},
        {"a leading dot", {{"./x", TarKind::File, "x"}}, "热内容包包含不安全路径"},
        {"the dot entry", {{".", TarKind::Directory}, {"x", TarKind::File, "x"}}, "热内容包包含不安全路径"},
        {"a rooted path", {{"/x", TarKind::File, "x"}}, "热内容包包含不安全路径"},
    };
    for (auto const& c : cases) {
        auto const bytes = testing::tar_gz(c.entries);
        auto const entry = entry_for(bytes, "notes", "1.2.3");
        auto installed = install_hot_content_package(data, "notes", entry, archive_file(bytes));
        ASSERT_FALSE(installed) << c.what;
        EXPECT_EQ(format_app_error(installed.error()), c.text) << c.what;
        // Entries before the refused one may already be on disk, as a.md is in the link rows. The
        // failed installation therefore has to clear its staging folder as well as leave the
        // target uncreated.
        EXPECT_FALSE(fs::exists(installations() / "notes-1.2.3")) << c.what;
        EXPECT_FALSE(fs::exists(installations() / "notes-1.2.staging")) << c.what;
    }
    // The same files without "./" install.
    auto const plain = testing::tar_gz({{"x", TarKind::File, "x"}});
    EXPECT_TRUE(install_hot_content_package(data, "notes", entry_for(plain, "notes", "1.2.3"), archive_file(plain)));
}

// A later entry of a path takes the earlier one's place whatever either is; a folder named twice
// keeps what lies in it.
TEST_F(HotContentPackage, ALaterEntryOfAPathTakesItsPlace)
{
    struct Case {
        std::string what;
        std::vector<TarEntry> entries;
        std::map<std::string, std::string> files;
    };
    // In the last row the file "dd" replaces a folder that already holds a.md, so the folder goes
    // with its contents. In the first row the second "dd/" must not do that, and a.md survives.
    std::vector<Case> const cases = {
        {"a folder twice", {{"dd/", TarKind::Directory}, {"dd/a.md", TarKind::File, "a"}, {"dd/", TarKind::Directory}},
         {{"dd/a.md", "a"}}},
        {"a file, then a folder", {{"dd", TarKind::File, "x"}, {"dd/", TarKind::Directory}, {"dd/a.md", TarKind::File, "a"}},
         {{"dd/a.md", "a"}}},
        {"a folder, then a file", {{"dd/", TarKind::Directory}, {"dd/a.md", TarKind::File, "a"}, {"dd", TarKind::File, "x"}},
         {{"dd", "x"}}},
    };
    for (auto const& c : cases) {
        auto const bytes = testing::tar_gz(c.entries);
        auto installed = install_hot_content_package(data, "notes", entry_for(bytes, "notes", "1.2.3"), archive_file(bytes));
        ASSERT_TRUE(installed) << c.what << ": " << format_app_error(installed.error());
        EXPECT_EQ(test::regular_files_below(installations() / "notes-1.2.3", {"content.json"}), c.files) << c.what;
    }
}

// The archive table of every installer, as the package's entry types and paths read it.
TEST_F(HotContentPackage, OddArchivesAsThePackagesTableSays)
{
    std::string const type = "热内容包包含不安全文件类型";
    std::string const path = "热内容包包含不安全路径";
    // An outcome without a value means that the archive installs; otherwise it is the exact
    // refusal text. Most refusals come from the package's own type and path rules, while the last
    // two come from reading the gzip stream and carry the IO prefix.
    std::map<std::string, std::optional<std::string>> const refusal = {
        {"contiguous", type}, {"dump-directory", type}, {"old-gnu-names", type}, {"unknown-flag", type},
        {"global-header", type}, {"global-header-at-end", type}, {"top-global-header", type}, {"pax-utf8-name", std::nullopt},
        {"gnu-utf8-name", std::nullopt}, {"gnu-raw-name", path}, {"pax-raw-name", path},
        {"letter-case", std::nullopt}, {"repeated-path", std::nullopt}, {"directories", std::nullopt}, {"symlink", type},
        {"hardlink", type}, {"fifo", type}, {"gnu-tar-sparse", type}, {"gnu-tar-long-name", std::nullopt},
        {"gnu-tar-pax-name", std::nullopt}, {"pax-unicode-forms", std::nullopt}, {"gnu-tar-long-link", type},
        {"gnu-tar-volume", type}, {"plain-tar", "IO 错误: the archive is not gzip"},
        {"gzip-trailing-garbage", "IO 错误: bytes follow the gzip stream"},
    };
    auto const target = installations() / "notes-1.2.3";
    for (auto const& row : test::odd_archive_rows()) {
        // The rows come from a shared table. A row added there without an outcome here stops the
        // test with its name, instead of going unchecked or making at() throw.
        ASSERT_TRUE(refusal.contains(row.name)) << row.name << ": every row has its outcome here";
        auto const made = test::make_odd_archive(row.name, "", {{"a.md", "a"}});
        // The length is passed explicitly because compressed bytes can contain zeros, and a string
        // built from the pointer alone would end at the first one.
        std::string const bytes(reinterpret_cast<char const*>(made.data()), made.size());
        // Clears the previous row's installation. Otherwise a refused row would find the target of
        // an earlier success, and the check that it doesn't exist would fail wrongly.
        fs::remove_all(target);
        auto installed = install_hot_content_package(data, "notes", entry_for(bytes, "notes", "1.2.3"), archive_file(bytes));
        auto const& text = refusal.at(row.name);
        if (text) {
            // EXPECT lets the remaining rows run after a mismatch, so error() needs its own guard
            // against a result that unexpectedly succeeded.
            EXPECT_FALSE(installed) << row.name << " (" << row.holds << ")";
            if (!installed) {
                EXPECT_EQ(format_app_error(installed.error()), *text) << row.name;
            }
            EXPECT_FALSE(fs::exists(target)) << row.name;
            continue;
        }
        EXPECT_TRUE(installed) << row.name << " (" << row.holds << "): " << format_app_error(installed.error());
        if (!installed)
            continue;
        auto expected = row.files;
        // a.md was passed to make_odd_archive as an additional file, so it has to appear beside
        // the files that the row lists.
        expected.emplace("a.md", "a");
        EXPECT_EQ(test::regular_files_below(target, {"content.json"}), expected) << row.name;
        // Empty folders need their own check, because a map of regular files can't show them.
        for (auto const& folder : row.empty_folders)
            EXPECT_TRUE(fs::is_directory(target / folder)) << row.name << ": " << folder;
    }
}

// The minisign program and the test signer agree: each accepts what the other signed.
TEST_F(HotContentPackage, MinisignCrossChecksTheTestSigner)
{
    // Runs the real command-line program through the shell. Agreement in both directions matters
    // because the other tests rest on TestSigner: a mistake shared by signer and verifier would
    // otherwise go unnoticed.
    auto const file = archive_file(archive, "notes.tar.gz");
    auto const key = testing::fixture_dir();
    // The trusted comment has a second token after the binding, so this also shows that the
    // binding is looked for among the tokens and need not be the whole comment. Minisign writes
    // its result next to the archive, as notes.tar.gz.minisig.
    auto sign = "minisign -S -s '" + (key / "test.key").string() + "' -m '" + file.string() +
                "' -t 'package=notes@1.2.3 signed-by=minisign' >/dev/null";
    ASSERT_EQ(std::system(sign.c_str()), 0) << "minisign 0.11 is required (scripts/bootstrap.sh)";
    auto entry = entry_for(archive, "notes", "1.2.3");
    entry.signature = base64_encode(read_bytes(file.string() + ".minisig"));
    auto installed = install_hot_content_package(data, "notes", entry, file);
    EXPECT_TRUE(installed) << format_app_error(installed.error());

    auto const ours = dir.path() / "ours.minisig";
    write_bytes(ours, hot_content_signer().signature_file(archive, minisign::Algorithm::Prehashed,
                                                          testing::binding_comment("notes", "1.2.3")));
    auto verify = "minisign -V -q -p '" + (key / "test.pub").string() + "' -m '" + file.string() + "' -x '" +
                  ours.string() + "'";
    EXPECT_EQ(std::system(verify.c_str()), 0);
    // One byte more must make the same command fail. Without this, a command that exits with 0
    // regardless would pass the check above. The expected complaint on stderr is discarded.
    write_bytes(file, archive + "x");
    EXPECT_NE(std::system((verify + " 2>/dev/null").c_str()), 0);
}

// The staging name swaps the last dot and what follows for ".staging", so 1.2.3 and 1.2.4 of a
// package share one staging folder. Without such a dot the suffix is appended. A leading dot
// doesn't count as the start of an extension, hence ".-1" becomes ".-1.staging".
TEST(HotContentPaths, StagingAndBackupNames)
{
    struct Case {
        std::string target;
        std::string staging;
    };
    Case const cases[] = {
        {"notes-1.2.3", "notes-1.2.staging"},
        {"notes-7", "notes-7.staging"},
        {"notes-2.0.0-beta.1", "notes-2.0.0-beta.staging"},
        {".-1", ".-1.staging"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(hot_content_staging_path(fs::path("/d") / c.target), fs::path("/d") / c.staging) << c.target;

    auto backup = hot_content_backup_path("/d/notes-1.2.3");
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->parent_path(), fs::path("/d"));
    // The suffix is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
    // b. regex_match needs the full name to fit, so nothing may follow the UUID.
    EXPECT_TRUE(std::regex_match(backup->filename().string(),
                                 std::regex("notes-1\\.2\\.3\\.backup-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *backup;
    // Two calls for one target differ, so a new backup doesn't collide with one left by an earlier
    // run. The root path has no last component to build a name from and gives an error.
    EXPECT_NE(*backup, *hot_content_backup_path("/d/notes-1.2.3"));
    EXPECT_EQ(format_app_error(hot_content_backup_path("/").error()), "热内容安装目录名无效");
}

} // namespace
} // namespace tarvex::hot_content

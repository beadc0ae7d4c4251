/*
 * Feeds ordinary and hostile tar.gz and zip archives to the extracting and in-memory readers, then
 * checks the fault reported, the tree left on disk and, for some, the time taken. Archives come
 * from fixture builders, from Python scripts run by made_by_python, or from Info-ZIP's zip, so
 * independent writers are covered as well. The disk tests share a fixture that gives each one a
 * private root with the target two folders down, which lets written_outside see what climbed out.
 * Tests that unpack several times empty the target in between. A shell with python3, zip, GNU tar
 * and gzip is needed.
 */
#include "core/archive.hpp"
#include "core/scope_guard.hpp"
#include "support/file_mode.hpp"
#include "support/linear_cost.hpp"
#include "support/odd_archives.hpp"
#include "support/tar_fixture.hpp"
#include "support/zip_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tarvex::ArchiveFault;
using tarvex::test::TarEntry;
using tarvex::test::TarKind;

namespace {

// The target lies two levels below root_ so that an escape lands where the test can see it:
// "../escape" would appear in "outer" and "../../escape" in root_ itself. TearDown removes the
// whole root, so anything a test puts under it needs no cleanup of its own.
class ArchiveExtraction : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep tests apart when several run at once in
        // separate processes.
        root_ = fs::temp_directory_path() / ("tarvex-archive-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died before TearDown may have left this folder, and process ids come round
        // again. Removing a folder that is not there is no error.
        fs::remove_all(root_);
        fs::create_directories(target());
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path target() const { return root_ / "outer" / "target"; }
    // An empty target again, for the next case of a table.
    void empty_target() const {
        fs::remove_all(target());
        fs::create_directories(target());
    }

    // Unpacks from memory with the reader's default rules and limits. Success comes back as
    // nullopt, so a test can compare the result directly with the fault it expects.
    std::optional<ArchiveFault> extract(std::vector<std::byte> const& bytes) {
        auto result = tarvex::extract_tar_gz(bytes, target());
        if (result) {
            return std::nullopt;
        }
        return result.error().fault;
    }
    // Everything under root_ except the target directory itself and its content.
    std::vector<fs::path> written_outside() const {
        std::vector<fs::path> found;
        // The iterator does not follow links to folders by default, so a link laid by an archive
        // is listed as itself and the walk stays under root_.
        for (auto const& item : fs::recursive_directory_iterator(root_)) {
            auto const& path = item.path();
            // With a start position of 0, rfind can match only at the beginning, which makes this
            // a starts-with test. "outer" is left out because SetUp created it.
            if (path != root_ / "outer" && path.native().rfind(target().native(), 0) != 0) {
                found.push_back(path);
            }
        }
        return found;
    }

    fs::path root_;
};

// A file that cannot be opened reads as an empty string, the same as an empty file. A check
// against "" therefore does not prove that the file exists.
std::string read_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The bytes a Python script writes to the file its first argument names; `arguments` follow it,
// each single-quoted for the shell.
std::vector<std::byte> made_by_python(std::string_view script, std::vector<std::string> const& arguments = {}) {
    // Counts the calls within this process, so that a test that makes several archives gets fresh
    // names for each, while the process id separates parallel runs.
    static int made = 0;
    auto const base = fs::temp_directory_path() / ("tarvex-made-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    auto const script_file = fs::path(base).replace_extension("py");
    auto const out = fs::path(base).replace_extension("out");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // script before Python opens it.
    std::ofstream(script_file) << script;
    // The output path is the script's sys.argv[1], so extra arguments start at sys.argv[2]. They
    // stand between single quotes and must not contain one; the JSON passed by a later test uses
    // double quotes only.
    std::string command = "python3 '" + script_file.string() + "' '" + out.string() + "'";
    for (auto const& argument : arguments)
        command += " '" + argument + "'";
    int const status = std::system(command.c_str());
    // The output is read before both files are removed. If the script failed without writing it,
    // the text is empty and remove simply finds nothing.
    std::string const text = read_file(out);
    fs::remove(script_file);
    fs::remove(out);
    // An ASSERT would return without a value, which a function with a result cannot do. The
    // failure is recorded and the caller goes on with whatever bytes there are.
    EXPECT_EQ(status, 0) << command;
    auto const* data = reinterpret_cast<std::byte const*>(text.data());
    return {data, data + text.size()};
}

TEST(PortableRelativePath, SplitsAndRefusesAsWindowsWould) {
    using tarvex::LeadingDot;
    struct Case {
        std::string_view text;
        LeadingDot dot;
        // nullopt means the path is refused. An empty list is a success: "." with Drop names the
        // folder itself and leaves no parts.
        std::optional<std::vector<std::string>> expected;
    };
    using V = std::vector<std::string>;
    // Both slashes separate, on every platform. Empty parts and a "." after the first part vanish,
    // so "bin//./node/" gives bin and node; only a leading "." depends on the LeadingDot argument.
    // ".." is refused as a whole part wherever it stands, even where "bin/../node" would stay
    // inside, but "a..b" and "c." are plain names.
    Case const cases[] = {
        {"bin/node", LeadingDot::Refuse, V{"bin", "node"}},
        {"bin\\node", LeadingDot::Refuse, V{"bin", "node"}},
        {"bin//./node/", LeadingDot::Refuse, V{"bin", "node"}},
        {"./bin/node", LeadingDot::Refuse, std::nullopt},
        {"./bin/node", LeadingDot::Drop, V{"bin", "node"}},
        {".", LeadingDot::Drop, V{}},
        {"./", LeadingDot::Drop, V{}},
        {"/etc/passwd", LeadingDot::Drop, std::nullopt},
        {"\\evil", LeadingDot::Drop, std::nullopt},
        {"\\\\server\\share\\x", LeadingDot::Drop, std::nullopt},
        {"C:\\node.exe", LeadingDot::Drop, std::nullopt},
        {"C:node.exe", LeadingDot::Drop, std::nullopt},
        {"../x", LeadingDot::Drop, std::nullopt},
        {"bin/../node", LeadingDot::Drop, std::nullopt},
        {"a\\..\\b", LeadingDot::Drop, std::nullopt},
        {"..", LeadingDot::Drop, std::nullopt},
        {"a..b/c.", LeadingDot::Refuse, V{"a..b", "c."}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(tarvex::split_portable_relative_path(c.text, c.dot), c.expected) << c.text;
    }
    // An empty text and a lone separator name no file, so both are refused.
    EXPECT_FALSE(tarvex::is_safe_relative_path(""));
    EXPECT_FALSE(tarvex::is_safe_relative_path("/"));
    EXPECT_TRUE(tarvex::is_safe_relative_path("node"));
}

TEST_F(ArchiveExtraction, UnpacksFilesDirectoriesModesAndTimes) {
    // "./" names the target itself and must pass without a fault. "lib//deep\file.txt" has no
    // folder entries before it, so the reader has to create lib and lib/deep. Mode 06755 is 0755
    // with the set-user and set-group bits added.
    auto const bytes = tarvex::test::make_tar_gz({
        {.path = "./", .kind = TarKind::Directory},
        {.path = "bin", .kind = TarKind::Directory, .perm = 0755},
        {.path = "bin/node", .data = "#!/bin/sh\n", .perm = 06755},
        {.path = "lib//deep\\file.txt", .data = "hello"},
        {.path = "sticky", .data = "", .perm = 01777},
    });
    ASSERT_EQ(extract(bytes), std::nullopt);
    EXPECT_EQ(read_file(target() / "lib" / "deep" / "file.txt"), "hello");
    struct stat info {};
    ASSERT_EQ(::stat((target() / "bin" / "node").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755U) << "execute bit kept, set-id bits dropped";
    // The entries set no time here, so the expected value is the one the tar fixture writes by
    // default. A file left with the time of unpacking would fail.
    EXPECT_EQ(info.st_mtim.tv_sec, 1700000000);
    ASSERT_EQ(::stat((target() / "sticky").c_str(), &info), 0);
    // 01777 has the owner's execute bit, so the result is 0755: the sticky bit goes, and so does
    // write permission for group and others.
    EXPECT_EQ(info.st_mode & 07777, 0755U);
    EXPECT_TRUE(written_outside().empty());
}

// Of an entry's mode only its owner's execute bit is taken: whatever else the archive says, the
// file is 0755 or 0644, readable and writable by its owner, never set-id or writable by others.
TEST_F(ArchiveExtraction, AFileTakesOnlyItsOwnersExecuteBitFromTheArchive) {
    // Gives four octal digits, 0100 as "0100" and 04711 as "4711". The text serves as the entry's
    // file name, so each archived mode may appear only once in the table.
    auto const octal = [](unsigned mode) {
        char text[8];
        std::snprintf(text, sizeof text, "%04o", mode);
        return std::string(text);
    };
    struct Case {
        unsigned archived;
        unsigned installed;
    };
    // The first group has the owner's execute bit (0100) and becomes 0755; the second lacks it and
    // becomes 0644. 0011 is executable for group and others only and still gives 0644, while 0100
    // alone, not even readable, gives 0755.
    Case const cases[] = {
        {0775, 0755}, {0755, 0755}, {0700, 0755}, {0100, 0755}, {0555, 0755}, {04711, 0755},
        {0664, 0644}, {0644, 0644}, {0600, 0644}, {0444, 0644}, {0000, 0644}, {0666, 0644}, {0011, 0644},
    };
    std::vector<TarEntry> entries;
    // Each file starts with the same "#!" line, so the result cannot come from looking at the
    // content.
    for (auto const& c : cases)
        entries.push_back({.path = octal(c.archived), .data = "#!/bin/sh\n", .perm = c.archived});
    ASSERT_EQ(extract(tarvex::test::make_tar_gz(entries)), std::nullopt);
    for (auto const& c : cases)
        EXPECT_EQ(tarvex::testing::mode_of(target() / octal(c.archived)), c.installed)
            << octal(c.archived);
}

TEST_F(ArchiveExtraction, RefusesHostileEntriesWithoutWritingOutside) {
    struct Case {
        char const* name;
        std::vector<TarEntry> entries;
        ArchiveFault fault;
    };
    // The duplicates show how paths are compared by default: letter case is ignored, "a\b" equals
    // "a/b", and a file named "a/" collides with the folder "a". A file below another file is a
    // different fault, since its parent folder cannot be made.
    std::vector<Case> const cases = {
        {"parent", {{.path = "../escape", .data = "x"}}, ArchiveFault::PathTraversal},
        {"absolute", {{.path = "/tmp/tarvex-absolute-escape", .data = "x"}}, ArchiveFault::PathTraversal},
        {"backslash parent", {{.path = "..\\escape", .data = "x"}}, ArchiveFault::PathTraversal},
        {"inner parent", {{.path = "a/../../escape", .data = "x"}}, ArchiveFault::PathTraversal},
        {"drive", {{.path = "C:escape", .data = "x"}}, ArchiveFault::PathTraversal},
        {"symlink", {{.path = "link", .kind = TarKind::Symlink, .link = "/etc"}}, ArchiveFault::EntryTypeUnsafe},
        {"hardlink",
         {{.path = "a", .data = "x"}, {.path = "b", .kind = TarKind::Hardlink, .link = "a"}},
         ArchiveFault::EntryTypeUnsafe},
        {"fifo", {{.path = "pipe", .kind = TarKind::Fifo}}, ArchiveFault::EntryTypeUnsafe},
        {"device", {{.path = "null", .kind = TarKind::CharDevice}}, ArchiveFault::EntryTypeUnsafe},
        {"case duplicate", {{.path = "Readme", .data = "1"}, {.path = "README", .data = "2"}}, ArchiveFault::DuplicatePath},
        {"separator duplicate",
         {{.path = "a/b", .data = "1"}, {.path = "a\\b", .data = "2"}},
         ArchiveFault::DuplicatePath},
        {"directory then file", {{.path = "a", .kind = TarKind::Directory}, {.path = "a/", .data = ""}},
         ArchiveFault::DuplicatePath},
        {"file under a file", {{.path = "a", .data = "1"}, {.path = "a/b", .data = "2"}},
         ArchiveFault::ParentCreateFailed},
    };
    for (auto const& c : cases) {
        fs::remove_all(target());
        fs::create_directories(target());
        EXPECT_EQ(extract(tarvex::test::make_tar_gz(c.entries)), c.fault) << c.name;
        // An archive may be refused after earlier entries were written, as with "a" before the
        // hard link. The rule checked is that nothing lands outside the target, not that the
        // target stays empty.
        EXPECT_TRUE(written_outside().empty()) << c.name;
    }
    // The absolute path lies outside root_, where written_outside does not look, so it needs its
    // own check.
    EXPECT_FALSE(fs::exists("/tmp/tarvex-absolute-escape"));
}

TEST_F(ArchiveExtraction, ZipFilesUnpackUnderTheSameRules) {
    using tarvex::test::ZipEntry;
    using tarvex::test::ZipKind;
    // Beside the test's folder, so that nothing but what the reader writes lies in it.
    fs::path const archive = root_.string() + ".zip";
    // The archive stands beside root_, so TearDown does not reach it. The guard removes it on each
    // way out, including the early return of a failed ASSERT.
    tarvex::ScopeGuard remove_archive{[&] { fs::remove(archive); }};
    // "top/lib" has no entry of its own, so the reader must create it. 70000 bytes is more than 64
    // KiB, so a reader that copies in blocks of that size needs more than one.
    tarvex::test::make_zip(archive, {
                                        {.path = "top/", .mode = 0755, .kind = ZipKind::Directory},
                                        {.path = "top/shell", .data = "#!/bin/sh\n", .mode = 04755},
                                        {.path = "top/lib/data.pak", .data = std::string(70000, 'z')},
                                    });
    ASSERT_TRUE(tarvex::extract_zip_file(archive, target(), {}).has_value());
    EXPECT_EQ(read_file(target() / "top" / "shell"), "#!/bin/sh\n");
    EXPECT_EQ(read_file(target() / "top" / "lib" / "data.pak"), std::string(70000, 'z'));
    struct stat info {};
    ASSERT_EQ(::stat((target() / "top" / "shell").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755U) << "execute bit kept, set-id bit dropped";

    struct Case {
        char const* name;
        std::vector<ZipEntry> entries;
        ArchiveFault fault;
    };
    // A zip stores a link's target as the entry's data and its kind in the Unix mode. A reader
    // that looked at the data alone would unpack "link" as a file holding "/etc".
    std::vector<Case> const cases = {
        {"parent", {{.path = "../escape", .data = "x"}}, ArchiveFault::PathTraversal},
        {"absolute", {{.path = "/tmp/tarvex-zip-absolute-escape", .data = "x"}}, ArchiveFault::PathTraversal},
        {"symlink", {{.path = "link", .data = "/etc", .mode = 0777, .kind = ZipKind::Symlink}},
         ArchiveFault::EntryTypeUnsafe},
        {"fifo", {{.path = "pipe", .data = "x", .kind = ZipKind::Fifo}}, ArchiveFault::EntryTypeUnsafe},
        {"device", {{.path = "null", .kind = ZipKind::CharDevice}}, ArchiveFault::EntryTypeUnsafe},
    };
    for (auto const& c : cases) {
        fs::remove_all(target());
        fs::create_directories(target());
        tarvex::test::make_zip(archive, c.entries);
        auto const extracted = tarvex::extract_zip_file(archive, target(), {});
        ASSERT_FALSE(extracted.has_value()) << c.name;
        EXPECT_EQ(extracted.error().fault, c.fault) << c.name;
        EXPECT_TRUE(written_outside().empty()) << c.name;
    }
    EXPECT_FALSE(fs::exists("/tmp/tarvex-zip-absolute-escape"));
    // A gzip tar is not a zip.
    std::ofstream(archive, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<char const*>(tarvex::test::make_tar_gz({{.path = "a", .data = "x"}}).data()), 20);
    // The archive now holds the first 20 bytes of a gzip stream. Truncation removed the last row's
    // zip, so no old zip directory is left at the end for a reader to find.
    auto const not_zip = tarvex::extract_zip_file(archive, target(), {});
    ASSERT_FALSE(not_zip.has_value());
    EXPECT_EQ(not_zip.error().fault, ArchiveFault::Unreadable);
}

// Names are kept as their bytes: "é" composed and decomposed are two files, as zipfile (UTF-8
// flag) and Info-ZIP (bytes as they are) write them.
TEST_F(ArchiveExtraction, ZipNamesKeepTheirUnicodeForm) {
    using tarvex::test::ZipEntry;
    fs::path const archive = root_.string() + ".zip";
    tarvex::ScopeGuard remove_archive{[&] { fs::remove(archive); }};
    // The names look alike but differ in bytes: in UTF-8 the composed one takes 10 and the
    // decomposed one 12, because each accent there is a code point of its own. A reader that
    // normalised names would turn two files into one path.
    std::string const composed = "d\u00e9j\u00e0.txt";
    std::string const decomposed = "de\u0301ja\u0300.txt";
    tarvex::test::make_zip(archive, {{.path = composed, .data = "composed"}, {.path = decomposed, .data = "decomposed"}});
    auto const extracted = tarvex::extract_zip_file(archive, target(), {});
    ASSERT_TRUE(extracted) << extracted.error().cause;
    EXPECT_EQ(read_file(target() / composed), "composed");
    EXPECT_EQ(read_file(target() / decomposed), "decomposed");

    empty_target();
    fs::path const tree = root_ / "tree";
    fs::create_directories(tree);
    std::ofstream(tree / decomposed) << "decomposed";
    std::ofstream(tree / composed) << "composed";
    // zip adds to an archive that already exists. Without the removal, the entries written by the
    // fixture would still be in it.
    fs::remove(archive);
    // The shell expands the star inside the tree, so the entries get bare names. The cd happens in
    // the child shell and leaves the test's own working directory alone.
    ASSERT_EQ(std::system(("cd '" + tree.string() + "' && zip -q '" + archive.string() + "' *").c_str()), 0);
    auto const by_info_zip = tarvex::extract_zip_file(archive, target(), {});
    ASSERT_TRUE(by_info_zip) << by_info_zip.error().cause;
    EXPECT_EQ(read_file(target() / composed), "composed");
    EXPECT_EQ(read_file(target() / decomposed), "decomposed");
}

// An Info-ZIP Unicode path field names the entry only while its checksum matches the header's
// name: a field left from another name is passed over, as Info-ZIP's unzip passes over it.
TEST_F(ArchiveExtraction, ZipUnicodePathFieldNamesTheEntryOnlyWithItsChecksum) {
    fs::path const archive = root_.string() + ".zip";
    tarvex::ScopeGuard remove_archive{[&] { fs::remove(archive); }};
    // The field is a 2-byte id, a 2-byte size, a version byte and a 4-byte checksum, then the
    // name. The size counts what follows it, hence 5 plus the text: 15 for the 10 bytes of the
    // accented name. The first entry's checksum belongs to another name, so "kept.txt" stays; the
    // second one's matches its header and renames the file.
    auto const bytes = made_by_python(R"(import struct, sys, zipfile, zlib
def field(name, unicode_name, checksum):
    text = unicode_name.encode()
    return struct.pack("<HHBI", 0x7075, 5 + len(text), 1, checksum) + text
entries = [("kept.txt", "other.txt", zlib.crc32(b"another name")),
           ("plain.txt", "d\u00e9j\u00e0.txt", zlib.crc32(b"plain.txt"))]
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as archive:
    for name, unicode_name, checksum in entries:
        info = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
        info.create_system = 3
        info.external_attr = 0o100644 << 16
        info.extra = field(name, unicode_name, checksum)
        archive.writestr(info, name)
)");
    std::ofstream(archive, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    auto const extracted = tarvex::extract_zip_file(archive, target(), {});
    ASSERT_TRUE(extracted) << extracted.error().cause;
    // Each entry's content is its header name, so the map shows both the name chosen and the entry
    // it came from.
    std::map<std::string, std::string> const expected{{"kept.txt", "kept.txt"}, {"d\u00e9j\u00e0.txt", "plain.txt"}};
    EXPECT_EQ(tarvex::test::regular_files_below(target()), expected);
}

// Info-ZIP records what it read from a pipe as a FIFO: an entry of that mode is refused, as a
// tar FIFO is, not unpacked as the file the reader would make of it.
TEST_F(ArchiveExtraction, ZipFifoFromInfoZipIsRefused) {
    fs::path const archive = root_.string() + ".zip";
    tarvex::ScopeGuard remove_archive{[&] { fs::remove(archive); }};
    // A lone "-" makes zip read standard input, and it names the entry "-" as well, which is the
    // path expected in the failure.
    ASSERT_EQ(std::system(("echo piped | zip -q '" + archive.string() + "' -").c_str()), 0);
    auto const extracted = tarvex::extract_zip_file(archive, target(), {});
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().fault, ArchiveFault::EntryTypeUnsafe);
    EXPECT_EQ(extracted.error().path, "-");
    EXPECT_TRUE(fs::is_empty(target()));
}

TEST_F(ArchiveExtraction, DuplicateFileKeepsTheFirstContent) {
    // "./a" and "a" are the same path once the dot is dropped. The second entry is refused before
    // it touches the file, and what was written before the fault stays on disk.
    auto const bytes = tarvex::test::make_tar_gz({{.path = "a", .data = "first"}, {.path = "./a", .data = "second"}});
    EXPECT_EQ(extract(bytes), ArchiveFault::DuplicatePath);
    EXPECT_EQ(read_file(target() / "a"), "first");
}

TEST_F(ArchiveExtraction, EntryLimitCountsSkippedEntries) {
    // "." entries are skipped but still count, so the limit is reached without 200000 files.
    std::vector<TarEntry> entries(200000, TarEntry{.path = ".", .kind = TarKind::Directory});
    EXPECT_EQ(extract(tarvex::test::make_tar_gz(entries)), std::nullopt);
    entries.push_back({.path = "one-more", .kind = TarKind::Symlink, .link = "x"});
    EXPECT_EQ(extract(tarvex::test::make_tar_gz(entries)), ArchiveFault::EntryLimitExceeded)
        << "the count is checked before the type";
}

TEST_F(ArchiveExtraction, DeclaredSizeIsCheckedBeforeTheData) {
    // The default total is 2^31 = 2147483648 bytes. The fixture declares a size without supplying
    // the data, so the limit can be tried without 2 GiB of content.
    std::uint64_t const limit = std::uint64_t{1} << 31;
    EXPECT_EQ(extract(tarvex::test::make_truncated_tar_gz("big", limit + 1)), ArchiveFault::ExtractedSizeExceeded);
    // The refusal rests on the header alone, before a file is created.
    EXPECT_FALSE(fs::exists(target() / "big"));
    // Exactly at the limit the size passes; the missing data then fails the unpacking.
    EXPECT_EQ(extract(tarvex::test::make_truncated_tar_gz("big", limit)), ArchiveFault::UnpackFailed);
}

TEST_F(ArchiveExtraction, RunningTotalAddsUpAcrossFiles) {
    auto const bytes = tarvex::test::make_tar_gz({{.path = "a", .data = "12345"}, {.path = "b", .data = "678"}});
    // 5 + 3 = 8 bytes just fits a limit of 8. Under 7 each file would fit by itself, so the
    // refusal below can only come from the sum.
    EXPECT_TRUE(tarvex::extract_tar_gz(bytes, target(), {.max_entries = 10, .max_total_bytes = 8}));
    fs::remove_all(target());
    fs::create_directories(target());
    auto const over = tarvex::extract_tar_gz(bytes, target(), {.max_entries = 10, .max_total_bytes = 7});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().fault, ArchiveFault::ExtractedSizeExceeded);
}

TEST_F(ArchiveExtraction, OnlyAWholeGzipStreamIsRead) {
    // Takes a view so that zero bytes can be part of the data. Rows with such bytes build a
    // std::string with an explicit length, as a plain literal would end at the first zero.
    auto bytes_of = [](std::string_view text) {
        auto const* data = reinterpret_cast<std::byte const*>(text.data());
        return std::vector<std::byte>(data, data + text.size());
    };
    auto const good = tarvex::test::make_tar_gz({{.path = "a", .data = "x"}});
    auto then = [&](std::vector<std::byte> tail) {
        auto joined = good;
        joined.insert(joined.end(), tail.begin(), tail.end());
        return joined;
    };
    // zlib chooses the wrapper by the window argument: 15 gives its own header, -15 none, and 31 a
    // gzip header. The tar inside is the same, so the accepted "gzip" row shows that the other two
    // are refused for their wrapper.
    char const* const other_wrappers = R"(import io, sys, tarfile, zlib
raw = io.BytesIO()
with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
    info = tarfile.TarInfo("a")
    info.size = 1
    tar.addfile(info, io.BytesIO(b"x"))
bits = {"zlib": 15, "raw": -15, "gzip": 31}[sys.argv[2]]
packer = zlib.compressobj(9, zlib.DEFLATED, bits)
open(sys.argv[1], "wb").write(packer.compress(raw.getvalue()) + packer.flush())
)";
    struct Case {
        char const* name;
        std::vector<std::byte> bytes;
        std::optional<ArchiveFault> fault;
    };
    // After the first member only a further gzip member or zero padding may follow. A gzip stream
    // ends with four bytes of checksum and four of length, so cutting the last four leaves the tar
    // data complete; the stream must be refused all the same.
    std::vector<Case> const cases = {
        {"not an archive", bytes_of("plainly not an archive"), ArchiveFault::Unreadable},
        {"nothing", {}, ArchiveFault::Unreadable},
        {"gzip of no tar", bytes_of(std::string("\x1f\x8b\x08\0\0\0\0\0\x02\x03\x2b\xc9\x48\xe5\x02\0\xb3\x04\x82\x7b\x04\0\0\0", 24)),
         ArchiveFault::Unreadable},
        // A tar in zlib's wrapper or none at all, as zlib itself writes them: deflate, but no gzip.
        {"a zlib stream", made_by_python(other_wrappers, {"zlib"}), ArchiveFault::Unreadable},
        {"raw deflate", made_by_python(other_wrappers, {"raw"}), ArchiveFault::Unreadable},
        {"the same tar in gzip", made_by_python(other_wrappers, {"gzip"}), std::nullopt},
        {"bytes after the stream", then(bytes_of("PK")), ArchiveFault::Unreadable},
        {"a second member", then(tarvex::test::make_tar_gz({})), std::nullopt},
        {"zero padding, as gzip and Python allow", then(std::vector<std::byte>(300)), std::nullopt},
        {"bytes after the padding", then(bytes_of(std::string("\0\0x", 3))), ArchiveFault::Unreadable},
        {"cut short", std::vector<std::byte>(good.begin(), good.end() - 4), ArchiveFault::EntryInvalid},
    };
    for (auto const& c : cases) {
        empty_target();
        auto const result = tarvex::extract_tar_gz(c.bytes, target());
        ASSERT_EQ(result ? std::nullopt : std::optional{result.error().fault}, c.fault) << c.name;
        if (!result) {
            EXPECT_FALSE(result.error().cause.empty()) << c.name;
        }
    }
}

TEST_F(ArchiveExtraction, EmptyGzipStreamExtractsNothing) {
    // An archive without entries is a valid gzip stream, unlike the zero bytes of the "nothing"
    // row above, which are Unreadable.
    EXPECT_EQ(extract(tarvex::test::make_tar_gz({})), std::nullopt);
    EXPECT_TRUE(fs::is_empty(target()));
}

// What the gzip stream holds after the tar's end is decoded to check the stream, and counts
// against the archive's limits with its files: zeros in the member after GNU tar's end, a second
// member of zeros, and 4 MiB of archive that inflates to 4 GiB, as against the padding GNU tar
// and tarfile write themselves.
TEST_F(ArchiveExtraction, WhatDecodesAfterTheEndCountsAgainstTheLimits) {
    // The "flushed" form avoids compressing 4 GiB. A full flush resets the compressor, so each 1
    // MiB piece of zeros yields the same bytes, as the script asserts, and one piece can be
    // repeated 4096 times. The checksum is combined piece by piece. The length field holds the
    // size modulo 2^32, so the added 4 GiB drops out of it and the length of the raw tar remains.
    char const* const script = R"(import ctypes, ctypes.util, io, os, subprocess, sys, tarfile, tempfile, zlib
out, form, file_size, tail_size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
data = b"x" * file_size
if form == "tarfile":
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w:gz") as tar:
        info = tarfile.TarInfo("a")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    open(out, "wb").write(raw.getvalue())
    sys.exit()
with tempfile.TemporaryDirectory() as tree:
    open(os.path.join(tree, "a"), "wb").write(data)
    raw = subprocess.run(["tar", "--format=gnu", "-C", tree, "-cf", "-", "a"], check=True, stdout=subprocess.PIPE).stdout
gzip_of = lambda b: subprocess.run(["gzip", "-1", "-n", "-c"], input=b, check=True, stdout=subprocess.PIPE).stdout
piece = 1 << 20
if form == "member":
    body = gzip_of(raw + bytes(tail_size))
elif form == "second-member":
    body = gzip_of(raw) + gzip_of(bytes(tail_size))
else:
    # One member whose zeros are a flushed deflate block repeated, with its true CRC and length.
    z = ctypes.CDLL(ctypes.util.find_library("z"))
    z.crc32_combine64.restype = ctypes.c_ulong
    z.crc32_combine64.argtypes = [ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int64]
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    head = packer.compress(raw) + packer.flush(zlib.Z_FULL_FLUSH)
    zeros = packer.compress(bytes(piece)) + packer.flush(zlib.Z_FULL_FLUSH)
    assert packer.compress(bytes(piece)) + packer.flush(zlib.Z_FULL_FLUSH) == zeros
    crc, zero_crc = zlib.crc32(raw), zlib.crc32(bytes(piece))
    for _ in range(tail_size // piece):
        crc = z.crc32_combine64(crc, zero_crc, piece)
    length = len(raw) + tail_size // piece * piece
    body = (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03" + head + zeros * (tail_size // piece) + packer.flush() +
            (crc & 0xffffffff).to_bytes(4, "little") + (length & 0xffffffff).to_bytes(4, "little"))
open(out, "wb").write(body)
)";
    constexpr std::uint64_t mib = 1 << 20;
    tarvex::ArchiveLimits const limits{.max_total_bytes = 8 * mib};
    struct Case {
        char const* name;
        char const* form;
        std::uint64_t file_size;
        std::uint64_t tail_size;
        std::optional<ArchiveFault> fault;
    };
    // The limit is 8 MiB. A 5 MiB file with 2 MiB of zeros fits, while 7 and 2 make 9 and do not,
    // though each part alone would. A file of exactly 8 MiB passes with the padding GNU tar adds
    // to fill its last record, but 10240 zero bytes beyond that are refused.
    std::vector<Case> const cases = {
        {"GNU tar and gzip, as written", "member", mib, 0, std::nullopt},
        {"tarfile, as written", "tarfile", mib, 0, std::nullopt},
        {"a file filling the limit, then GNU tar's record padding", "member", 8 * mib, 0, std::nullopt},
        {"zeros after the end, within the limit", "member", 5 * mib, 2 * mib, std::nullopt},
        {"a file filling the limit, then a block of zeros more", "member", 8 * mib, 10240, ArchiveFault::ExtractedSizeExceeded},
        {"zeros after the end in its member", "member", mib, 64 * mib, ArchiveFault::ExtractedSizeExceeded},
        {"a second member of zeros", "second-member", mib, 64 * mib, ArchiveFault::ExtractedSizeExceeded},
        {"the file and the zeros past the limit together", "member", 7 * mib, 2 * mib, ArchiveFault::ExtractedSizeExceeded},
        {"4 GiB of zeros after the end", "flushed", 1024, 4096 * mib, ArchiveFault::ExtractedSizeExceeded},
    };
    for (auto const& c : cases) {
        auto const bytes =
            made_by_python(script, {c.form, std::to_string(c.file_size), std::to_string(c.tail_size)});
        ASSERT_FALSE(bytes.empty()) << c.name;
        empty_target();
        // The clock starts after Python has built the archive and covers both readers, so neither
        // may inflate the 4 GiB to find the fault.
        auto const started = std::chrono::steady_clock::now();
        auto const extracted = tarvex::extract_tar_gz(bytes, target(), limits);
        EXPECT_EQ(extracted ? std::nullopt : std::optional{extracted.error().fault}, c.fault) << c.name;
        // Skipping 0 folders keeps "a" as the key. The in-memory reader must judge each row as the
        // extracting one does.
        auto const read = tarvex::read_tar_gz_files(bytes, 0, limits);
        EXPECT_EQ(read ? std::nullopt : std::optional{read.error().fault}, c.fault) << c.name << ", in memory";
        EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(std::chrono::seconds(3))) << c.name;
        if (!c.fault) {
            EXPECT_EQ(read_file(target() / "a"), std::string(c.file_size, 'x')) << c.name;
        }
    }
}

// One row of the selection test. With a fault set, only the fault and its path are compared;
// otherwise the files written and the count are.
struct SelectionCase {
    char const* label;
    std::vector<TarEntry> entries;
    std::optional<ArchiveFault> fault;
    std::string fault_path;                  // the entry named by the failure
    std::vector<std::string> written = {};   // relative to the target, on success
    // Counts entries, not files: the first row selects the docx folder and two files, which makes
    // 3.
    std::uint64_t selected = 0;
};

// A repository archive: one top folder, the wanted folder two levels down.
TEST_F(ArchiveExtraction, SelectionKeepsOneFolderAndSkipsTheRestUnchecked) {
    // Drops one leading folder, whatever its name, then keeps what lies under skills/docx.
    // "repo-abc/skills/docx/ref/a.md" is thus written as "ref/a.md".
    tarvex::ArchiveSelection const selection{1, {"skills", "docx"}};
    // Folders are matched as whole parts, so "docxx" is outside. Outside the selection even
    // "../escape" and a link are passed over, but a path that starts inside and then climbs out,
    // such as "repo/skills/docx/../../../x", is refused.
    std::vector<SelectionCase> const cases = {
        {"folder and files",
         {{.path = "repo-abc/", .kind = TarKind::Directory},
          {.path = "repo-abc/README", .data = "r"},
          {.path = "repo-abc/skills/docx/", .kind = TarKind::Directory},
          {.path = "repo-abc/skills/docx/SKILL.md", .data = "s"},
          {.path = "repo-abc/skills/docx/ref/a.md", .data = "a"},
          {.path = "repo-abc/skills/docxx/SKILL.md", .data = "not this"}},
         std::nullopt, "", {"SKILL.md", "ref/a.md"}, 3},
        {"links and odd paths outside are ignored",
         {{.path = "repo/link", .kind = TarKind::Symlink, .link = "/etc"},
          {.path = "repo/skills/pdf/pipe", .kind = TarKind::Fifo},
          {.path = "../escape", .data = "x"},
          {.path = "repo/skills/../x", .data = "x"},
          {.path = "repo/skills/docx/SKILL.md", .data = "s"}},
         std::nullopt, "", {"SKILL.md"}, 1},
        {"a link inside is refused",
         {{.path = "repo/skills/docx/SKILL.md", .data = "s"},
          {.path = "repo/skills/docx/l", .kind = TarKind::Symlink, .link = "../../x"}},
         ArchiveFault::EntryTypeUnsafe, "repo/skills/docx/l"},
        {"a parent step inside is refused",
         {{.path = "repo/skills/docx/../../../x", .data = "x"}}, ArchiveFault::PathTraversal,
         "repo/skills/docx/../../../x"},
        {"missing folder selects nothing", {{.path = "repo/skills/pdf/SKILL.md", .data = "s"}}, std::nullopt, "", {}, 0},
    };
    for (auto const& c : cases) {
        fs::remove_all(target());
        fs::create_directories(target());
        auto const result = tarvex::extract_tar_gz_selected(tarvex::test::make_tar_gz(c.entries), target(), selection, {});
        if (c.fault) {
            ASSERT_FALSE(result) << c.label;
            EXPECT_EQ(result.error().fault, *c.fault) << c.label;
            // The failure names the entry as the archive spells it, with the top folder and the
            // parent steps still in it.
            EXPECT_EQ(result.error().path, c.fault_path) << c.label;
            continue;
        }
        ASSERT_TRUE(result) << c.label << ": " << result.error().cause;
        EXPECT_EQ(*result, c.selected) << c.label;
        std::vector<std::string> written;
        for (auto const& item : fs::recursive_directory_iterator(target()))
            if (item.is_regular_file())
                written.push_back(fs::relative(item.path(), target()).string());
        // Directory iteration has no fixed order, so the list is sorted to match the expected one.
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, c.written) << c.label;
        EXPECT_TRUE(written_outside().empty()) << c.label;
    }
}

TEST_F(ArchiveExtraction, SelectionCountsOnlyItsRegularFiles) {
    std::vector<TarEntry> entries{{.path = "top/elsewhere", .data = "x"}, {.path = "top/s/d/", .kind = TarKind::Directory}};
    for (int i = 0; i < 3; ++i)
        entries.push_back({.path = "top/s/f" + std::to_string(i), .data = "12"});
    tarvex::ArchiveSelection const selection{1, {"s"}};
    // The three chosen files hold 2 bytes each, which fills both the limit of 3 files and that of
    // 6 bytes. Neither the byte in "top/elsewhere" nor the folder entry counts there. 100 entries
    // is far more than the archive has, so that limit stays out of play.
    tarvex::ArchiveLimits const three{.max_entries = 100, .max_total_bytes = 6, .max_files = 3};
    EXPECT_TRUE(tarvex::extract_tar_gz_selected(tarvex::test::make_tar_gz(entries), target(), selection, {}, three));
    fs::remove_all(target());
    fs::create_directories(target());
    // An empty fourth file adds no bytes, so only the file count can refuse it.
    entries.push_back({.path = "top/s/f3", .data = ""});
    auto const over = tarvex::extract_tar_gz_selected(tarvex::test::make_tar_gz(entries), target(), selection, {}, three);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().fault, ArchiveFault::EntryLimitExceeded);
    EXPECT_FALSE(fs::exists(target() / "f3")) << "the file that passes the limit is not written";
    entries.pop_back();
    entries.push_back({.path = "top/s/d/big", .data = "x"}); // a fourth file, one byte past the total too
    fs::remove_all(target());
    fs::create_directories(target());
    // With room for 10 files, the total decides: 6 + 1 = 7 bytes against 6.
    tarvex::ArchiveLimits const bytes{.max_entries = 100, .max_total_bytes = 6, .max_files = 10};
    auto const too_big = tarvex::extract_tar_gz_selected(tarvex::test::make_tar_gz(entries), target(), selection, {}, bytes);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().fault, ArchiveFault::ExtractedSizeExceeded);
}

} // namespace

namespace {

// Puts each entry under one top folder, which the tests drop again by passing 1 to the reader. The
// list is taken by value because the paths are changed in place.
std::vector<std::byte> archive_under_top(std::vector<TarEntry> entries) {
    for (auto& entry : entries) {
        entry.path = "top-abc/" + entry.path;
    }
    return tarvex::test::make_tar_gz(entries);
}

TEST(ArchiveInMemory, KeysExactPathsBelowTheSkippedFolder) {
    // Paths are cleaned before they become keys, so "a/./b//c" and "a/b/c" are one file. Letter
    // case counts here, folders get no key, and the FIFO is passed over without a fault.
    auto files = tarvex::read_tar_gz_files(archive_under_top({{.path = "a", .kind = TarKind::Directory},
                                                              {.path = "a/README.md", .data = "upper"},
                                                              {.path = "a/readme.md", .data = "lower"},
                                                              {.path = "a/./b//c", .data = "1"},
                                                              {.path = "a/b/c", .data = "2"},
                                                              {.path = "pipe", .kind = TarKind::Fifo}}),
                                           1);
    ASSERT_TRUE(files);
    tarvex::ArchiveFiles const expected = {{"a/README.md", "upper"}, {"a/readme.md", "lower"}, {"a/b/c", "2"}};
    EXPECT_EQ(*files, expected); // the later "a/b/c" replaced the earlier one
}

TEST(ArchiveInMemory, RefusesLinksAndCountsFilesAndBytes) {
    auto linked = tarvex::read_tar_gz_files(
        archive_under_top({{.path = "x", .data = "1"}, {.path = "l", .kind = TarKind::Symlink, .link = "x"}}), 1);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().fault, ArchiveFault::EntryTypeUnsafe);
    // EntryTypeUnsafe covers several kinds of entry; this flag tells the caller that it was a
    // link.
    EXPECT_TRUE(linked.error().link);
    // The stored path is "top-abc/../x". Skipping the first part must not hide the parent step
    // that follows it.
    auto escaped = tarvex::read_tar_gz_files(archive_under_top({{.path = "../x", .data = "1"}}), 1);
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().fault, ArchiveFault::PathTraversal);

    // "a" comes twice, so there are two distinct files but 1 + 2 + 3 = 6 bytes read. Two files are
    // enough for the file limit, yet 5 bytes are not enough for the total, although the content
    // finally kept is just 5 bytes: replaced data still counts.
    auto const three = archive_under_top({{.path = "a", .data = "1"}, {.path = "b", .data = "22"}, {.path = "a", .data = "333"}});
    EXPECT_TRUE(tarvex::read_tar_gz_files(three, 1, {.max_files = 2}));
    EXPECT_EQ(tarvex::read_tar_gz_files(three, 1, {.max_files = 1}).error().fault, ArchiveFault::EntryLimitExceeded);
    EXPECT_TRUE(tarvex::read_tar_gz_files(three, 1, {.max_total_bytes = 6}));
    EXPECT_EQ(tarvex::read_tar_gz_files(three, 1, {.max_total_bytes = 5}).error().fault, ArchiveFault::ExtractedSizeExceeded);
    auto truncated = tarvex::read_tar_gz_files(tarvex::test::make_truncated_tar_gz("top/x", 100), 1);
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().fault, ArchiveFault::UnpackFailed);
}

// An entry passed over is decoded all the same, so its data weighs with the files': a contiguous
// file ("7"), as tarfile writes one, beside a plain one.
TEST(ArchiveInMemory, EntriesPassedOverWeighWithTheFiles) {
    auto const bytes = made_by_python(R"(import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz", format=tarfile.PAX_FORMAT) as tar:
    for name, kind, size in [("top/c.bin", b"7", 64 << 10), ("top/f.txt", tarfile.REGTYPE, 1 << 10)]:
        info = tarfile.TarInfo(name)
        info.type = kind
        info.size = size
        tar.addfile(info, io.BytesIO(b"x" * size))
)");
    // The limit is the exact sum, 65536 + 1024 = 66560 bytes, and passes. The contiguous file
    // takes its share although the result holds only f.txt.
    auto const roomy = tarvex::read_tar_gz_files(bytes, 1, {.max_total_bytes = (64 << 10) + (1 << 10)});
    ASSERT_TRUE(roomy) << roomy.error().cause;
    EXPECT_EQ(*roomy, (tarvex::ArchiveFiles{{"f.txt", std::string(1 << 10, 'x')}}));
    // 32 KiB would be ample for the 1 KiB file, so the refusal comes from the entry that is passed
    // over, and the failure names it.
    auto const tight = tarvex::read_tar_gz_files(bytes, 1, {.max_total_bytes = 32 << 10});
    ASSERT_FALSE(tight);
    EXPECT_EQ(tight.error().fault, ArchiveFault::ExtractedSizeExceeded);
    EXPECT_EQ(tight.error().path, "top/c.bin");
}

} // namespace

namespace {

// Reuses the folder set-up and helpers of the other extraction tests, but reads from a file and
// allows symbolic links that stay in their own folder.
class ArchiveLinkRules : public ArchiveExtraction {
protected:
    // Unpacks from a file under confined links, as the Python packs are unpacked.
    std::optional<ArchiveFault> extract_linked(std::vector<std::byte> const& bytes) {
        auto const file = root_ / "archive.tar.gz";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        tarvex::ArchiveRules const rules{tarvex::LeadingDot::Refuse, tarvex::ArchiveLinks::ConfinedSymlinks};
        auto result = tarvex::extract_tar_gz_file(file, target(), rules);
        // The archive stands in root_ beside "outer", so written_outside would report it if it
        // were still there when the test looks.
        fs::remove(file);
        if (result) {
            return std::nullopt;
        }
        return result.error().fault;
    }
};

TEST_F(ArchiveLinkRules, LinksStayInTheirFolderAndNothingIsWrittenThroughThem) {
    auto link = [](std::string path, std::string to) {
        return TarEntry{.path = std::move(path), .kind = TarKind::Symlink, .link = std::move(to)};
    };
    auto file = [](std::string path) { return TarEntry{.path = std::move(path), .data = "x"}; };
    auto directory = [](std::string path) { return TarEntry{.path = std::move(path), .kind = TarKind::Directory}; };
    struct Case {
        char const* name;
        std::vector<TarEntry> entries;
        std::optional<ArchiveFault> fault;
        // Rows that succeed name one link here. Its stored text is compared, not what it resolves
        // to, so a rewritten target would fail.
        std::string link_path = {}; // on success: a link that must read back as `link_target`
        std::string link_target = {};
    };
    // Targets are judged by their text: a parent step is refused even if it comes back, as in
    // "../bin/x", and so are a leading "./" and a trailing separator. A target need not exist yet.
    // No later entry may pass through a link, and the letter case of the link's name does not
    // matter there: "L/x" is caught by the link "l".
    std::vector<Case> const cases = {
        {"beside it", {file("bin/python3"), link("bin/python", "python3")}, std::nullopt, "bin/python", "python3"},
        {"below it", {link("lib", "real/lib"), file("real/lib/x")}, std::nullopt, "lib", "real/lib"},
        {"to a link beside it", {link("a", "b"), link("b", "c"), file("c")}, std::nullopt, "a", "b"},
        {"before its target exists", {link("l", "later"), file("later")}, std::nullopt, "l", "later"},
        {"absolute", {link("l", "/etc")}, ArchiveFault::LinkUnsafe},
        {"parent", {link("bin/l", "../x")}, ArchiveFault::LinkUnsafe},
        {"parent that comes back", {link("bin/l", "../bin/x")}, ArchiveFault::LinkUnsafe},
        {"parent inside the target", {link("l", "a/../b")}, ArchiveFault::LinkUnsafe},
        {"parent with backslashes", {link("l", "a\\..\\..\\x")}, ArchiveFault::LinkUnsafe},
        {"leading dot", {link("l", "./x")}, ArchiveFault::LinkUnsafe},
        {"trailing separator", {link("l", "x/")}, ArchiveFault::LinkUnsafe},
        {"drive", {link("l", "C:x")}, ArchiveFault::LinkUnsafe},
        {"empty target", {link("l", "")}, ArchiveFault::LinkTargetMissing},
        {"a file through it", {directory("real"), link("l", "real"), file("l/x")}, ArchiveFault::ThroughLink},
        {"a file through it in other letter case", {directory("real"), link("l", "real"), file("L/x")},
         ArchiveFault::ThroughLink},
        {"a folder through it", {directory("real"), link("l", "real"), directory("l/sub")}, ArchiveFault::ThroughLink},
        {"a link through it", {directory("real"), link("l", "real"), link("l/m", "x")}, ArchiveFault::ThroughLink},
        {"escaping through a chain", {link("a", "b/c"), link("b", "..")}, ArchiveFault::LinkUnsafe},
        {"a path through a chain", {directory("d"), link("d/up", "x"), link("u", "d"), link("u/up/x", "y")},
         ArchiveFault::ThroughLink},
        {"a file over it", {link("l", "x"), file("l")}, ArchiveFault::DuplicatePath},
        {"it over a file", {file("l"), link("l", "x")}, ArchiveFault::DuplicatePath},
        {"the folder itself", {link(".", "x")}, ArchiveFault::PathTraversal},
        {"a climbing path", {link("a/../../l", "x")}, ArchiveFault::PathTraversal},
        {"a hard link", {file("x"), TarEntry{.path = "h", .kind = TarKind::Hardlink, .link = "x"}},
         ArchiveFault::EntryTypeUnsafe},
    };
    for (auto const& c : cases) {
        empty_target();
        EXPECT_EQ(extract_linked(tarvex::test::make_tar_gz(c.entries)), c.fault) << c.name;
        EXPECT_TRUE(written_outside().empty()) << c.name;
        if (!c.fault && !c.link_path.empty()) {
            // With an error code, a link that is not there reads as an empty path and the row
            // fails with its name; the other overload would throw and end the loop.
            std::error_code error;
            EXPECT_EQ(fs::read_symlink(target() / c.link_path, error), c.link_target) << c.name;
        }
    }
    EXPECT_FALSE(fs::exists(target() / "real" / "x"));
}

// A PAX link target keeps its stored Unicode form, as a PAX name does: a link to the decomposed
// "é" names that file, not its composed twin.
TEST_F(ArchiveLinkRules, PaxLinkTargetsKeepTheirUnicodeForm) {
    // Both spellings exist as files with different content. A link whose target changed form would
    // still resolve, to the wrong twin, so the content read through each link is checked as well
    // as its text.
    auto const bytes = made_by_python(R"(import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz", format=tarfile.PAX_FORMAT) as tar:
    for kind, name, value in [(tarfile.REGTYPE, "e\u0301.py", "decomposed"), (tarfile.REGTYPE, "\u00e9.py", "composed"),
                              (tarfile.SYMTYPE, "to-decomposed", "e\u0301.py"), (tarfile.SYMTYPE, "to-composed", "\u00e9.py")]:
        info = tarfile.TarInfo(name)
        info.type = kind
        data = value.encode() if kind == tarfile.REGTYPE else b""
        info.size = len(data)
        info.linkname = value if kind == tarfile.SYMTYPE else ""
        tar.addfile(info, io.BytesIO(data))
)");
    ASSERT_EQ(extract_linked(bytes), std::nullopt);
    EXPECT_EQ(fs::read_symlink(target() / "to-decomposed").string(), "e\u0301.py");
    EXPECT_EQ(fs::read_symlink(target() / "to-composed").string(), "\u00e9.py");
    EXPECT_EQ(read_file(target() / "to-decomposed"), "decomposed");
    EXPECT_EQ(read_file(target() / "to-composed"), "composed");
}

// Python's tarfile writes every record kind; entries and their headers fall across the reader's
// blocks at every offset, so each entry's own header must be found wherever it lies.
TEST(ArchiveTypeFlags, ReadFromEachEntrysOwnHeaderWhereverItFalls) {
    // Folder names of 1 to 250 letters make some paths longer than 100 bytes, for which tarfile
    // writes an extra PAX header, and the sizes vary up to 69999. Entry 1, for example, is
    // "top/dd/f1" with 7919 times "B". Both vary where the next header falls in the stream.
    auto const bytes = made_by_python(R"(import io, sys, tarfile
raw = io.BytesIO()
with tarfile.open(fileobj=raw, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
    for i in range(600):
        info = tarfile.TarInfo("top/" + "d" * (1 + i % 250) + "/f%d" % i)
        data = bytes([65 + i % 26]) * ((i * 7919) % 70000)
        info.size = len(data)
        if i % 97 == 0:
            info.type = b"7"
        tar.addfile(info, io.BytesIO(data))
open(sys.argv[1], "wb").write(raw.getvalue())
)");
    auto files = tarvex::read_tar_gz_files(bytes, 1, {.max_total_bytes = std::uint64_t{1} << 30});
    ASSERT_TRUE(files) << files.error().cause;
    // The multiples of 97 below 600 are 0, 97, 194, 291, 388, 485 and 582, which makes 7.
    EXPECT_EQ(files->size(), 600U - 7U) << "the contiguous files (every 97th) are passed over";
    for (int i = 0; i < 600; ++i) {
        // Rebuilds the key by the script's own formula, without "top/", which the reader skipped.
        // A header read at the wrong place would show as a lost entry, an extra one or wrong
        // content.
        auto const found = files->find(std::string(1 + i % 250, 'd') + "/f" + std::to_string(i));
        ASSERT_EQ(found != files->end(), i % 97 != 0) << i;
        if (found != files->end()) {
            EXPECT_EQ(found->second, std::string((i * 7919) % 70000, static_cast<char>(65 + i % 26))) << i;
        }
    }
}

} // namespace

namespace {

// Lists regular files only, relative to the folder and sorted, so that the result can be compared
// with a list written by hand.
std::vector<std::string> files_below(fs::path const& folder) {
    std::vector<std::string> found;
    for (auto const& item : fs::recursive_directory_iterator(folder))
        if (item.is_regular_file())
            found.push_back(fs::relative(item.path(), folder).string());
    std::sort(found.begin(), found.end());
    return found;
}

// The kinds by type flag, in archives made by Python's tarfile and GNU tar: refused by default,
// passed over where the rules ignore them; names read as UTF-8 in the C locale the tests run in.
TEST_F(ArchiveExtraction, JudgesTypeFlagsAndReadsNamesAsUtf8) {
    using tarvex::EntryAction;
    // Folders and the kinds without a rule of their own are passed over here. Links and the checks
    // on names and on the gzip stream keep their defaults.
    tarvex::ArchiveRules const ignoring{.table = {.directories = EntryAction::Ignore, .other = EntryAction::Ignore}};
    struct Case {
        // Must be the name of a row in odd_archive_rows, since the lookup below uses the row it
        // finds.
        char const* row;
        std::optional<ArchiveFault> by_default;
        std::optional<ArchiveFault> ignoring_others;
    };
    // Ignoring a kind of entry excuses only its kind. A name that is not UTF-8 or a stream that is
    // not whole gzip fails in both columns.
    std::vector<Case> const cases = {
        {"contiguous", ArchiveFault::EntryTypeUnsafe, std::nullopt},
        {"dump-directory", ArchiveFault::EntryTypeUnsafe, std::nullopt},
        {"old-gnu-names", ArchiveFault::EntryTypeUnsafe, std::nullopt},
        {"unknown-flag", ArchiveFault::EntryTypeUnsafe, std::nullopt},
        {"global-header", ArchiveFault::EntryTypeUnsafe, std::nullopt},
        {"global-header-at-end", ArchiveFault::EntryTypeUnsafe, std::nullopt},
        {"top-global-header", std::nullopt, std::nullopt}, // named "././@PaxHeader": outside the selection
        {"gnu-tar-sparse", ArchiveFault::EntryTypeUnsafe, std::nullopt},
        {"fifo", ArchiveFault::EntryTypeUnsafe, std::nullopt},
        {"pax-utf8-name", std::nullopt, std::nullopt},
        {"gnu-utf8-name", std::nullopt, std::nullopt},
        {"gnu-tar-pax-name", std::nullopt, std::nullopt},
        {"gnu-tar-long-name", std::nullopt, std::nullopt},
        {"gnu-raw-name", ArchiveFault::PathInvalid, ArchiveFault::PathInvalid},
        {"pax-raw-name", ArchiveFault::PathInvalid, ArchiveFault::PathInvalid},
        {"pax-unicode-forms", std::nullopt, std::nullopt},
        {"gnu-tar-volume", ArchiveFault::EntryTypeUnsafe, std::nullopt},
        {"plain-tar", ArchiveFault::Unreadable, ArchiveFault::Unreadable},
        {"gzip-trailing-garbage", ArchiveFault::Unreadable, ArchiveFault::Unreadable},
    };
    tarvex::ArchiveSelection const top{1, {}};
    for (auto const& c : cases) {
        auto const& row = *std::find_if(tarvex::test::odd_archive_rows().begin(), tarvex::test::odd_archive_rows().end(),
                                        [&](auto const& r) { return r.name == c.row; });
        // A plain file "top/base" goes into each archive beside the odd entry. It must be unpacked
        // in each successful case, so passing over an entry may not lose the files around it.
        auto const bytes = tarvex::test::make_odd_archive(c.row, "top/", {{"top/base", "b"}});
        // A null pointer stands for the default rules. The cast gives both list elements the same
        // type, without which the loop's list could not be deduced.
        for (auto const* rules : {static_cast<tarvex::ArchiveRules const*>(nullptr), &ignoring}) {
            empty_target();
            auto const result = tarvex::extract_tar_gz_selected(bytes, target(), top, rules ? *rules : tarvex::ArchiveRules{});
            auto const expected = rules ? c.ignoring_others : c.by_default;
            std::string const label = std::string(c.row) + (rules ? ", others ignored" : ", by default");
            ASSERT_EQ(result ? std::nullopt : std::optional{result.error().fault}, expected) << label;
            if (result) {
                std::vector<std::string> wanted{"base"};
                for (auto const& [path, data] : row.files) {
                    wanted.push_back(path);
                    EXPECT_EQ(read_file(target() / path), data) << label;
                }
                std::sort(wanted.begin(), wanted.end());
                // The whole list is compared, so an ignored entry that still left a file behind
                // would fail.
                EXPECT_EQ(files_below(target()), wanted) << label;
            }
        }
    }
}

TEST_F(ArchiveExtraction, RepeatedPathsAsTheRulesSay) {
    using tarvex::RepeatedPaths;
    struct Case {
        char const* name;
        std::vector<TarEntry> entries;
        RepeatedPaths repeats;
        std::optional<ArchiveFault> fault;
        // Checked on refused rows too: "twice, exact" fails at the second entry and must still
        // hold "first".
        std::vector<std::pair<std::string, std::string>> written = {};
    };
    // The accepted letter-case rows expect README.md and readme.md side by side, which takes a
    // file system that tells the two apart.
    std::vector<TarEntry> const two_cases{{.path = "README.md", .data = "upper"}, {.path = "readme.md", .data = "lower"}};
    // The backslash is a separator, so both entries name a/x.
    std::vector<TarEntry> const twice{{.path = "a/x", .data = "first"}, {.path = "a\\x", .data = "second"}};
    std::vector<TarEntry> const directory_then_file{{.path = "d", .kind = TarKind::Directory}, {.path = "d/", .data = ""}};
    std::vector<Case> const cases = {
        {"letter case, exact", two_cases, RepeatedPaths::Refuse, std::nullopt, {{"README.md", "upper"}, {"readme.md", "lower"}}},
        {"letter case, replacing", two_cases, RepeatedPaths::Replace, std::nullopt, {{"README.md", "upper"}, {"readme.md", "lower"}}},
        {"letter case, ignoring case", two_cases, RepeatedPaths::RefuseIgnoringCase, ArchiveFault::DuplicatePath},
        {"twice, exact", twice, RepeatedPaths::Refuse, ArchiveFault::DuplicatePath, {{"a/x", "first"}}},
        {"twice, replacing", twice, RepeatedPaths::Replace, std::nullopt, {{"a/x", "second"}}},
        // A file named with a trailing "/" is a folder: the folder is named twice.
        {"a folder twice, replacing", directory_then_file, RepeatedPaths::Replace, std::nullopt},
        {"a folder twice, exact", directory_then_file, RepeatedPaths::Refuse, ArchiveFault::DuplicatePath},
    };
    for (auto const& c : cases) {
        empty_target();
        tarvex::ArchiveRules const rules{.repeats = c.repeats};
        auto const result = tarvex::extract_tar_gz_selected(tarvex::test::make_tar_gz(c.entries), target(), {}, rules);
        EXPECT_EQ(result ? std::nullopt : std::optional{result.error().fault}, c.fault) << c.name;
        for (auto const& [path, data] : c.written)
            EXPECT_EQ(read_file(target() / path), data) << c.name;
    }
}

// What stands under the target: a file's content, "/" for a folder, "-> " and its target for a link.
std::map<std::string, std::string> tree_below(fs::path const& folder) {
    std::map<std::string, std::string> found;
    for (auto const& item : fs::recursive_directory_iterator(folder)) {
        // Worked out from the text of the paths alone. fs::relative resolves links first and would
        // list a link under the name of its target.
        auto const relative = item.path().lexically_relative(folder).generic_string();
        // Links are tested first because is_directory follows them: a link to a folder would
        // otherwise be recorded as "/".
        if (item.is_symlink())
            found[relative] = "-> " + fs::read_symlink(item.path()).string();
        else if (item.is_directory())
            found[relative] = "/";
        else
            found[relative] = read_file(item.path());
    }
    return found;
}

// Under replacing rules the later entry of a path takes its place whatever either one is, as
// tarfile writes them; what stood there goes, its content with it, and nothing is written
// through a link that an entry laid.
TEST_F(ArchiveExtraction, LaterEntryOfAPathWinsWhateverItsKind) {
    // Takes the entries as JSON in sys.argv[2] and writes them in order: "f" is a file with its
    // content, "d" a folder, "l" a link with its target.
    char const* const script = R"(import io, json, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz", format=tarfile.PAX_FORMAT) as tar:
    for kind, name, value in json.loads(sys.argv[2]):
        info = tarfile.TarInfo(name)
        info.mtime = 1700000000
        data = value.encode() if kind == "f" else b""
        info.type = {"f": tarfile.REGTYPE, "d": tarfile.DIRTYPE, "l": tarfile.SYMTYPE}[kind]
        info.mode = 0o755 if kind == "d" else 0o644
        info.size = len(data)
        info.linkname = value if kind == "l" else ""
        tar.addfile(info, io.BytesIO(data))
)";
    struct Case {
        char const* name;
        char const* entries; // [kind, name, content or link target], in archive order
        std::optional<ArchiveFault> fault;
        std::map<std::string, std::string> tree = {};
    };
    // Replacing must also forget. In "a link gone with its folder", file "d" takes away the folder
    // and the link d/l in it, so the later d/l/y makes a real folder; a remembered link would give
    // ThroughLink. In "a file over a link" b must stay "1", as writing through the link would make
    // it "2". A repeated folder is the exception: it keeps what lies in it.
    std::vector<Case> const cases = {
        {"a file over a file", R"([["f","a","1"],["f","a","2"]])", std::nullopt, {{"a", "2"}}},
        {"a folder repeated keeps what lies in it", R"([["d","d",""],["f","d/x","1"],["d","d/",""]])", std::nullopt,
         {{"d", "/"}, {"d/x", "1"}}},
        {"a file over an empty folder", R"([["d","d",""],["f","d","1"]])", std::nullopt, {{"d", "1"}}},
        {"a file over a folder and its content", R"([["d","d",""],["f","d/x","1"],["f","d/e/y","2"],["f","d","3"]])",
         std::nullopt, {{"d", "3"}}},
        {"a folder over a file", R"([["f","a","1"],["d","a",""]])", std::nullopt, {{"a", "/"}}},
        {"a folder over a file, then a file in it", R"([["f","a","1"],["d","a",""],["f","a/x","2"]])", std::nullopt,
         {{"a", "/"}, {"a/x", "2"}}},
        {"a link over a file", R"([["f","b","1"],["f","a","2"],["l","a","b"]])", std::nullopt, {{"a", "-> b"}, {"b", "1"}}},
        {"a link over a folder and its content", R"([["d","d",""],["f","d/x","1"],["l","d","y"]])", std::nullopt,
         {{"d", "-> y"}}},
        {"a link over a link", R"([["l","a","b"],["l","a","c"]])", std::nullopt, {{"a", "-> c"}}},
        {"a file over a link, not through it", R"([["f","b","1"],["l","a","b"],["f","a","2"]])", std::nullopt,
         {{"a", "2"}, {"b", "1"}}},
        {"a folder over a link, not through it",
         R"([["d","real",""],["l","d","real"],["d","d",""],["f","d/x","1"]])", std::nullopt,
         {{"real", "/"}, {"d", "/"}, {"d/x", "1"}}},
        {"a link gone with its folder", R"([["d","d",""],["l","d/l","x"],["f","d","1"],["d","d",""],["f","d/l/y","2"]])",
         std::nullopt, {{"d", "/"}, {"d/l", "/"}, {"d/l/y", "2"}}},
        {"a file through a link laid over a folder", R"([["d","real",""],["d","d",""],["l","d","real"],["f","d/x","1"]])",
         ArchiveFault::ThroughLink},
        {"a folder through a link laid over a file", R"([["d","real",""],["f","d","1"],["l","d","real"],["d","d/e",""]])",
         ArchiveFault::ThroughLink},
    };
    tarvex::ArchiveRules const rules{.leading_dot = tarvex::LeadingDot::Refuse,
                                     .links = tarvex::ArchiveLinks::ConfinedSymlinks,
                                     .repeats = tarvex::RepeatedPaths::Replace};
    // Kept beside root_, not in it, so that written_outside finds only what the reader wrote.
    fs::path const archive = root_.string() + ".tar.gz";
    tarvex::ScopeGuard remove_archive{[&] { fs::remove(archive); }};
    for (auto const& c : cases) {
        empty_target();
        auto const bytes = made_by_python(script, {c.entries});
        std::ofstream(archive, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        auto const extracted = tarvex::extract_tar_gz_file(archive, target(), rules);
        EXPECT_EQ(extracted ? std::nullopt : std::optional{extracted.error().fault}, c.fault) << c.name;
        if (!c.fault) {
            EXPECT_EQ(tree_below(target()), c.tree) << c.name;
        }
        // "real" is the folder that links in the table point to. An "x" or "e" in it would mean
        // that an entry was written through a link, even in rows that end with a fault.
        EXPECT_FALSE(fs::exists(target() / "real" / "x")) << c.name;
        EXPECT_FALSE(fs::exists(target() / "real" / "e")) << c.name;
        EXPECT_TRUE(written_outside().empty()) << c.name;
    }
    // A repeated folder is still refused where repeats are.
    empty_target();
    auto const twice = made_by_python(script, {R"([["d","d",""],["d","d",""]])"});
    // Empty braces give the whole archive and the default rules, under which a second "d" is a
    // duplicate although both entries are folders.
    auto const refused = tarvex::extract_tar_gz_selected(twice, target(), {}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fault, ArchiveFault::DuplicatePath);
}

TEST_F(ArchiveExtraction, IgnoredDirectoriesMakeNoFolderAndCountForNothing) {
    // Only folder entries are ignored. Folders that a file needs as parents are still created, as
    // a and a/b are below.
    tarvex::ArchiveRules const rules{.table = {.directories = tarvex::EntryAction::Ignore}};
    std::vector<TarEntry> entries{{.path = "top/s/", .kind = TarKind::Directory}};
    for (int i = 0; i < 50; ++i)
        entries.push_back({.path = "top/s/empty" + std::to_string(i) + "/", .kind = TarKind::Directory});
    entries.push_back({.path = "top/s/a/b/file", .data = "x"});
    auto const selected = tarvex::extract_tar_gz_selected(tarvex::test::make_tar_gz(entries), target(),
                                                          {1, {"s"}}, rules, {.max_entries = 1, .max_files = 1});
    ASSERT_TRUE(selected) << selected.error().cause;
    // One entry for "top/s/", 50 empty folders and one file make 52. The limits of one entry and
    // one file still hold, because ignored folders use up neither.
    EXPECT_EQ(*selected, 52U) << "ignored entries are still selected";
    std::vector<std::string> folders;
    for (auto const& item : fs::recursive_directory_iterator(target()))
        if (item.is_directory())
            folders.push_back(fs::relative(item.path(), target()).string());
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{"a", "a/b"}));
}

} // namespace

namespace {

// One file whose path runs `depth` folders deep below "top/s/".
std::vector<std::byte> deep_path_archive(std::size_t depth) {
    // Each level adds the two bytes "a/", so 490000 levels give a path of 6 + 980000 + 1 = 980007
    // bytes.
    std::string path = "top/s/";
    path.reserve(path.size() + 2 * depth + 1);
    for (std::size_t i = 0; i < depth; ++i)
        path += "a/";
    path += "f";
    return tarvex::test::make_tar_gz({{.path = path, .data = "x"}});
}

// Each folder of a path is checked for a link the archive laid; the check costs a folder, not the
// whole path up to it, so a path of many folders costs its length.
TEST_F(ArchiveExtraction, APathOfManyFoldersCostsItsLength) {
    tarvex::ArchiveSelection const selection{1, {"s"}};
    tarvex::ArchiveRules const rules{.links = tarvex::ArchiveLinks::ConfinedSymlinks};
    // At 6000 folders the path below the target is already 12001 bytes, past Linux's limit of 4096
    // for one path. The expected result is therefore ParentCreateFailed, and what is measured is
    // the way to that refusal.
    auto const run = [&](std::vector<std::byte> const& bytes) {
        empty_target();
        // The folders nest deeper than a path may be long: the file cannot be written.
        auto const result = tarvex::extract_tar_gz_selected(bytes, target(), selection, rules);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().fault, ArchiveFault::ParentCreateFailed);
    };
    EXPECT_LT(tarvex::test::cost_ratio(6'000, deep_path_archive, run), tarvex::test::linear_ratio_bound);

    // The path that took minutes, through every reader.
    auto const named = deep_path_archive(490'000);
    // Stands in root_ outside the target, so emptying the target between readers leaves it in
    // place for the one that reads from a file.
    auto const file = root_ / "deep.tar.gz";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<char const*>(named.data()),
                                                static_cast<std::streamsize>(named.size()));
    struct Reader {
        char const* label;
        std::function<bool()> read; // whether the archive was refused
    };
    std::vector<Reader> const readers = {
        {"in memory", [&] { return !tarvex::extract_tar_gz(named, target()); }},
        {"from a file", [&] { return !tarvex::extract_tar_gz_file(file, target(), rules); }},
        {"one folder", [&] { return !tarvex::extract_tar_gz_selected(named, target(), selection, rules); }},
        {"into memory", [&] { return !tarvex::read_tar_gz_files(named, 1); }},
    };
    for (auto const& reader : readers) {
        empty_target();
        bool refused = false;
        auto const took = tarvex::test::seconds_of([&] { refused = reader.read(); });
        EXPECT_LT(took, tarvex::test::time_net_seconds(5.0)) << reader.label;
        // The in-memory reader creates no folders, so the length of the path does not stop it and
        // it must succeed. The three that write to disk must refuse.
        EXPECT_EQ(refused, std::string_view(reader.label) != "into memory") << reader.label;
    }
}

// What an archive decodes counts against its bounds whether its entries are taken or passed
// over: gigabytes of zeros hidden where no reader takes them are refused before they are decoded.
TEST_F(ArchiveExtraction, EntriesNobodyTakesAreCountedBeforeTheyAreDecoded) {
    // Four times the 1 GiB that "bounded" allows. The rows that do not pass "bounded" rely on the
    // readers' default limits.
    constexpr std::uint64_t hidden = std::uint64_t{4} << 30;
    std::vector<TarEntry> const skill{{.path = "top/s/SKILL.md", .data = "s"}};
    tarvex::ArchiveLimits const bounded{.max_decoded_bytes = std::uint64_t{1} << 30};
    auto const file = root_ / "hiding.tar.gz";
    struct Case {
        char const* label;
        // Also the path the failure must name, which shows that the hidden entry was stopped and
        // not a later one.
        std::string hidden_path;
        char type;
        std::function<std::optional<tarvex::ArchiveFailure>(std::vector<std::byte> const&)> read;
    };
    // The readers return results with different value types. This reduces each to its failure, or
    // to nullopt on success, so that one table can hold them.
    auto const failure_of = [](auto const& result) -> std::optional<tarvex::ArchiveFailure> {
        if (result)
            return std::nullopt;
        return result.error();
    };
    // Each row hides the zeros where its reader takes nothing: an entry that names the target
    // itself, a kind the rules ignore, a folder outside the selection, or a path used up by the
    // skipped top folder. Type '0' is a regular file and '7' a contiguous one.
    std::vector<Case> const cases = {
        {"in memory, a file that names the target itself", ".", '0',
         [&](auto const& bytes) { return failure_of(tarvex::extract_tar_gz(bytes, target())); }},
        {"from a file, the same", ".", '0',
         [&](auto const& bytes) {
             std::ofstream(file, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                                         static_cast<std::streamsize>(bytes.size()));
             return failure_of(tarvex::extract_tar_gz_file(file, target(), {}));
         }},
        {"from a file, an ignored kind", "top/s/c.bin", '7',
         [&](auto const& bytes) {
             std::ofstream(file, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                                         static_cast<std::streamsize>(bytes.size()));
             // A contiguous file ("7") is a kind these rules pass over.
             return failure_of(tarvex::extract_tar_gz_file(
                 file, target(), {.table = {.other = tarvex::EntryAction::Ignore}}));
         }},
        {"one folder, the entry outside it", "top/elsewhere/zeros.bin", '0',
         [&](auto const& bytes) {
             return failure_of(tarvex::extract_tar_gz_selected(bytes, target(), {1, {"s"}}, {}, bounded));
         }},
        {"into memory, a path with nothing after the top folder", "top", '0',
         [&](auto const& bytes) { return failure_of(tarvex::read_tar_gz_files(bytes, 1, bounded)); }},
    };
    for (auto const& c : cases) {
        empty_target();
        auto const bytes = tarvex::test::make_tar_gz_hiding_zeros(c.hidden_path, hidden, skill, c.type);
        std::optional<tarvex::ArchiveFailure> failure;
        auto const took = tarvex::test::seconds_of([&] { failure = c.read(bytes); });
        EXPECT_TRUE(failure) << c.label;
        // Without a failure there is nothing to read below, so the loop goes on to the next
        // reader.
        if (!failure)
            continue;
        EXPECT_EQ(failure->fault, ArchiveFault::ExtractedSizeExceeded) << c.label << ": " << failure->cause;
        EXPECT_EQ(failure->path, c.hidden_path) << c.label;
        EXPECT_LT(took, tarvex::test::time_net_seconds(3.0)) << c.label;
    }

    // Headers weigh too: many small entries outside the folder pass the bound on the way.
    std::vector<TarEntry> many;
    // A tar entry takes a 512-byte header and its data rounded up to 512, so one byte costs at
    // least 1024. The 5000 files thus decode to about 5 MB, past the 1 MiB bound but within the 16
    // MiB one below, though their contents come to 5000 bytes.
    for (int i = 0; i < 5'000; ++i)
        many.push_back({.path = "top/elsewhere/f" + std::to_string(i), .data = "x"});
    many.push_back(skill.front());
    empty_target();
    auto const flooded = tarvex::extract_tar_gz_selected(tarvex::test::make_tar_gz(many), target(), {1, {"s"}}, {},
                                                         {.max_decoded_bytes = 1 << 20});
    EXPECT_FALSE(flooded);
    if (!flooded) {
        EXPECT_EQ(flooded.error().fault, ArchiveFault::ExtractedSizeExceeded);
    }
    empty_target();
    EXPECT_TRUE(tarvex::extract_tar_gz_selected(tarvex::test::make_tar_gz(many), target(), {1, {"s"}}, {},
                                                {.max_decoded_bytes = 16 << 20}));

    // A zip entry whose deflate stream runs on past the size its directory records: what runs on
    // is never written.
    auto const zip = root_ / "long.zip";
    tarvex::test::make_zip(zip, {{.path = "long.bin", .data = std::string(1 << 20, '\0')}});
    std::string bytes = read_file(zip);
    // The step sets the position to npos, so the body runs at most once and changes the first
    // local header only. The uncompressed size stands 22 bytes into it, and the bytes 0, 4, 0, 0
    // are 1024 in little-endian order.
    for (auto at = bytes.find("PK\3\4"); at != std::string::npos; at = std::string::npos)
        std::memcpy(bytes.data() + at + 22, "\0\4\0\0", 4); // 1024 bytes, in the local header
    auto const central = bytes.find("PK\1\2");
    ASSERT_NE(central, std::string::npos);
    // In the directory entry the same size stands at offset 24. Both records must agree on 1024,
    // so that the mismatch lies between them and the 1 MiB the stream really holds.
    std::memcpy(bytes.data() + central + 24, "\0\4\0\0", 4); // and in the directory
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
    empty_target();
    auto const long_entry = tarvex::extract_zip_file(zip, target(), {});
    EXPECT_FALSE(long_entry);
    if (!long_entry) {
        EXPECT_EQ(long_entry.error().fault, ArchiveFault::EntrySizeMismatch) << long_entry.error().cause;
    }
    std::error_code ec;
    // For a file that does not exist, this overload returns the largest value of its type, which
    // would fail. The check thus expects a file to be there, cut off at the recorded size.
    EXPECT_LE(fs::file_size(target() / "long.bin", ec), 1024U);
}

} // namespace

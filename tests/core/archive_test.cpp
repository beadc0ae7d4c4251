#include "core/archive.hpp"
#include "support/tar_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tarvex::ArchiveFault;
using tarvex::test::TarEntry;
using tarvex::test::TarKind;

namespace {

class ArchiveExtraction : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("tarvex-archive-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(target());
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path target() const { return root_ / "outer" / "target"; }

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
        for (auto const& item : fs::recursive_directory_iterator(root_)) {
            auto const& path = item.path();
            if (path != root_ / "outer" && path.native().rfind(target().native(), 0) != 0) {
                found.push_back(path);
            }
        }
        return found;
    }

    fs::path root_;
};

std::string read_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PortableRelativePath, SplitsAndRefusesAsWindowsWould) {
    using tarvex::LeadingDot;
    struct Case {
        std::string_view text;
        LeadingDot dot;
        std::optional<std::vector<std::string>> expected;
    };
    using V = std::vector<std::string>;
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
    EXPECT_FALSE(tarvex::is_safe_relative_path(""));
    EXPECT_FALSE(tarvex::is_safe_relative_path("/"));
    EXPECT_TRUE(tarvex::is_safe_relative_path("node"));
}

TEST_F(ArchiveExtraction, UnpacksFilesDirectoriesModesAndTimes) {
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
    EXPECT_EQ(info.st_mtim.tv_sec, 1700000000);
    ASSERT_EQ(::stat((target() / "sticky").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755U);
    EXPECT_TRUE(written_outside().empty());
}

TEST_F(ArchiveExtraction, RefusesHostileEntriesWithoutWritingOutside) {
    struct Case {
        char const* name;
        std::vector<TarEntry> entries;
        ArchiveFault fault;
    };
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
        EXPECT_TRUE(written_outside().empty()) << c.name;
    }
    EXPECT_FALSE(fs::exists("/tmp/tarvex-absolute-escape"));
}

TEST_F(ArchiveExtraction, DuplicateFileKeepsTheFirstContent) {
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
    std::uint64_t const limit = std::uint64_t{1} << 31;
    EXPECT_EQ(extract(tarvex::test::make_truncated_tar_gz("big", limit + 1)), ArchiveFault::ExtractedSizeExceeded);
    EXPECT_FALSE(fs::exists(target() / "big"));
    // Exactly at the limit the size passes; the missing data then fails the unpacking.
    EXPECT_EQ(extract(tarvex::test::make_truncated_tar_gz("big", limit)), ArchiveFault::UnpackFailed);
}

TEST_F(ArchiveExtraction, RunningTotalAddsUpAcrossFiles) {
    auto const bytes = tarvex::test::make_tar_gz({{.path = "a", .data = "12345"}, {.path = "b", .data = "678"}});
    EXPECT_TRUE(tarvex::extract_tar_gz(bytes, target(), {.max_entries = 10, .max_total_bytes = 8}));
    fs::remove_all(target());
    fs::create_directories(target());
    auto const over = tarvex::extract_tar_gz(bytes, target(), {.max_entries = 10, .max_total_bytes = 7});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().fault, ArchiveFault::ExtractedSizeExceeded);
}

TEST_F(ArchiveExtraction, BytesThatAreNotGzipAreAnInvalidEntry) {
    std::string const text = "plainly not an archive";
    std::vector<std::byte> bytes(text.size());
    std::memcpy(bytes.data(), text.data(), text.size());
    auto const result = tarvex::extract_tar_gz(bytes, target());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().fault, ArchiveFault::EntryInvalid);
    EXPECT_FALSE(result.error().cause.empty());
}

TEST_F(ArchiveExtraction, EmptyGzipStreamExtractsNothing) {
    EXPECT_EQ(extract(tarvex::test::make_tar_gz({})), std::nullopt);
    EXPECT_TRUE(fs::is_empty(target()));
}

} // namespace

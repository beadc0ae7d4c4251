// Hot content's records on disk: safe segments, the pointer's reading and writing, the installed
// probe and the manifest reader.

#include <gtest/gtest.h>

#include "hot_content/records.hpp"
#include "hot_content/fixture.hpp"
#include "support/temp_database.hpp"

namespace tarvex::hot_content {
namespace {

namespace fs = std::filesystem;
using tarvex::testing::TempDirectory;
using testing::read_bytes;
using testing::write_bytes;

// The two predicates answer different questions, and neither implies the other. A segment is
// nonempty and made of ASCII letters, digits, dot, underscore and hyphen, so "." and ".." pass. A
// folder name may contain spaces, non-ASCII letters and inner slashes, but must be relative,
// without a colon and without "." or ".." as a component.
TEST(HotContentRecords, SafeSegmentsAndPlainFolderNames)
{
    struct Case {
        std::string text;
        bool segment;
        bool folder;
    };
    Case const cases[] = {
        {"notes-1.2.3", true, true},
        {"A_b.9-z", true, true},
        {".", true, false},
        {"..", true, false},
        {"", false, false},
        {"a b", false, true},
        {"a:b", false, false},
        {"a/b", false, true},
        {"a/../b", false, false},
        {"a/./b", false, false},
        {"/abs", false, false},
        {"C:x", false, false},
        {"笔记", false, true},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(is_safe_hot_content_segment(c.text), c.segment) << c.text;
        EXPECT_EQ(is_plain_relative_dir_name(c.text), c.folder) << c.text;
    }
}

// The pointer is accepted or rejected as a whole. Three valid entries stand beside the one under
// test, and a bad fourth makes the reader return nothing instead of the other three.
TEST(HotContentRecords, OneBadEntryDisregardsThePointer)
{
    TempDirectory dir;
    // These entries mark what is still allowed: a nested dir_name, an unknown field, and a kind
    // with spaces around it. Only a kind that is blank throughout is refused.
    auto const good = R"("a": {"dir_name": "a-1", "version": "1", "kind": "k"},
                        "b": {"dir_name": "b-2", "version": "2_x.y-z", "kind": " k "},
                        "c": {"dir_name": "c/d", "version": "3", "kind": "k", "extra": 1})";
    struct Case {
        std::string bad_entry;
        bool readable;
    };
    // The first row is the control, with a valid fourth entry. The others break one field each,
    // including a version given as a JSON number, which is not converted to a string.
    Case const cases[] = {
        {R"("d": {"dir_name": "d-1", "version": "1", "kind": "k"})", true},
        {R"("d": {"dir_name": "", "version": "1", "kind": "k"})", false},
        {R"("d": {"dir_name": "/tmp/d", "version": "1", "kind": "k"})", false},
        {R"("d": {"dir_name": "../d", "version": "1", "kind": "k"})", false},
        {R"("d": {"dir_name": "..", "version": "1", "kind": "k"})", false},
        {R"("d": {"dir_name": "d-1", "version": "1 2", "kind": "k"})", false},
        {R"("d": {"dir_name": "d-1", "version": "1", "kind": "  "})", false},
        {R"("d": {"dir_name": "d-1", "version": 1, "kind": "k"})", false},
        {R"("d": {"dir_name": "d-1", "kind": "k"})", false},
    };
    for (auto const& c : cases) {
        // `good` is a plain character pointer, so it is turned into a std::string first; two
        // pointers can't be joined with +.
        write_bytes(dir.path() / "hot-content" / "current.json",
                    R"({"channel": "stable", "unknown": true, "packages": {)" + std::string(good) + ", " + c.bad_entry +
                        "}}");
        auto pointer = read_current_hot_content(dir.path());
        ASSERT_EQ(pointer.has_value(), c.readable) << c.bad_entry;
        if (pointer) {
            EXPECT_EQ(pointer->channel, "stable");
            EXPECT_EQ(pointer->packages.size(), 4u);
        }
    }
    // Damage to the document itself gives the same result as a bad entry: an empty file, a wrong
    // top-level type, a missing channel, or packages given as an array.
    for (std::string text : {"", "[]", "not json", R"({"packages": {}})", R"({"channel": "s", "packages": []})"}) {
        write_bytes(dir.path() / "hot-content" / "current.json", text);
        EXPECT_FALSE(read_current_hot_content(dir.path())) << text;
    }
    // A missing file also reads as no pointer, so a caller can't tell it from an unreadable one by
    // this result.
    fs::remove(dir.path() / "hot-content" / "current.json");
    EXPECT_FALSE(read_current_hot_content(dir.path()));
}

TEST(HotContentRecords, PointerIsWrittenWholeInItsStyle)
{
    TempDirectory dir;
    CurrentHotContent empty{"stable", {}};
    // Nothing has created "data" at this point, so the writer has to make the missing folders
    // itself. An empty package map is written as {} on one line.
    ASSERT_TRUE(write_current_hot_content(dir.path() / "data", empty));
    EXPECT_EQ(read_bytes(dir.path() / "data" / "hot-content" / "current.json"),
              "{\n  \"channel\": \"stable\",\n  \"packages\": {}\n}");

    CurrentHotContent pointer{"beta", {{"notes", {"notes-1.2.3", "1.2.3", "prompts"}}}};
    ASSERT_TRUE(write_current_hot_content(dir.path() / "data", pointer));
    // The second write replaces the first completely. The comparison covers the whole file, so
    // field order, indentation and the absent final line feed are fixed.
    EXPECT_EQ(read_bytes(dir.path() / "data" / "hot-content" / "current.json"),
              "{\n  \"channel\": \"beta\",\n  \"packages\": {\n    \"notes\": {\n      \"dir_name\": \"notes-1.2.3\",\n"
              "      \"version\": \"1.2.3\",\n      \"kind\": \"prompts\"\n    }\n  }\n}");
    auto read = read_current_hot_content(dir.path() / "data");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->packages.at("notes").dir_name, "notes-1.2.3");

    // A file where the folder must go: an Io error with the system's text.
    write_bytes(dir.path() / "blocked" / "hot-content", "x");
    auto blocked = write_current_hot_content(dir.path() / "blocked", pointer);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), AppErrorKind::Io);
    EXPECT_TRUE(format_app_error(blocked.error()).starts_with("IO 错误: ")) << format_app_error(blocked.error());
}

TEST(HotContentRecords, InstalledMeansContentJsonIsThere)
{
    TempDirectory dir;
    auto folder = dir.path() / "hot-content" / "installations" / "notes-1";
    // The probe looks for the presence of content.json and not at what it says: an empty one
    // counts, while a folder that has notes.md but no content.json does not.
    write_bytes(folder / "content.json", "");
    EXPECT_TRUE(is_hot_content_installed(dir.path(), "notes-1"));
    write_bytes(dir.path() / "hot-content" / "installations" / "full-1" / "notes.md", "x");
    EXPECT_FALSE(is_hot_content_installed(dir.path(), "full-1"));
    EXPECT_FALSE(is_hot_content_installed(dir.path(), "../hot-content/installations/notes-1"));
    EXPECT_FALSE(is_hot_content_installed(dir.path(), ""));
}

TEST(HotContentRecords, ManifestReader)
{
    // The two-character digest is accepted, so the reader checks the fields' presence and types
    // and leaves the digest's value to installation. Unknown fields are ignored here and at the
    // top level.
    auto const entry = R"({"version": "1", "kind": "k", "url": "https://h/p", "sha256": "AB", "size": 3,
                           "signature": "c2ln", "extra": [1]})";
    auto manifest = decode_hot_content_manifest(
        R"({"schema_version": 1, "channel": "stable", "min_app_version": "0.5.0", "more": {},
            "packages": {"b": )" + std::string(entry) + R"(, "a": )" + entry + "}}");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->packages.size(), 2u);
    // The document lists b before a, yet a comes first: packages are ordered by name, not by their
    // place in the manifest.
    EXPECT_EQ(manifest->packages.begin()->first, "a");
    EXPECT_EQ(manifest->packages.at("a").size, 3u);

    // The size must be a non-negative JSON integer. Negative, fractional, quoted and null values
    // are refused, not rounded or converted, and the other fields are filled in so that the size
    // alone decides.
    for (std::string size : {"-3", "3.5", "\"3\"", "null"}) {
        auto bad = decode_hot_content_manifest(
            R"({"schema_version": 1, "channel": "s", "min_app_version": "0", "packages": {"a": {"version": "1",
                "kind": "k", "url": "u", "sha256": "s", "size": )" + size + R"(, "signature": "x"}}})");
        EXPECT_FALSE(bad) << size;
    }
    // The same entry with no size at all is refused too, so a missing size doesn't default to 0.
    EXPECT_FALSE(decode_hot_content_manifest(
        R"({"schema_version": 1, "channel": "s", "min_app_version": "0", "packages": {"a": {"version": "1",
            "kind": "k", "url": "u", "sha256": "s", "signature": "x"}}})"));
    EXPECT_FALSE(decode_hot_content_manifest(R"({"schema_version": 1, "channel": "s", "min_app_version": "0"})"));
    EXPECT_FALSE(decode_hot_content_manifest("[1]"));
}

} // namespace
} // namespace tarvex::hot_content

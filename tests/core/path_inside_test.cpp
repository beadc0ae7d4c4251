// The one rule for "this path lies inside that folder", lexical and resolved through the file
// system, with the cases that have let paths out before.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"

#include "core/path_inside.hpp"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

TEST(PathIsInside, ComparesWholeComponentsLexically)
{
    struct Case {
        char const* path;
        char const* folder;
        bool inside;        // FolderItself::Inside
        bool strictly;      // FolderItself::Outside
    };
    Case const cases[] = {
        {"/data/plugins/a", "/data/plugins", true, true},
        {"/data/plugins/a/b/c", "/data/plugins", true, true},
        {"/data/plugins", "/data/plugins", true, false},            // the folder itself
        {"/data/plugins/", "/data/plugins", true, false},           // ... with a trailing separator
        {"/data/plugins", "/data/plugins/", true, false},
        {"/data//plugins/a", "/data/plugins", true, true},          // a doubled separator
        {"/data/plugins-old/a", "/data/plugins", false, false},     // a sibling that extends the name
        {"/data/pluginsx", "/data/plugins", false, false},
        {"/data/plug", "/data/plugins", false, false},              // a shorter sibling
        {"/data", "/data/plugins", false, false},                   // the parent
        {"/data/plugins/../secret", "/data/plugins", false, false}, // ".." may climb out
        {"/data/plugins/a/../../x", "/data/plugins", false, false},
        {"/data/plugins/..", "/data/plugins", false, false},
        {"/data/plugins/./a", "/data/plugins", true, true},         // "." stays where it is
        {"/data/plugins/.", "/data/plugins", true, false},
        {"/data/plugins/a", "/data/./plugins", true, true},
        {"/data/plugins/a/..", "/data/plugins", false, false},
        {"/data/../data/plugins/a", "/data/../data/plugins", true, true}, // only the tail is judged
        {"/other/plugins/a", "/data/plugins", false, false},
        {"data/plugins/a", "/data/plugins", false, false},          // relative against absolute
        {"/x", "/", true, true},
        {"/", "/", true, false},
        {"/data/a", "", false, false},                              // an empty folder holds nothing
        {"", "", false, false},
        {"", "/data", false, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(path_is_inside(c.path, c.folder, FolderItself::Inside), c.inside) << c.path << " in " << c.folder;
        EXPECT_EQ(path_is_inside(c.path, c.folder, FolderItself::Outside), c.strictly)
            << c.path << " strictly in " << c.folder;
    }
}

class CanonicalWithMissingTail : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_ = fs::temp_directory_path() / ("tarvex-path-inside-" + std::to_string(::getpid()));
        fs::remove_all(base_);
        fs::create_directories(base_ / "root" / "sub");
        fs::create_directories(base_ / "root-sibling");
        base_ = fs::canonical(base_);
        root_ = base_ / "root";
        testing::write_file(root_ / "sub" / "a.txt", "a");
        testing::write_file(base_ / "outside.txt", "x");
        fs::create_symlink(base_ / "root-sibling", root_ / "out");        // a link out of the root
        fs::create_symlink(root_ / "sub", base_ / "in");                  // a link into it
        fs::create_symlink(base_ / "nothing", root_ / "dangling");        // a create would follow it
        fs::create_symlink(root_ / "loop", root_ / "loop");
    }
    void TearDown() override { fs::remove_all(base_); }

    fs::path base_;
    fs::path root_;
};

TEST_F(CanonicalWithMissingTail, ResolvesTheExistingPartAndKeepsOnlyPlainMissingNames)
{
    struct Case {
        fs::path path;
        std::optional<fs::path> existing; // none: refused
        fs::path missing;
    };
    auto const sub = root_ / "sub";
    Case const cases[] = {
        {sub / "a.txt", sub / "a.txt", {}},
        {root_, root_, {}},
        {root_ / "sub" / ".." / "sub" / "a.txt", sub / "a.txt", {}},
        {root_ / "new" / "deeper" / "file.txt", root_, fs::path("new") / "deeper" / "file.txt"},
        {sub / "new.txt", sub, "new.txt"},
        {base_ / "in" / "a.txt", sub / "a.txt", {}},                 // through a link into the root
        {base_ / "in" / "new.txt", sub, "new.txt"},
        {root_ / "out" / "a.txt", base_ / "root-sibling", "a.txt"},  // through a link out of it
        {root_ / "sub" / ".." / ".." / "outside.txt", base_ / "outside.txt", {}},
        {root_ / "dangling", std::nullopt, {}},
        {root_ / "dangling" / "a.txt", std::nullopt, {}},
        {root_ / "loop" / "a.txt", std::nullopt, {}},
        {root_ / "missing" / ".." / ".." / "outside.txt", std::nullopt, {}},
        {root_ / "missing" / "..", std::nullopt, {}},
        {root_ / "missing" / ".", std::nullopt, {}},
        {root_ / "missing" / "", std::nullopt, {}},                  // a trailing separator
        {sub / "a.txt" / "below", sub / "a.txt", "below"},           // opening it fails, nothing escapes
        {"root/sub/a.txt", std::nullopt, {}},                         // relative
        {"", std::nullopt, {}},
    };
    for (auto const& c : cases) {
        auto resolved = canonical_with_missing_tail(c.path);
        ASSERT_EQ(resolved.has_value(), c.existing.has_value()) << c.path;
        if (!resolved)
            continue;
        EXPECT_EQ(resolved->existing, *c.existing) << c.path;
        EXPECT_EQ(resolved->missing, c.missing) << c.path;
        EXPECT_EQ(resolved->whole(), c.missing.empty() ? *c.existing : *c.existing / c.missing) << c.path;
    }
}

// A folder that another thread creates while the path is being resolved is there after all: it is
// resolved as it now stands, not refused as a link in the way. Icons fetched side by side into a
// fresh cache folder lost one of theirs so.
TEST_F(CanonicalWithMissingTail, AFolderCreatedMeanwhileIsResolvedAsItNowStands)
{
    auto const folder = root_ / "cache";
    for (int round = 0; round < 300; ++round) {
        fs::remove_all(folder);
        std::atomic<bool> go = false;
        std::atomic<int> refused = 0;
        std::vector<std::thread> resolvers;
        for (int i = 0; i < 4; ++i)
            resolvers.emplace_back([&] {
                while (!go) {
                }
                for (int n = 0; n < 20; ++n) {
                    auto resolved = canonical_with_missing_tail(folder / "icon.png");
                    if (!resolved || resolved->whole() != folder / "icon.png")
                        ++refused;
                }
            });
        go = true;
        std::error_code ignored;
        fs::create_directories(folder, ignored);
        for (auto& resolver : resolvers)
            resolver.join();
        ASSERT_EQ(refused, 0) << "round " << round;
    }
}

} // namespace
} // namespace tarvex

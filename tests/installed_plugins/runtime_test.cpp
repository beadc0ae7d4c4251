// The integrity check of an install folder and its runtime projection, on real folders.

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "installed_plugin_fixture.hpp"
#include "installed_plugins/plugin_locks.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "installed_plugins/plugin_runtime.hpp"
#include "support/file_mode.hpp"
#include "support/files.hpp"

namespace tarvex::installed_plugins {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing::InstalledPlugin;

// The regular files below a folder, by relative path.
std::map<std::string, std::string> files_below(fs::path const& root)
{
    std::map<std::string, std::string> out;
    for (auto const& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            out[entry.path().lexically_relative(root).generic_string()] = read_file(entry.path());
    return out;
}

std::vector<std::string> names_in(fs::path const& folder)
{
    std::vector<std::string> out;
    for (auto const& entry : fs::directory_iterator(folder))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(PluginIntegrityTest, EachDepartureFromTheLockFailsWithItsText)
{
    struct Case {
        char const* what;
        std::function<void(InstalledPlugin&)> change;
        std::string expected; // the whole text, or its prefix when it ends in ": "
    };
    std::vector<Case> const cases = {
        {"untouched", [](InstalledPlugin&) {}, ""},
        {"a file the lock does not list", [](InstalledPlugin& p) { write_file(p.folder() / "extra.txt", "x"); }, ""},
        {"a changed byte", [](InstalledPlugin& p) { write_file(p.folder() / "skills/a/SKILL.md", "---\nname: a\n---\nB."); },
         "插件文件完整性校验失败: skills/a/SKILL.md"},
        {"a byte more", [](InstalledPlugin& p) { write_file(p.folder() / ".mcp.json", R"({"mcpServers":{}} )"); },
         "插件文件完整性校验失败: .mcp.json"},
        {"a missing file", [](InstalledPlugin& p) { fs::remove(p.folder() / "skills/ab/SKILL.md"); },
         "读取插件完整性文件失败: "},
        {"a link in a file's place, to a copy inside",
         [](InstalledPlugin& p) {
             fs::copy_file(p.folder() / ".mcp.json", p.folder() / "copy.json");
             fs::remove(p.folder() / ".mcp.json");
             fs::create_symlink("copy.json", p.folder() / ".mcp.json");
         },
         "插件文件完整性校验失败: .mcp.json"},
        {"a link in a file's place, to a copy outside",
         [](InstalledPlugin& p) {
             fs::copy_file(p.folder() / ".mcp.json", p.data() / "outside.json");
             fs::remove(p.folder() / ".mcp.json");
             fs::create_symlink(p.data() / "outside.json", p.folder() / ".mcp.json");
         },
         "插件文件逃逸安装目录: .mcp.json"},
        {"a folder in a file's place",
         [](InstalledPlugin& p) {
             fs::remove(p.folder() / ".mcp.json");
             fs::create_directory(p.folder() / ".mcp.json");
         },
         "插件文件完整性校验失败: .mcp.json"},
        {"a path listed twice", [](InstalledPlugin& p) { p.lock.files.push_back(p.lock.files[1]); },
         "插件 lock 包含重复文件: skills/a/SKILL.md"},
        {"an upper-case digest",
         [](InstalledPlugin& p) {
             auto& digest = p.lock.files[1].sha256;
             std::transform(digest.begin(), digest.end(), digest.begin(), [](char c) { return std::toupper(c); });
         },
         "插件 lock 文件哈希无效: skills/a/SKILL.md"},
        {"a path that climbs out", [](InstalledPlugin& p) { p.lock.files[1].path = "../notes/skills/a/SKILL.md"; },
         "插件路径越界: ../notes/skills/a/SKILL.md"},
        {"an install folder that is a link",
         [](InstalledPlugin& p) {
             fs::rename(p.folder(), p.data() / "elsewhere");
             fs::create_directory_symlink(p.data() / "elsewhere", p.folder());
         },
         "插件安装目录逃逸: notes"},
        {"no install folder", [](InstalledPlugin& p) { fs::remove_all(p.folder()); }, "插件安装目录不可用: "},
    };
    for (auto const& c : cases) {
        InstalledPlugin plugin;
        c.change(plugin);
        auto checked = verify_plugin_integrity(plugin.folder(), plugin.lock.files);
        auto projected = plugin.project();
        if (c.expected.empty()) {
            EXPECT_TRUE(checked) << c.what << ": " << checked.error().message();
            EXPECT_TRUE(projected) << c.what << ": " << projected.error().message();
            continue;
        }
        ASSERT_FALSE(checked) << c.what;
        if (c.expected.ends_with(": "))
            EXPECT_TRUE(checked.error().message().starts_with(c.expected)) << c.what << ": " << checked.error().message();
        else
            EXPECT_EQ(checked.error().message(), c.expected) << c.what;
        // The projection begins with the same check, and publishes nothing after it failed.
        ASSERT_FALSE(projected) << c.what;
        EXPECT_EQ(projected.error().message(), checked.error().message()) << c.what;
        auto const root = plugin_runtime_dir(plugin.data()) / "notes";
        EXPECT_TRUE(!fs::exists(root) || names_in(root).empty()) << c.what;
    }
}

TEST(PluginRuntimeTest, AProjectionHoldsTheListedFilesAndASortedManifest)
{
    InstalledPlugin plugin;
    write_file(plugin.folder() / "unlisted.txt", "not in the lock");
    auto projected = plugin.project();
    ASSERT_TRUE(projected) << projected.error().message();
    EXPECT_EQ(projected->parent_path(), plugin_runtime_dir(plugin.data()) / "notes");
    EXPECT_EQ(projected->filename().string().size(), 16u);
    // No staging folder stays beside the published one.
    EXPECT_EQ(names_in(projected->parent_path()), std::vector<std::string>{projected->filename().string()});

    auto files = files_below(*projected);
    EXPECT_EQ(files, (std::map<std::string, std::string>{
                         {".claude-plugin/plugin.json",
                          "{\n  \"mcpServers\": \"./.mcp.json\",\n  \"name\": \"notes\",\n  \"skills\": \"./skills/\"\n}"},
                         {".mcp.json", R"({"mcpServers":{}})"},
                         {"skills/a/SKILL.md", "---\nname: a\n---\nA."},
                         {"skills/ab/SKILL.md", "---\nname: ab\n---\nAB."},
                     }));
}

TEST(PluginRuntimeTest, TheFolderFollowsWhatDecidesTheContentOnly)
{
    InstalledPlugin plugin;
    auto first = plugin.project();
    ASSERT_TRUE(first) << first.error().message();

    auto relocked = plugin.lock;
    relocked.installed_at = relocked.updated_at = "2027-01-01T00:00:00+00:00";
    std::reverse(relocked.files.begin(), relocked.files.end());
    auto same = project_plugin_runtime(plugin.data(), plugin.folder(), relocked);
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_EQ(*same, *first);

    plugin.switch_off("./skills/a");
    auto narrower = plugin.project();
    ASSERT_TRUE(narrower) << narrower.error().message();
    EXPECT_NE(*narrower, *first);
    auto files = files_below(*narrower);
    // skills/ab lies beside skills/a, not below it.
    EXPECT_FALSE(files.contains("skills/a/SKILL.md"));
    EXPECT_TRUE(files.contains("skills/ab/SKILL.md"));
    EXPECT_EQ(files[".claude-plugin/plugin.json"], "{\n  \"mcpServers\": \"./.mcp.json\",\n  \"name\": \"notes\"\n}");
    // The earlier projection is kept as it was.
    EXPECT_TRUE(fs::exists(*first / "skills/a/SKILL.md"));

    plugin.switch_off("./.mcp.json");
    auto without_mcp = plugin.project();
    ASSERT_TRUE(without_mcp) << without_mcp.error().message();
    files = files_below(*without_mcp);
    EXPECT_FALSE(files.contains(".mcp.json"));
    EXPECT_EQ(files[".claude-plugin/plugin.json"], "{\n  \"name\": \"notes\"\n}");
}

TEST(PluginRuntimeTest, AReusedProjectionIsCheckedAndRebuiltWhenItDiffers)
{
    InstalledPlugin plugin;
    auto first = plugin.project();
    ASSERT_TRUE(first) << first.error().message();
    auto const published = files_below(*first);
    struct stat before {};
    ASSERT_EQ(::stat((*first / "skills/a/SKILL.md").c_str(), &before), 0);

    // Unchanged: the same folder, nothing copied again.
    auto again = plugin.project();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *first);
    struct stat after {};
    ASSERT_EQ(::stat((*first / "skills/a/SKILL.md").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    std::vector<std::pair<char const*, std::function<void(fs::path const&)>>> const tampering = {
        {"a changed file", [](fs::path const& p) { write_file(p / "skills/a/SKILL.md", "---\nname: a\n---\nZ."); }},
        {"an edited manifest", [](fs::path const& p) { write_file(p / ".claude-plugin/plugin.json", "{}"); }},
        {"an extra file", [](fs::path const& p) { write_file(p / "skills/a/run.sh", "#!/bin/sh\n"); }},
        {"a missing file", [](fs::path const& p) { fs::remove(p / "skills/ab/SKILL.md"); }},
        {"a link in a file's place",
         [](fs::path const& p) {
             fs::remove(p / ".mcp.json");
             fs::create_symlink("/etc/hostname", p / ".mcp.json");
         }},
    };
    for (auto const& [what, tamper] : tampering) {
        tamper(*first);
        auto rebuilt = plugin.project();
        ASSERT_TRUE(rebuilt) << what << ": " << rebuilt.error().message();
        EXPECT_EQ(*rebuilt, *first) << what;
        EXPECT_EQ(files_below(*rebuilt), published) << what;
        EXPECT_FALSE(fs::is_symlink(*rebuilt / ".mcp.json")) << what;
    }

    // A changed install folder fails the call and leaves the published projection alone.
    write_file(plugin.folder() / "skills/a/SKILL.md", "---\nname: a\n---\nQ.");
    auto refused = plugin.project();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "插件文件完整性校验失败: skills/a/SKILL.md");
    EXPECT_EQ(files_below(*first), published);
}

// A program the plugin ships runs from the copy its servers start in: each projected file has
// the installed mode of its source, and a projection whose modes differ (one an older build made
// without them, or a source the user changed) is built anew in the same place.
TEST(PluginRuntimeTest, AProjectedFileHasTheInstalledModeOfItsSource)
{
    struct Case {
        char const* path;
        unsigned source;
        unsigned projected;
    };
    Case const cases[] = {
        {"bin/serve", 0755, 0755}, {"bin/own", 0700, 0755}, {"bin/setid", 04755, 0755},
        {"data/shared.txt", 0666, 0644}, {"data/private.txt", 0600, 0644}, {"data/plain.txt", 0644, 0644},
    };
    InstalledPlugin plugin;
    for (auto const& c : cases) {
        plugin.add(c.path, "#!/bin/sh\necho served\n");
        fs::permissions(plugin.folder() / c.path, static_cast<fs::perms>(c.source), fs::perm_options::replace);
    }
    auto projected = plugin.project();
    ASSERT_TRUE(projected) << projected.error().message();
    for (auto const& c : cases)
        EXPECT_EQ(testing::mode_of(*projected / c.path), c.projected) << c.path;

    fs::permissions(*projected / "bin/serve", fs::perms(0644), fs::perm_options::replace);
    fs::permissions(plugin.folder() / "data/plain.txt", fs::perms(0744), fs::perm_options::replace);
    auto rebuilt = plugin.project();
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    EXPECT_EQ(*rebuilt, *projected);
    EXPECT_EQ(testing::mode_of(*rebuilt / "bin/serve"), 0755u);
    EXPECT_EQ(testing::mode_of(*rebuilt / "data/plain.txt"), 0755u);
}

TEST(PluginRuntimeTest, OnlyAFolderInsideThePluginsFolderIsProjected)
{
    InstalledPlugin plugin;
    auto const elsewhere = plugin.data() / "elsewhere" / "notes";
    fs::create_directories(elsewhere.parent_path());
    fs::rename(plugin.folder(), elsewhere);
    EXPECT_TRUE(verify_plugin_integrity(elsewhere, plugin.lock.files));
    auto projected = project_plugin_runtime(plugin.data(), elsewhere, plugin.lock);
    ASSERT_FALSE(projected);
    EXPECT_EQ(projected.error().message(), "插件安装目录逃逸: notes@official");

    // A "plugins" folder that is a link out of the data directory holds nothing projectable.
    testing::TempDirectory outside("tarvex-plugin-runtime-outside");
    fs::rename(elsewhere, outside.path() / "notes");
    fs::remove_all(plugins_dir(plugin.data()));
    fs::create_directory_symlink(outside.path(), plugins_dir(plugin.data()));
    projected = plugin.project();
    ASSERT_FALSE(projected);
    EXPECT_TRUE(projected.error().message().starts_with("插件安装根目录不可用: ")) << projected.error().message();
    EXPECT_FALSE(fs::exists(plugin_runtime_dir(plugin.data())));
}

TEST(PluginRuntimeTest, ManifestsAndFileListsOfOtherShapes)
{
    {
        // A manifest that is not an object is rewritten as it is.
        InstalledPlugin plugin;
        plugin.lock.files.clear();
        plugin.add(".claude-plugin/plugin.json", R"([ {"b":1,"a":2} ])");
        plugin.switch_off("./skills/a");
        auto projected = plugin.project();
        ASSERT_TRUE(projected) << projected.error().message();
        EXPECT_EQ(read_file(*projected / ".claude-plugin/plugin.json"), "[\n  {\n    \"a\": 2,\n    \"b\": 1\n  }\n]");
    }
    {
        InstalledPlugin plugin;
        plugin.lock.files.clear();
        plugin.add(".claude-plugin/plugin.json", "{not json");
        auto projected = plugin.project();
        ASSERT_FALSE(projected);
        EXPECT_TRUE(projected.error().message().starts_with("解析运行时 manifest 失败: ")) << projected.error().message();
        // The failed build leaves no folder under the plugin's projection root.
        EXPECT_TRUE(names_in(plugin_runtime_dir(plugin.data()) / "notes").empty());
    }
    {
        // No listed file: an empty projection, without a marker, found again on the next call.
        InstalledPlugin plugin;
        plugin.lock.files.clear();
        auto projected = plugin.project();
        ASSERT_TRUE(projected) << projected.error().message();
        EXPECT_TRUE(fs::is_directory(*projected));
        EXPECT_TRUE(files_below(*projected).empty());
        auto again = plugin.project();
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(*again, *projected);
        EXPECT_EQ(names_in(projected->parent_path()).size(), 1u);
    }
}

} // namespace
} // namespace tarvex::installed_plugins

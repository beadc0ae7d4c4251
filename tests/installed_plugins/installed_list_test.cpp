// The read-only views of the installed plugins: damaged installations and the skill folders of
// the enabled ones.

#include <gtest/gtest.h>

#include "agent_runtime/installed_plugins.hpp"
#include "installed_plugins/agent_plugin_snapshot.hpp"
#include "installed_plugins/plugin_locks.hpp"
#include "installed_plugins/plugin_runtime.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "installed_plugins/plugin_resources.hpp"
#include "support/files.hpp"
#include "support/temp_database.hpp"

namespace tarvex::installed_plugins {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

PluginInstallLock skill_lock(std::string name, std::vector<std::string> skill_paths)
{
    PluginInstallLock lock;
    lock.plugin_id = name + "@official";
    lock.name = std::move(name);
    lock.version = "1.0.0";
    lock.enabled = true;
    lock.authentication_policy = "ON_USE";
    for (auto& path : skill_paths)
        lock.components.push_back({PluginComponentKind::Skill, std::move(path), 1, false});
    return lock;
}

void install(fs::path const& data, PluginInstallLock const& lock)
{
    auto written = write_plugin_data(plugins_dir(data) / lock.name / plugin_lock_file_name, to_json(lock));
    ASSERT_TRUE(written) << written.error().message();
}

TEST(InstalledPluginListTest, DamagedInstallationsAreNamedAndWorkFoldersSkipped)
{
    testing::TempDirectory dir("tarvex-installed-list");
    EXPECT_TRUE(list_broken_plugin_installs(dir.path()).empty());
    EXPECT_TRUE(list_enabled_plugin_skill_dirs(dir.path()).empty());

    auto const plugins = plugins_dir(dir.path());
    install(dir.path(), skill_lock("good", {"./skills/"}));
    write_file(plugins / "corrupt" / plugin_lock_file_name, "{not json");
    fs::create_directories(plugins / "empty");
    fs::create_directories(plugins / ".installing-0b7e");
    fs::create_directories(plugins / ".rollback-1c2d");
    write_file(plugins / "stray.txt", "not a plugin");
    fs::create_directory_symlink(plugins / "corrupt", plugins / "linked");

    auto broken = list_broken_plugin_installs(dir.path());
    std::sort(broken.begin(), broken.end());
    ASSERT_EQ(broken.size(), 3u);
    EXPECT_TRUE(broken[0].starts_with("corrupt: 插件 lock 无效: ")) << broken[0];
    EXPECT_TRUE(broken[1].starts_with("empty: 读取插件 lock 失败: ")) << broken[1];
    // A folder reached through a link counts as a folder.
    EXPECT_TRUE(broken[2].starts_with("linked: 插件 lock 无效: ")) << broken[2];
}

// The listing's plugin skills are the paths a run is handed: the skills each admitted plugin
// declares (a "pi" list alone included, a switched-off component's files left out) in its
// projection, and none of a plugin not admitted.
TEST(InstalledPluginListTest, SkillPathsOfEnabledPluginsAreThoseARunReads)
{
    testing::TempDirectory dir("tarvex-installed-skills");
    using agent_runtime::test::FixturePlugin;
    auto const skill = [](std::string const& name) { return "---\nname: " + name + "\ndescription: d\n---\nBody"; };
    auto const install_built = [&](FixturePlugin const& plugin, std::map<std::string, bool> switches = {}) -> PluginInstallLock {
        auto lock = agent_runtime::test::fixture_lock(plugin);
        for (auto const& [path, on] : switches)
            lock.component_states[component_state_key(PluginComponentKind::Skill, path)] = on;
        auto const folder = agent_runtime::test::install_fixture_plugin(dir.path(), plugin);
        agent_runtime::test::write_lock(folder, lock);
        if (lock.enabled) {
            EXPECT_TRUE(project_plugin_runtime(dir.path(), folder, lock));
        }
        return lock;
    };
    auto const declared_only = install_built({.id = "declared", .name = "declared",
                                             .files = {{"package.json", R"({"pi":{"skills":["./extra/brief"]}})"},
                                                       {"extra/brief/SKILL.md", skill("brief")}}});
    auto const switched = install_built({.id = "switched", .name = "switched",
                                         .files = {{"parts/on/SKILL.md", skill("on")}, {"parts/off/SKILL.md", skill("off")}},
                                         .components = {{PluginComponentKind::Skill, "./parts/on", 1, true},
                                                        {PluginComponentKind::Skill, "./parts/off", 1, true}}},
                                        {{"./parts/off", false}});
    install_built({.id = "disabled", .name = "disabled", .files = {{"skills/x/SKILL.md", skill("x")}}, .enabled = false});
    // Install-time authentication is done only by a plugin with an MCP component.
    install_built({.id = "gated", .name = "gated", .files = {{"skills/y/SKILL.md", skill("y")}},
                   .authentication_policy = "ON_INSTALL"});

    auto const listed = list_enabled_plugin_skill_dirs(dir.path());
    auto const run = build_agent_plugin_snapshot(dir.path(), {"declared", "switched"});
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(listed, run->skill_paths);
    auto const in_projection = [&](PluginInstallLock const& lock, std::string const& path) {
        return *projected_resource_path(*plugin_projection_dir(dir.path(), lock), path);
    };
    EXPECT_EQ(listed, (std::vector<fs::path>{in_projection(declared_only, "extra/brief"),
                                             in_projection(switched, "parts/on")}));

    // Until a run builds a projection, the install folder's same files stand in for it.
    fs::remove_all(plugin_runtime_dir(dir.path()) / "declared");
    EXPECT_EQ(list_enabled_plugin_skill_dirs(dir.path()),
              (std::vector<fs::path>{in_projection(switched, "parts/on"), plugins_dir(dir.path()) / "declared" / "extra" / "brief"}));
}

} // namespace
} // namespace tarvex::installed_plugins

// The read-only views of the installed plugins: damaged installations and the skill folders of
// the enabled ones.

#include <gtest/gtest.h>

#include "installed_plugins/plugin_locks.hpp"
#include "installed_plugins/plugin_paths.hpp"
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

TEST(InstalledPluginListTest, SkillFoldersOfEnabledPluginsWhoseSwitchesAreOn)
{
    testing::TempDirectory dir("tarvex-installed-skills");
    auto const plugins = plugins_dir(dir.path());
    auto make_dirs = [&](std::string const& plugin, std::vector<std::string> const& folders) {
        for (auto const& folder : folders)
            fs::create_directories(plugins / plugin / folder);
    };

    auto beta = skill_lock("beta", {"./skills/a", "skills/a", " ./skills/b ", "../alpha/skills/x", "./skills/gone", "./skills/off"});
    beta.components.push_back({PluginComponentKind::Mcp, "./.mcp.json", 1, false});
    // The component's own flag is not read; only the switch counts.
    beta.components[0].enabled = false;
    beta.component_states[component_state_key(PluginComponentKind::Skill, "./skills/off")] = false;
    install(dir.path(), beta);
    make_dirs("beta", {"skills/a", "skills/b", "skills/off"});

    auto alpha = skill_lock("Alpha", {"./skills/x"});
    install(dir.path(), alpha);
    make_dirs("Alpha", {"skills/x"});

    auto disabled = skill_lock("disabled", {"./skills/"});
    disabled.enabled = false;
    install(dir.path(), disabled);
    make_dirs("disabled", {"skills"});

    // Install-time authentication is done only by a plugin with an MCP component.
    auto gated = skill_lock("gated", {"./skills/"});
    gated.authentication_policy = "ON_INSTALL";
    install(dir.path(), gated);
    make_dirs("gated", {"skills"});
    auto authed = gated;
    authed.name = "authed";
    authed.components.push_back({PluginComponentKind::Mcp, "./.mcp.json", 1, false});
    install(dir.path(), authed);
    make_dirs("authed", {"skills"});

    EXPECT_EQ(list_enabled_plugin_skill_dirs(dir.path()),
              (std::vector<fs::path>{plugins / "Alpha/skills/x", plugins / "authed/skills", plugins / "beta/skills/a",
                                     plugins / "beta/skills/b"}));
}

} // namespace
} // namespace tarvex::installed_plugins

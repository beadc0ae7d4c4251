// The agent plugin snapshot over two small installed plugins: what a run receives, the checks
// that refuse a plugin, and the digest document.

#include "installed_plugins/agent_plugin_snapshot.hpp"
#include "installed_plugins/plugin_locks.hpp"
#include "installed_plugins/plugin_runtime.hpp"

#include "agent_runtime/installed_plugins.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

namespace tarvex::agent_runtime {
namespace {

namespace fs = std::filesystem;
using installed_plugins::build_agent_plugin_snapshot;
using installed_plugins::PluginComponentKind;
using test::FixturePlugin;

std::string const search_server = R"({"mcpServers":{"search":{"command":"node","args":["search.js"]}}})";

// A plugin that declares its skill in package.json, has a prompt folder and a bundle server.
FixturePlugin alpha()
{
    return {.id = "p.alpha",
            .name = "alpha",
            .files = {{".claude-plugin/plugin.json", R"({"name":"alpha"})"},
                      {"package.json", R"({"name":"alpha","pi":{"skills":["skills/notes"]}})"},
                      {"skills/notes/SKILL.md", "---\nname: notes\n---\nNotes."},
                      {"prompts/hello.md", "Hello"},
                      {".mcp.json", search_server},
                      {"search.js", "// search"}},
            .components = {{PluginComponentKind::Skill, "./skills/", 1, true},
                           {PluginComponentKind::Prompt, "./prompts/", 1, true},
                           {PluginComponentKind::Mcp, "./.mcp.json", 1, true}}};
}

// A plugin without package.json: its conventional folders and components stand; no server.
FixturePlugin beta()
{
    return {.id = "p.beta",
            .name = "beta",
            .version = "2.0.0 \"b\"",
            .files = {{".claude-plugin/plugin.json", R"({"name":"beta"})"},
                      {"skills/review/SKILL.md", "---\nname: review\n---\nReview."},
                      {"extensions/tool.ts", "export {}"},
                      {"themes/dark.json", "{}"},
                      {"README.md", "# Beta"}},
            .components = {{PluginComponentKind::Skill, "skills/review", 1, true},
                           {PluginComponentKind::Extension, "./extensions/", 1, true},
                           {PluginComponentKind::Theme, "./themes/", 1, true}}};
}

class PluginSnapshot : public ::testing::Test {
public:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("tarvex-plugin-snapshot-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(data());
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path data() const { return root_ / "data"; }
    fs::path folder(std::string const& name) const { return data() / "plugins" / name; }
    installed_plugins::PluginInstallLock lock_of(std::string const& name) const
    {
        return *installed_plugins::read_plugin_lock(folder(name));
    }
    void edit_lock(std::string const& name, std::function<void(installed_plugins::PluginInstallLock&)> const& edit) const
    {
        auto lock = lock_of(name);
        edit(lock);
        test::write_lock(folder(name), lock);
    }
    auto snapshot(std::vector<std::string> const& ids) const { return build_agent_plugin_snapshot(data(), ids); }

    fs::path root_;
};

TEST_F(PluginSnapshot, ResourcesAndSourcesComeFromTheProjections)
{
    test::install_fixture_plugin(data(), alpha());
    test::install_fixture_plugin(data(), beta());
    edit_lock("alpha", [](auto& lock) { lock.mcp_server_ids["search"] = test::expected_bundle_id("p.alpha", "search"); });

    auto built = snapshot({"p.beta", "p.alpha", "p.beta"});
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_EQ(built->plugins.size(), 2u);
    auto const& a = built->plugins[0];
    auto const& b = built->plugins[1];
    EXPECT_EQ(a.plugin_id, "p.alpha");
    EXPECT_EQ(b.plugin_id, "p.beta");
    EXPECT_EQ(b.version, "2.0.0 \"b\"");
    EXPECT_EQ(a.commit, "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(a.content_hash, hex_lower(sha256("alpha")));
    // The run reads the projections, never the install folders.
    for (auto const* entry : {&a, &b}) {
        EXPECT_EQ(entry->runtime_dir.parent_path(), installed_plugins::plugin_runtime_dir(data()) / entry->name);
        EXPECT_EQ(entry->runtime_dir.filename().string().size(), 16u);
    }
    EXPECT_EQ(built->skill_paths,
              (std::vector<fs::path>{a.runtime_dir / "skills" / "notes", b.runtime_dir / "skills",
                                     b.runtime_dir / "skills" / "review"}));
    EXPECT_EQ(built->extension_paths, std::vector<fs::path>{b.runtime_dir / "extensions"});
    EXPECT_EQ(built->prompt_paths, std::vector<fs::path>{a.runtime_dir / "prompts"});
    EXPECT_EQ(built->theme_paths, std::vector<fs::path>{b.runtime_dir / "themes"});
    EXPECT_TRUE(fs::is_regular_file(a.runtime_dir / "skills" / "notes" / "SKILL.md"));
    EXPECT_EQ(built->mcp_sources, std::vector<std::string>{"mcp:" + test::expected_bundle_id("p.alpha", "search")});

    // A declared server the lock does not list is still a source.
    edit_lock("alpha", [](auto& lock) { lock.mcp_server_ids.clear(); });
    auto unlisted = snapshot({"p.alpha"});
    ASSERT_TRUE(unlisted) << unlisted.error().message();
    EXPECT_EQ(unlisted->mcp_sources, built->mcp_sources);
    // A plugin with nothing to offer still has its entry.
    auto plain = FixturePlugin{.id = "p.plain", .name = "plain", .files = {{"README.md", "plain"}}};
    test::install_fixture_plugin(data(), plain);
    auto only = snapshot({"p.plain"});
    ASSERT_TRUE(only) << only.error().message();
    EXPECT_EQ(only->plugins.size(), 1u);
    EXPECT_TRUE(only->skill_paths.empty() && only->mcp_sources.empty());
}

TEST_F(PluginSnapshot, TheDigestDocumentIsPinned)
{
    auto const a = alpha();
    auto const b = beta();
    test::install_fixture_plugin(data(), a);
    test::install_fixture_plugin(data(), b);
    auto built = snapshot({"p.alpha", "p.beta"});
    ASSERT_TRUE(built) << built.error().message();

    auto files_of = [](FixturePlugin const& plugin) {
        std::string out = "[";
        for (auto const& [path, text] : plugin.files) // std::map: ascending path bytes
            out += (out.size() > 1 ? "," : "") + std::string(R"({"path":")") + path + R"(","sha256":")" +
                   hex_lower(sha256(text)) + R"(","bytes":)" + std::to_string(text.size()) + "}";
        return out + "]";
    };
    auto const commit = std::string("0123456789abcdef0123456789abcdef01234567");
    auto const source = "mcp:" + test::expected_bundle_id("p.alpha", "search");
    std::string const document =
        R"([[["p.alpha","alpha","1.0.0",")" + commit + R"(",")" + hex_lower(sha256("alpha")) + R"("],)"
        R"(["p.beta","beta","2.0.0 \"b\"",")" + commit + R"(",")" + hex_lower(sha256("beta")) + R"("]],)"
        R"({"extensions":["p.beta\u0000extensions"],"prompts":["p.alpha\u0000prompts"],)"
        R"("skills":["p.alpha\u0000skills/notes","p.beta\u0000skills","p.beta\u0000skills/review"],)"
        R"("themes":["p.beta\u0000themes"]},)"
        R"({"p.alpha":)" + files_of(a) + R"(,"p.beta":)" + files_of(b) + R"(},)"
        R"([")" + source + R"("]])";
    EXPECT_EQ(built->digest, hex_lower(sha256(document)));

    auto empty = build_agent_plugin_snapshot(root_ / "nowhere", {});
    ASSERT_TRUE(empty) << empty.error().message(); // nothing resolved for an empty selection
    EXPECT_EQ(empty->digest, hex_lower(sha256(std::string_view("[[],{},{},[]]"))));
}

TEST_F(PluginSnapshot, WhatChangesTheDigest)
{
    test::install_fixture_plugin(data(), alpha());
    test::install_fixture_plugin(data(), beta());
    auto const base = snapshot({"p.alpha", "p.beta"});
    ASSERT_TRUE(base) << base.error().message();

    edit_lock("beta", [](auto& lock) { lock.updated_at = "2027-01-01T00:00:00+00:00"; });
    auto touched = snapshot({"p.beta", "p.alpha"});
    ASSERT_TRUE(touched) << touched.error().message();
    EXPECT_EQ(touched->digest, base->digest);
    EXPECT_EQ(touched->plugins[1].runtime_dir, base->plugins[1].runtime_dir);

    // Switching the review skill off leaves it out of the projection and of the resources.
    edit_lock("beta", [](auto& lock) {
        lock.component_states[installed_plugins::component_state_key(PluginComponentKind::Skill, "skills/review")] = false;
    });
    auto switched = snapshot({"p.alpha", "p.beta"});
    ASSERT_TRUE(switched) << switched.error().message();
    EXPECT_NE(switched->digest, base->digest);
    EXPECT_NE(switched->plugins[1].runtime_dir, base->plugins[1].runtime_dir);
    EXPECT_EQ(switched->skill_paths, std::vector<fs::path>{switched->plugins[0].runtime_dir / "skills" / "notes"});
}

TEST_F(PluginSnapshot, RefusedPlugins)
{
    struct Case {
        char const* name;
        std::function<void(PluginSnapshot&)> change;
        std::vector<std::string> ids;
        std::string message;
    };
    auto install = [](FixturePlugin plugin, std::function<void(FixturePlugin&)> edit) {
        return [plugin, edit](PluginSnapshot& s) mutable {
            edit(plugin);
            test::install_fixture_plugin(s.data(), plugin);
        };
    };
    auto const stale_id = "bundle-" + std::string(32, '0');
    std::vector<Case> const cases = {
        {"not installed", [](PluginSnapshot&) {}, {"p.gamma"}, "Agent 选择了未安装的插件: p.gamma"},
        {"letter case differs", [](PluginSnapshot&) {}, {"P.alpha"}, "Agent 选择了未安装的插件: P.alpha"},
        {"trailing space", [](PluginSnapshot&) {}, {"p.alpha "}, "Agent 选择了未安装的插件: p.alpha "},
        {"not enabled", [](PluginSnapshot& s) { s.edit_lock("alpha", [](auto& lock) { lock.enabled = false; }); },
         {"p.alpha"}, "Agent 选择了未启用的插件: p.alpha"},
        {"ON_INSTALL without an mcp component",
         install(beta(), [](auto& p) { p.authentication_policy = "ON_INSTALL"; }), {"p.alpha", "p.beta"},
         "插件尚未完成安装时认证: p.beta"},
        {"folder outside the root through a link",
         [](PluginSnapshot& s) {
             auto elsewhere = FixturePlugin{.id = "p.out", .name = "out", .files = {{"README.md", "x"}}};
             test::install_fixture_plugin(s.root_ / "elsewhere", elsewhere);
             fs::create_directory_symlink(s.root_ / "elsewhere" / "plugins" / "out", s.folder("out"));
         },
         {"p.out"}, "插件安装目录逃逸: p.out"},
        {"a changed byte", [](PluginSnapshot& s) { test::write(s.folder("alpha") / "prompts" / "hello.md", "Hallo"); },
         {"p.alpha"}, "插件文件完整性校验失败: prompts/hello.md"},
        {"stale mcpServerIds",
         [stale_id](PluginSnapshot& s) { s.edit_lock("alpha", [&](auto& lock) { lock.mcp_server_ids["search"] = stale_id; }); },
         {"p.alpha"}, "Bundle MCP source ID 与安装锁不一致: p.alpha/search"},
        {"climbing glob in package.json",
         install(alpha(), [](auto& p) { p.files["package.json"] = R"({"pi":{"skills":["skills/*/../../x"]}})"; }),
         {"p.alpha"}, "插件路径越界: skills/*/../../x"},
    };
    for (auto const& c : cases) {
        TearDown();
        SetUp();
        test::install_fixture_plugin(data(), alpha());
        test::install_fixture_plugin(data(), beta());
        c.change(*this);
        auto refused = snapshot(c.ids);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().message(), c.message) << c.name;
    }

    // "ON_INSTALL" passes with an mcp component, as does "ON_USE".
    TearDown();
    SetUp();
    auto on_install = alpha();
    on_install.authentication_policy = "ON_INSTALL";
    test::install_fixture_plugin(data(), on_install);
    auto passed = snapshot({"p.alpha"});
    EXPECT_TRUE(passed) << passed.error().message();
}

} // namespace
} // namespace tarvex::agent_runtime

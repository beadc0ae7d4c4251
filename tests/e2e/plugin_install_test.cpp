// The plugin installation commands end to end through tarvex-invoke, the market synchronised
// from a fake code-hosting service: preflight of an entry the upstream market no longer offers, an install
// that needs an acknowledgement, install, enable refused over a changed file and accepted once it
// is restored, an update whose commit changed only a text file, uninstall and the empty list.

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "plugin_market/market_fixture.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class PluginInstallCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto const settings = host.settings();
        point_markets_at(database(), settings);
        fs::create_directories(dir.path() / "tmp");
        auto synced = run({{{"sleep_ms", 300}}, command("plugin_market_sync", {{"force", true}})});
        ASSERT_TRUE(synced.answers.at(0).contains("ok")) << synced.answers.at(0).dump();
    }
    fs::path database() const { return data() / "tarvex.db"; }
    fs::path data() const { return dir.path(); }
    fs::path lock_file() const { return data() / "plugins" / "ready" / "tarvex.lock.json"; }

    InvokeRun run(std::vector<json> const& lines)
    {
        auto result = invoke(data(), lines, env);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.answers.size(), lines.size() - (lines.empty() || lines[0].contains("sleep_ms") ? 1 : 0))
            << result.err;
        return result;
    }
    json one(json const& line)
    {
        auto result = run({line});
        return result.answers.empty() ? json() : result.answers.front();
    }

    FakeCodeHost host;
    TempDir dir;
    std::map<std::string, std::string> env{{"HOME", (dir.path() / "home").string()},
                                           {"XDG_CONFIG_HOME", (dir.path() / "xdg-config").string()},
                                           {"XDG_STATE_HOME", (dir.path() / "xdg-state").string()},
                                           {"XDG_DATA_HOME", (dir.path() / "xdg-data").string()},
                                           {"XDG_RUNTIME_DIR", (dir.path() / "xdg-runtime").string()},
                                           {"TMPDIR", (dir.path() / "tmp").string()},
                                           {"TARVEX_DIAGNOSTIC_LOG_DIR", (dir.path() / "logs").string()}};
};

bool is_fault(json const& answer)
{
    return answer.contains("err") && answer.at("err").is_object() &&
           answer.at("err").value("code", "") == "TVX-CORE-9001";
}

TEST_F(PluginInstallCommands, TheRoadOfOnePluginFromPreflightToUninstall)
{
    // 1. Blocked upstream: a plugin installed earlier that the upstream market no longer lists
    // has an entry of its own that the market does not offer; answered from it, nothing requested.
    auto const gone = data() / "plugins" / "gone";
    fs::create_directories(gone);
    std::ofstream(gone / "tarvex.lock.json")
        << R"({"schemaVersion":2,"pluginId":"gone@official","name":"gone","version":"0.9.0","enabled":false,)"
           R"("installedAt":"2026-12-01T00:00:00+00:00","updatedAt":"2026-12-01T00:00:00+00:00",)"
           R"("source":{"marketplace":"official","repository":"acme/plugins","repositoryUrl":"https://example.test",)"
           R"("commit":"0123456789abcdef0123456789abcdef01234567","pluginPath":"plugins/gone","official":true},)"
           R"("components":[],"files":[]})";
    auto const requests = host.cloud().requests().size();
    auto blocked = one(command("plugin_preflight", {{"request", {{"pluginId", "gone@official"}}}}));
    EXPECT_EQ(blocked, json::parse(R"({"ok":{"status":"blocked","messages":["上游市场禁止安装此插件。"]}})"))
        << read_text_file(data() / "logs" / "tarvex-diagnostics.log");
    EXPECT_EQ(host.cloud().requests().size(), requests);

    // 2. An entry that needs action is not installed unacknowledged, and nothing is downloaded.
    auto const downloads = host.downloads();
    auto refused = one(command("plugin_install", {{"request", {{"pluginId", "needs@official"}, {"acknowledgeRisks", false}}}}));
    EXPECT_TRUE(is_fault(refused)) << refused.dump();
    EXPECT_EQ(host.downloads(), downloads);
    EXPECT_FALSE(fs::exists(data() / "plugins" / "needs"));

    // 3. The ready entry installs disabled.
    auto installed = one(command("plugin_install", {{"request", {{"pluginId", "ready@official"}, {"acknowledgeRisks", false}}}}));
    ASSERT_TRUE(installed.contains("ok")) << installed.dump();
    EXPECT_EQ(installed["ok"]["operation"], "install");
    EXPECT_EQ(installed["ok"]["pluginId"], "ready@official");
    EXPECT_EQ(installed["ok"]["message"], "插件已安装；确认来源和权限后可启用。");
    EXPECT_EQ(installed["ok"]["entry"]["installed"], true);
    auto const lock_text = read_text_file(lock_file());
    EXPECT_TRUE(lock_text.starts_with("{\n  \"schemaVersion\": 2")) << lock_text.substr(0, 40);
    EXPECT_NE(lock_text.find("\"enabled\": false"), std::string::npos);

    // 4. One changed byte: enable is refused and the lock stays byte for byte.
    auto const skill = data() / "plugins" / "ready" / "skills" / "write" / "SKILL.md";
    auto const original = read_text_file(skill);
    auto changed = original;
    changed.back() = changed.back() == 'x' ? 'y' : 'x';
    { std::ofstream(skill, std::ios::binary | std::ios::trunc) << changed; }
    auto tampered = one(command("plugin_enable", {{"pluginId", "ready"}}));
    EXPECT_TRUE(is_fault(tampered)) << tampered.dump();
    EXPECT_EQ(read_text_file(lock_file()), lock_text);

    // 5. Restored: enabled, with one content-addressed projection.
    { std::ofstream(skill, std::ios::binary | std::ios::trunc) << original; }
    auto enabled = one(command("plugin_enable", {{"pluginId", "ready"}}));
    ASSERT_TRUE(enabled.contains("ok")) << enabled.dump();
    EXPECT_EQ(enabled["ok"]["message"], "插件已启用。");
    EXPECT_EQ(enabled["ok"]["pluginId"], "ready@official");
    EXPECT_TRUE(enabled["ok"]["entry"].is_null());
    std::vector<std::string> projections;
    for (auto const& entry : fs::directory_iterator(data() / "plugin-runtime" / "ready"))
        if (entry.is_directory())
            projections.push_back(entry.path().filename().string());
    ASSERT_EQ(projections.size(), 1u);
    EXPECT_EQ(projections.front().size(), 16u);

    // 6. A new upstream commit that changes only a text file keeps the plugin enabled.
    host.set([](FakeCodeHost& fake) {
        fake.commit = "fedcba9876543210fedcba9876543210fedcba98";
        fake.etag = "\"e2\"";
        fake.files_["plugins/ready/README.md"] = "# Ready, revised";
    });
    auto updated = run({command("plugin_market_sync", {{"force", true}}), command("plugin_update", {{"pluginId", "ready"}})});
    ASSERT_EQ(updated.answers.size(), 2u);
    ASSERT_TRUE(updated.answers[1].contains("ok")) << updated.answers[1].dump();
    EXPECT_EQ(updated.answers[1]["ok"]["operation"], "update");
    auto const after_update = json::parse(read_text_file(lock_file()));
    EXPECT_EQ(after_update["enabled"], true);
    EXPECT_EQ(after_update["source"]["commit"], "fedcba9876543210fedcba9876543210fedcba98");

    // 7. Uninstalled: the folder is gone and the list is empty.
    auto removed = run({command("plugin_list_installed"), command("plugin_uninstall", {{"pluginId", "ready"}}),
                        command("plugin_uninstall", {{"pluginId", "gone@official"}}), command("plugin_list_installed")});
    ASSERT_EQ(removed.answers.size(), 4u);
    ASSERT_EQ(removed.answers[0]["ok"].size(), 2u) << removed.answers[0].dump();
    EXPECT_EQ(removed.answers[0]["ok"][0]["name"], "gone");
    EXPECT_EQ(removed.answers[0]["ok"][1]["name"], "ready");
    EXPECT_EQ(removed.answers[1]["ok"]["message"], "插件已卸载。");
    EXPECT_EQ(removed.answers[2]["ok"]["pluginId"], "gone@official");
    EXPECT_FALSE(fs::exists(data() / "plugins" / "ready"));
    EXPECT_EQ(removed.answers[3], json::parse(R"({"ok":[]})"));
}

// A crash between the two renames of an update left the plugin only under its rollback name, and
// a crash after an earlier update left a rollback folder behind: the market list, the first
// command after the restart, shows the plugin installed and leaves one folder.
TEST_F(PluginInstallCommands, TheMarketListRepairsAnInterruptedSwapFirst)
{
    auto installed = one(command("plugin_install", {{"request", {{"pluginId", "ready@official"}, {"acknowledgeRisks", false}}}}));
    ASSERT_TRUE(installed.contains("ok")) << installed.dump();
    auto const plugins = data() / "plugins";
    auto const aside = plugins / ".rollback-ready-0b6ad2a1-3c0e-4f4e-9d59-3a3b7f2b9c11";
    fs::rename(plugins / "ready", aside);
    auto const leftover = plugins / ".rollback-ready-5d1e7c2a-8b4f-4a6e-b0c9-7f3e2d1a0b9c";
    fs::create_directories(leftover / "skills");
    fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::hours(2));

    auto listed = one(command("plugin_market_list"));
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    bool shown = false;
    for (auto const& entry : listed["ok"])
        if (entry["id"] == "ready@official")
            shown = entry["installed"] == true;
    EXPECT_TRUE(shown) << listed.dump();
    EXPECT_TRUE(fs::exists(lock_file()));
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_FALSE(fs::exists(leftover));
}

// A link in another plugin's folder of the repository refuses the plugin in the dry run and in the
// install alike, and the install leaves nothing.
TEST_F(PluginInstallCommands, ALinkAnywhereInTheRepositoryRefusesThePreflightAndTheInstall)
{
    host.set([](FakeCodeHost& code_host) { code_host.archive = repository_with_a_link_elsewhere(test::TarKind::Symlink); });
    auto result = run({command("plugin_preflight", {{"request", {{"pluginId", "ready@official"}}}}),
                       command("plugin_install", {{"request", {{"pluginId", "ready@official"}, {"acknowledgeRisks", false}}}})});
    ASSERT_EQ(result.answers.size(), 2u);
    EXPECT_TRUE(is_fault(result.answers[0])) << result.answers[0].dump();
    EXPECT_TRUE(is_fault(result.answers[1])) << result.answers[1].dump();
    EXPECT_FALSE(fs::exists(data() / "plugins" / "ready"));
}

TEST_F(PluginInstallCommands, FailuresAnswerTheClientFaultAndBadArgumentsTheirText)
{
    auto result = run({command("plugin_enable", {{"pluginId", "ghost"}}),
                       command("plugin_uninstall", {{"pluginId", "ghost"}}),
                       command("plugin_update", {{"pluginId", "ready"}}),
                       command("plugin_set_component_enabled",
                               {{"request", {{"pluginId", "ready"}, {"kind", "skill"}, {"path", "./skills/"}, {"enabled", true}}}}),
                       command("plugin_disable", {{"pluginId", 7}}),
                       command("plugin_set_component_enabled",
                               {{"request", {{"pluginId", "ready"}, {"kind", "Skill"}, {"path", "./skills/"}, {"enabled", true}}}}),
                       command("plugin_install", {{"request", {{"pluginId", "ready"}, {"acknowledgeRisks", "yes"}}}})});
    ASSERT_EQ(result.answers.size(), 7u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(is_fault(result.answers[i])) << i << ": " << result.answers[i].dump();
    for (std::size_t i = 4; i < 7; ++i)
        EXPECT_TRUE(result.answers[i].contains("err") && result.answers[i]["err"].is_string())
            << i << ": " << result.answers[i].dump();
    // The failure texts reach the log with the operation, never the answer.
    EXPECT_EQ(result.answers[0].dump().find("插件尚未安装"), std::string::npos);

    // A damaged lock stops the list rather than hiding the plugin.
    fs::create_directories(data() / "plugins" / "broken");
    auto listed = one(command("plugin_list_installed"));
    EXPECT_TRUE(is_fault(listed)) << listed.dump();
}

} // namespace
} // namespace tarvex::testing

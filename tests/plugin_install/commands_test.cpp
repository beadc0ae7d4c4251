// The plugin commands as the command table answers their failures: the client fault record with
// TVX-CORE-9001 and the failure's own text logged beside the incident id, except a full disk,
// which answers the storage code.

#include <algorithm>

#include "dispatch/dispatcher.hpp"
#include "frame_fixture.hpp"
#include "mcp/lifecycle/mcp_lifecycle_lock.hpp"
#include "platform/shell/app_handle.hpp"
#include "plugin_install/commands/plugin_install_commands.hpp"
#include "support/capture_log.hpp"

namespace tarvex::plugin_install::testing {
namespace {

using nlohmann::json;

class PluginCommandsTest : public PluginFrameFixture {
protected:
    void SetUp() override
    {
        PluginFrameFixture::SetUp();
        shell::AppServices app_services;
        app_services.runtime = &runtime;
        app_services.data_dir = data();
        app = std::make_shared<shell::AppHandle>(std::move(app_services));
        ASSERT_TRUE(app->state().manage(engine));
        ASSERT_TRUE(app->state().manage(secrets));
        ASSERT_TRUE(app->state().manage(manager));
        ASSERT_TRUE(app->state().manage(std::make_shared<mcp::McpLifecycleLock>(runtime)));
    }

    // The command's answer as the page receives it: its failure in its entry's form.
    std::expected<nlohmann::ordered_json, nlohmann::ordered_json> call(std::string_view name, json args)
    {
        shell::CallArgs call_args = std::move(args);
        dispatch::CommandContext context(name, call_args, app);
        auto const table = commands::plugin_install_commands();
        auto entry = std::find_if(table.begin(), table.end(), [&](auto const& e) { return e.name == name; });
        EXPECT_NE(entry, table.end()) << name;
        auto outcome = run(runtime, std::get<dispatch::TaskHandler>(entry->handler)(context));
        if (outcome)
            return std::move(*outcome);
        return std::unexpected(dispatch::failure_answer(outcome.error(), entry->failure));
    }

    // A statement on the write connection, parameters bound.
    void write(std::string sql, std::vector<json> params = {})
    {
        auto done = run(runtime, engine->writer().exec_raw_with_params(std::move(sql), std::move(params)));
        ASSERT_TRUE(done) << format_app_error(done.error());
    }

    std::shared_ptr<shell::AppHandle> app;
};

std::string const bundle_server = "bundle-8ebb6697bacf9ec59d20c9eec28105e9";

TEST_F(PluginCommandsTest, AFullDatabaseAnswersTheStorageCodeWithTheDatabaseVerdictLogged)
{
    FixturePlugin plugin;
    plugin.enabled = true;
    plugin.mcp_server_ids = {{"notes", bundle_server}};
    install(plugin);
    // The server's row is there to be removed, and its removal needs new pages that the database
    // may not take: the disable's MCP step meets SQLITE_FULL on the real write path.
    write("INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, transport, approval_policy, risk_level) "
          "VALUES (?, 'notes', 'notes', 'stdio', 'ask', 'low')",
          {bundle_server});
    ddl("CREATE TABLE filler (bytes BLOB)");
    ddl("CREATE TRIGGER fill BEFORE DELETE ON mcp_plugin_configs BEGIN INSERT INTO filler VALUES (randomblob(262144)); END");
    write("VACUUM"); // no free pages left to take
    write("PRAGMA max_page_count = 1"); // never below the current size: the file may not grow

    tarvex::testing::CaptureLog capture;
    auto answer = call("plugin_disable", {{"pluginId", "demo"}});
    write("PRAGMA max_page_count = 1073741823");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().at("code"), "TVX-STORAGE-4103") << answer.error().dump();
    EXPECT_EQ(answer.error().size(), 3u); // schema version, code, incident id: no text
    auto faults = capture.with_target(std::string(desktop_fault_target));
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].fields.at("operation"), "plugin.disable");
    EXPECT_EQ(faults[0].fields.at("source_kind"), "storage");
    EXPECT_EQ(faults[0].fields.at("incident_id"), answer.error().at("incidentId"));
    auto const& cause = faults[0].fields.at("cause");
    EXPECT_NE(cause.find("code: 13"), std::string::npos) << cause;
    EXPECT_NE(cause.find("插件 Bundle MCP 同步失败（插件变更已保存）: "), std::string::npos) << cause;
}

TEST_F(PluginCommandsTest, OtherFailuresAnswerTheCoreCodeWithTheirOwnTextLogged)
{
    install(FixturePlugin{});
    struct Case {
        std::string label;
        std::string command;
        json args;
        std::string operation;
        std::string cause;
        std::string market_settings = {}; // the stored market settings row, when set
    };
    std::vector<Case> const cases = {
        {"a switch of a plugin that is not installed", "plugin_enable", {{"pluginId", "ghost"}}, "plugin.enable",
         "插件尚未安装: ghost"},
        {"an uninstall of a plugin that is not installed", "plugin_uninstall", {{"pluginId", "ghost"}},
         "plugin.uninstall", "插件尚未安装: ghost"},
        // The settings' own error, a configuration error, logs its text without the kind's prefix.
        {"an install whose market settings do not read", "plugin_install", {{"request", {{"pluginId", "demo"}}}},
         "plugin.install", "市场地址设置不是 JSON 对象", "[1]"},
        {"a preflight whose market settings do not read", "plugin_preflight", {{"request", {{"pluginId", "demo"}}}},
         "plugin.preflight", "市场地址设置不是 JSON 对象", "[1]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        write("DELETE FROM node_config WHERE node_id = ?", {"__markets__"});
        if (!c.market_settings.empty())
            write("INSERT INTO node_config (node_id, config) VALUES (?, ?)", {"__markets__", c.market_settings});
        tarvex::testing::CaptureLog capture;
        auto answer = call(c.command, c.args);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().at("code"), "TVX-CORE-9001") << answer.error().dump();
        EXPECT_EQ(answer.error().size(), 3u);
        auto faults = capture.with_target(std::string(desktop_fault_target));
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0].fields.at("operation"), c.operation);
        EXPECT_EQ(faults[0].fields.at("source_kind"), "other");
        EXPECT_EQ(faults[0].fields.at("cause"), c.cause);
    }
}

} // namespace
} // namespace tarvex::plugin_install::testing

// The MCP market's commands through tarvex-invoke, with the registry address setting pointed at a
// local fake registry: the catalogue, the sync and its fallback, a draft, the preflight, install
// and uninstall with the refusal of an enabled plugin, the event list and the browser status.

#include <gtest/gtest.h>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "support/fake_cloud.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

// Sends command lists to the program against a private data directory whose settings name a fake
// registry as the market's address. The constructor runs the program once to create the database,
// then writes that address into it, so every later run of a test finds it there. The registry
// answers with `status`, which starts at 404; a test sets it to 200 to move from the fallback to a
// real sync. Rows that would be laborious to reach by commands are written straight into the
// database.
class McpMarketEndToEnd : public ::testing::Test {
protected:
    McpMarketEndToEnd()
    {
        // This run has to come before the INSERT, since it creates the node_config table. The
        // registry member is already built when the constructor body starts, so its base address
        // is known.
        auto first = invoke(data(), {command("get_settings")});
        EXPECT_EQ(first.exit_code, 0) << first.err;
        execute_sql(database(), "INSERT INTO node_config (node_id, config, updated_at) VALUES ('__markets__', "
                                "json_object('mcp_registry_url', '" + registry.base() + "'), datetime('now'))");
    }
    std::vector<json> answers(std::vector<json> const& commands)
    {
        auto run = invoke(data(), commands);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.answers.size(), commands.size()) << run.err;
        // Pads a short result with null values, so that indexing by command place stays in bounds
        // and a missing answer shows up as a failed comparison.
        run.answers.resize(commands.size());
        return run.answers;
    }
    std::filesystem::path data() const { return dir.path() / "data"; }
    std::filesystem::path database() const { return data() / "tarvex.db"; }

    TempDir dir;
    // Declared before registry, whose handler reads it through `this`; it is therefore built first
    // and destroyed last. It is atomic so the test can change it while the handler may run on
    // another thread.
    std::atomic<int> status{404};
    FakeCloud registry{[this](CloudRequest const&) -> CloudAnswer {
        json const servers = {{"servers",
                               {{{"server",
                                  {{"name", "io.github.Acme/Weather_Tools"},
                                   {"packages", {{{"registry_name", "npm"}, {"name", "@acme/weather"}}}}}}}}}};
        // Path and query are not looked at: every request gets the same single server, or an empty
        // object with the failing status.
        return status == 200 ? json_answer(200, servers) : CloudAnswer{status.load(), "{}"};
    }};
};

TEST_F(McpMarketEndToEnd, TheCatalogueSyncsAndFallsBack)
{
    // The limit of 0 reaches the registry as limit=1, as the recorded request shows. It does not
    // shorten the fallback, which still has all 31 built-in entries.
    auto a = answers({command("mcp_market_list"), command("mcp_market_sync_remote", {{"limit", 0}})});
    auto const& list = a[0]["ok"];
    ASSERT_EQ(list.size(), 31u) << a[0].dump();
    EXPECT_EQ(list[0]["id"], "context7");
    EXPECT_EQ(list[23]["id"], "playwright");
    EXPECT_EQ(list[23]["displayName"], "浏览器Chrome 控制");
    for (auto const& entry : list)
        EXPECT_EQ(entry.size(), 18u);
    ASSERT_FALSE(registry.requests().empty());
    EXPECT_EQ(registry.requests().back().target, "/v0.1/servers?limit=1");
    auto const& fallback = a[1]["ok"];
    EXPECT_EQ(fallback["source"], "builtin_snapshot");
    EXPECT_EQ(fallback["fallbackUsed"], true);
    EXPECT_EQ(fallback["rankingBasis"], "builtin_curated_snapshot");
    EXPECT_EQ(fallback["count"], 31);

    // Changed between two runs, so the second sync meets a working registry with the same data
    // directory.
    status = 200;
    auto b = answers({command("mcp_market_sync_remote")});
    auto const& synced = b[0]["ok"];
    EXPECT_EQ(synced["source"], "official_mcp_registry");
    // The 31 built-in entries plus the one from the registry, which comes last at index 31.
    ASSERT_EQ(synced["count"], 32) << b[0].dump();
    auto const& last = synced["plugins"][31];
    // Derived from "io.github.Acme/Weather_Tools": letters are lowered, and the dots, slash and
    // underscore become hyphens.
    EXPECT_EQ(last["id"], "io-github-acme-weather-tools");
    EXPECT_EQ(last["commandPreview"], "npx -y @acme/weather@latest");
    EXPECT_EQ(last["riskLevel"], "high");
}

TEST_F(McpMarketEndToEnd, DraftsPreflightInstallAndRemoval)
{
    // The order matters: the connection test comes before the install so that it finds no draft,
    // the three lists come between install and removal, and the event list comes last.
    auto a = answers({
        command("mcp_plugin_get_config_draft", {{"pluginId", "github"}}),
        command("mcp_plugin_test_connection", {{"pluginId", "context7"}}),
        command("mcp_plugin_install_draft", {{"pluginId", "context7"}}),
        command("mcp_plugin_list_installed"),
        command("mcp_plugin_list_configured"),
        command("mcp_market_list_configured"),
        command("mcp_plugin_remove_draft", {{"pluginId", "context7"}}),
        command("mcp_plugin_get_config_draft", {{"pluginId", "nope"}}),
        command("mcp_market_list_events", {{"limit", 2}}),
    });
    auto const& draft = a[0]["ok"];
    EXPECT_EQ(draft["command"], "github-mcp-server");
    EXPECT_EQ(draft["args"], json({"stdio"}));
    EXPECT_EQ(draft["envPlaceholders"], json({"GITHUB_PERSONAL_ACCESS_TOKEN"}));
    EXPECT_EQ(draft["approvalPolicy"], "private_data_requires_each_call_approval");
    auto const& test = a[1]["ok"];
    EXPECT_EQ(test["status"], "needs_draft");
    EXPECT_EQ(test["message"], "请先安装 MCP，再做连接预检。");
    EXPECT_EQ(test["commandPreview"], "npx -y @upstash/context7-mcp");
    EXPECT_EQ(a[2]["ok"]["status"], "draft") << a[2].dump();
    ASSERT_EQ(a[3]["ok"].size(), 1u);
    EXPECT_EQ(a[3]["ok"][0]["id"], "context7");
    EXPECT_EQ(a[4], a[3]);
    // Unlike the two lists before it, this one returns the whole catalogue, with the draft's
    // status merged into the context7 entry.
    EXPECT_EQ(a[5]["ok"].size(), 31u);
    EXPECT_EQ(a[5]["ok"][0]["status"], "draft");
    EXPECT_EQ(a[6]["ok"]["status"], "market") << a[6].dump();
    EXPECT_EQ(count_rows(database(), "SELECT count(*) FROM mcp_plugin_configs"), 0);
    EXPECT_EQ(a[7], json({{"err", "MCP 插件不存在: nope"}}));
    // Newest first, so the removal precedes the install. The failed lookup of "nope" adds no
    // event, and the earlier preflight falls outside the limit of 2.
    ASSERT_EQ(a[8]["ok"].size(), 2u);
    EXPECT_EQ(a[8]["ok"][0]["action"], "remove_draft");
    EXPECT_EQ(a[8]["ok"][1]["action"], "draft");

    // Inserting an enabled row directly avoids starting a real server. Both commands must then
    // refuse, and the row must survive them.
    execute_sql(database(), "INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, category, provider, "
                            "official_status, auth_type, transport, command, args_json, approval_policy, risk_level, "
                            "status, tool_count) VALUES ('context7', 'context7', 'Context7', 'code', 'Upstash', "
                            "'verified', 'none', 'stdio', 'npx', '[]', 'public_read_only_auto', 'low', 'enabled', 3)");
    auto b = answers({command("mcp_plugin_remove_draft", {{"pluginId", "context7"}}),
                      command("mcp_plugin_install_draft", {{"pluginId", "context7"}})});
    EXPECT_EQ(b[0], json({{"err", "请先停用 MCP，再卸载。"}}));
    EXPECT_EQ(b[1], json({{"err", "请先停用 MCP，再重新安装。"}}));
    EXPECT_EQ(count_rows(database(), "SELECT count(*) FROM mcp_plugin_configs WHERE status = 'enabled'"), 1);
}

TEST_F(McpMarketEndToEnd, TheEventListKeepsTheNewestHundredAndTheBrowserStatusReadsNoRow)
{
    // 120 preflights exceed the cap of 100, and the requested limit of 500 does not lift it. They
    // fill places 0 to 119, so the event list is answer 120 and the commands added after it follow
    // from 121.
    std::vector<json> commands(120, command("mcp_plugin_test_connection", {{"pluginId", "context7"}}));
    commands.push_back(command("mcp_market_list_events", {{"limit", 500}}));
    commands.push_back(command("browser_chrome_status"));
    commands.push_back(command("browser_chrome_forget"));
    commands.push_back(command("browser_chrome_disconnect"));
    commands.push_back(command("mcp_plugin_get_enable_readiness", {{"pluginId", "microsoft-learn"}}));
    auto a = answers(commands);
    auto const& events = a[120]["ok"];
    ASSERT_EQ(events.size(), 100u);
    // Neighbours are compared with "greater or equal" because several events can fall in the same
    // millisecond.
    for (std::size_t i = 1; i < events.size(); ++i)
        EXPECT_GE(events[i - 1]["occurredAtMs"].get<std::uint64_t>(), events[i]["occurredAtMs"].get<std::uint64_t>());
    EXPECT_EQ(events[0]["action"], "preflight");
    EXPECT_EQ(events[0]["status"], "warn");
    // Status, forget and disconnect must all give this same answer when the browser plugin was
    // never installed; the latter two are not errors.
    auto const not_installed =
        json::parse(R"({"ok":{"pluginId":"playwright","state":"not_installed","enabled":false,"profileReady":false}})");
    EXPECT_EQ(a[121], not_installed);
    EXPECT_EQ(a[122], not_installed) << a[122].dump();
    auto const& readiness = a[124]["ok"];
    EXPECT_EQ(a[123], not_installed) << a[123].dump();
    EXPECT_EQ(readiness["pluginId"], "microsoft-learn");
    // The two flags are independent: the runtime can allow enabling while the configuration is
    // still incomplete.
    EXPECT_EQ(readiness["configurationReady"], false);
    EXPECT_EQ(readiness["runtimeEnableAvailable"], true);
    ASSERT_EQ(readiness["checklist"].size(), 6u) << a[124].dump();
    EXPECT_EQ(readiness["checklist"][0]["status"], "needs_action");
}

// The browser connect with no arguments answers and the program ends normally: the call that left
// the package at its default freed its strings twice. The program stands alone, without the Node
// runtime beside it, so that the enable fails at once instead of after npm's retries.
TEST_F(McpMarketEndToEnd, TheBrowserConnectWithNoArgumentsAnswers)
{
    TempDir program_dir;
    // Left empty, so the program placed beside it finds no Node runtime.
    TempDir no_resources;
    auto program = place_invoke_beside_resources(program_dir.path(), no_resources.path());
    for (auto const& args : {json(nullptr), json::object()}) {
        // The null case builds the line by hand to leave out "args" altogether; the other case
        // sends an empty object. Both must behave alike.
        auto connect = args.is_null() ? json{{"cmd", "browser_chrome_connect"}} : command("browser_chrome_connect", args);
        // The status command follows in the same process, so its answer shows that the program
        // outlived the failed connect.
        auto run = invoke_program(program, data(), {connect, command("browser_chrome_status")});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.end_signal, 0) << run.err;
        ASSERT_EQ(run.answers.size(), 2u) << run.err;
        EXPECT_TRUE(run.answers[0].contains("err")) << run.answers[0].dump();
        EXPECT_TRUE(run.answers[1].contains("ok")) << run.answers[1].dump();
    }
}

} // namespace
} // namespace tarvex::testing

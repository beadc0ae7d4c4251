// One agent plugin whose bundle declares the reference everything server, installed from a fake
// code-hosting service through tarvex-invoke with the managed Node runtime beside a hard link of
// it and the real Secret Service (this program runs inside run_with_keyring.sh): after install
// with acknowledgement and enable the server is live and its tools ask for approval; uninstall
// removes the server, its row and its secret, and leaves no child behind.

#include <gtest/gtest.h>
#include <signal.h>

#include "core/crypto.hpp"
#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "mcp/mcp_fixture.hpp"
#include "platform/credential_store.hpp"
#include "plugin_market/market_fixture.hpp"
#include "support/processes.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path const app_resources = TARVEX_APP_RESOURCE_DIR;
std::string const secret = "tok-bundle-e2e-7731";

// Processes whose environment holds API_TOKEN=<secret>: the bundle's server.
std::vector<int> server_processes() { return processes_with_environment("API_TOKEN=" + secret); }

// "bundle-" + the first 16 bytes of SHA-256 of "bundle\0bundle@official\0" + the server's name.
std::string bundle_id(std::string const& name = "everything")
{
    auto const digest = sha256("bundle" + std::string(1, '\0') + "bundle@official" + std::string(1, '\0') + name);
    return "bundle-" + hex_lower(std::span<std::uint8_t const>(digest).first(16));
}

// Stops the program once `answers` answer lines are out, after looking at its children.
ProcessOptions::Signal after_answers(std::size_t answers, std::function<void()> look)
{
    return {SIGTERM, [answers, look = std::move(look)](std::string const& out) {
                std::size_t seen = 0;
                for (std::size_t at = out.find("{\"ok\""); at != std::string::npos; at = out.find("{\"ok\"", at + 1))
                    ++seen;
                for (std::size_t at = out.find("{\"err\""); at != std::string::npos; at = out.find("{\"err\"", at + 1))
                    ++seen;
                if (seen < answers)
                    return false;
                look();
                return true;
            }};
}

class PluginBundleEndToEnd : public ::testing::Test {
protected:
    PluginBundleEndToEnd()
    {
        place_invoke_beside_resources(program_dir.path(), app_resources);
        json const declared{{"mcpServers",
                             {{"everything",
                               {{"command", "node"},
                                {"args", {mcp::testing::peer_entry("server-everything").string(), "stdio"}},
                                {"env", {{"API_TOKEN", secret}}}}}}}};
        host.set([&declared](FakeCodeHost& fake) {
            fake.files_[".agents/plugins/marketplace.json"] =
                R"({"name":"official","plugins":[)" + fixture_listing("bundle") + "]}";
            fake.files_["plugins/bundle/.codex-plugin/plugin.json"] =
                fixture_manifest("bundle", "Bundle Tools", R"("license":"MIT",)", "png");
            fake.files_["plugins/bundle/icon.png"] = std::string(fixture_png);
            fake.files_["plugins/bundle/.mcp.json"] = declared.dump();
        });
        // The account is the same in every run of this test: start without it.
        EXPECT_TRUE(platform::make_secret_service_store()->remove(
            "tarvex.mcp", "mcp:" + bundle_id() + ":bundle_env_f01bd2bec2449605"));
        fs::create_directories(data);
        auto const settings = host.settings();
        point_markets_at(database(), settings);
    }
    fs::path program() const { return program_dir.path() / "tarvex-invoke"; }
    fs::path database() const { return data / "tarvex.db"; }
    InvokeRun run(std::vector<json> const& commands, std::optional<ProcessOptions::Signal> signal = std::nullopt)
    {
        auto ran = invoke_program(program(), data, commands, {{"TARVEX_DIAGNOSTIC_LOG_DIR", (data / "logs").string()}},
                                  std::move(signal));
        transcript += ran.err;
        for (auto const& answer : ran.answers)
            transcript += answer.dump();
        return ran;
    }
    std::int64_t rows(std::string sql) { return count_rows(database(), std::move(sql)); }
    // Syncs the market, installs the bundle with acknowledgement and enables it, which must all
    // answer ok; `live` gets the server processes seen after the enable's answer.
    void install_and_enable(InvokeRun& enabled, std::vector<int>& live)
    {
        enabled = run({{{"sleep_ms", 300}},
                       command("plugin_market_sync", {{"force", true}}),
                       command("plugin_install", {{"request", {{"pluginId", "bundle"}, {"acknowledgeRisks", true}}}}),
                       command("plugin_enable", {{"pluginId", "bundle"}})},
                      after_answers(3, [&live] { live = server_processes(); }));
        ASSERT_EQ(enabled.answers.size(), 3u) << enabled.err;
        for (std::size_t i = 0; i < 3; ++i)
            ASSERT_TRUE(enabled.answers[i].contains("ok")) << i << ": " << enabled.answers[i].dump() << enabled.err;
    }
    // The one runtime copy of the bundle, where its servers run.
    fs::path runtime_copy() const
    {
        std::vector<fs::path> copies;
        for (auto const& folder : fs::directory_iterator(data / "plugin-runtime" / "bundle"))
            copies.push_back(folder.path());
        EXPECT_EQ(copies.size(), 1u);
        return copies.empty() ? fs::path() : copies.front();
    }

    FakeCodeHost host;
    TempDir program_dir;
    TempDir dir;
    fs::path data = dir.path() / "data";
    std::string transcript;
};

TEST_F(PluginBundleEndToEnd, AnEnabledBundleServerAsksForApprovalAndLeavesWithItsPlugin)
{
    ASSERT_TRUE(fs::exists(mcp::testing::peer_entry("server-everything")))
        << "the reference servers are missing (build the mcp_test_peers target)";
    std::vector<int> live;
    auto enabled = run({{{"sleep_ms", 300}},
                        command("plugin_market_sync", {{"force", true}}),
                        command("plugin_install", {{"request", {{"pluginId", "bundle"}, {"acknowledgeRisks", true}}}}),
                        command("plugin_enable", {{"pluginId", "bundle"}}),
                        command("capability_node_list")},
                       after_answers(4, [&live] { live = server_processes(); }));
    ASSERT_EQ(enabled.answers.size(), 4u) << enabled.err;
    for (std::size_t i = 0; i < 3; ++i)
        ASSERT_TRUE(enabled.answers[i].contains("ok")) << i << ": " << enabled.answers[i].dump() << enabled.err;

    auto const lock = json::parse(read_text_file(data / "plugins" / "bundle" / "tarvex.lock.json"));
    ASSERT_EQ(lock["mcpServerIds"].size(), 1u) << lock.dump();
    std::string const id = lock["mcpServerIds"]["everything"];
    EXPECT_EQ(id, bundle_id());
    EXPECT_EQ(rows("SELECT COUNT(*) FROM mcp_plugin_configs WHERE plugin_id = '" + id +
                   "' AND status = 'enabled' AND source_kind = 'bundle' AND approval_policy = 'all_ask'"),
              1);
    // Every tool of the server asks for approval.
    std::size_t tools = 0;
    for (auto const& node : enabled.answers[3]["ok"]) {
        if (node.dump().find(id) == std::string::npos)
            continue;
        ++tools;
        EXPECT_EQ(node["safety"]["requiresApproval"], true) << node.dump();
    }
    EXPECT_GT(tools, 0u) << enabled.answers[3].dump();
    ASSERT_FALSE(live.empty()) << "no server process of the bundle was running";
    EXPECT_TRUE(mcp::testing::all_gone(live)) << "the server outlived the program";
    // The declared value is a secret: in the Secret Service under the key of its name, nowhere else.
    auto const account = "mcp:" + id + ":bundle_env_f01bd2bec2449605";
    EXPECT_EQ(rows("SELECT COUNT(*) FROM connector_credentials WHERE connector = 'mcp:" + id + "'"), 1);
    auto keyring = platform::make_secret_service_store();
    auto stored = keyring->lookup("tarvex.mcp", account);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, secret);
    EXPECT_EQ(read_text_file(data / "plugins" / "bundle" / "tarvex.lock.json").find(secret), std::string::npos);

    // The next start reconnects the server; uninstall takes it, its row and its secret away.
    std::vector<int> after;
    auto removed = run({command("plugin_uninstall", {{"pluginId", "bundle@official"}}), command("plugin_list_installed")},
                       after_answers(2, [&after] {
                           mcp::testing::eventually([&after] {
                               after = server_processes();
                               return after.empty();
                           }, std::chrono::seconds(5));
                       }));
    ASSERT_EQ(removed.answers.size(), 2u) << removed.err;
    ASSERT_TRUE(removed.answers[0].contains("ok")) << removed.answers[0].dump() << removed.err;
    EXPECT_EQ(removed.answers[1], json::parse(R"({"ok":[]})"));
    EXPECT_TRUE(after.empty()) << "a server process outlived the uninstall";
    EXPECT_FALSE(fs::exists(data / "plugins" / "bundle"));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM mcp_plugin_configs WHERE plugin_id = '" + id + "'"), 0);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM connector_credentials WHERE connector = 'mcp:" + id + "'"), 0);
    auto gone = keyring->lookup("tarvex.mcp", account);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    EXPECT_EQ(transcript.find(secret), std::string::npos) << "the secret reached an answer or the log";
}

// A bundle that ships its own server and names it relative to the plugin, as an author writes
// it: the server runs in the plugin's installed copy, and the enable's answer names a declared
// server that did not start.
TEST_F(PluginBundleEndToEnd, ABundlesOwnServerRunsInsideThePluginAndTheEnableNamesOneThatDidNot)
{
    ASSERT_TRUE(fs::exists(mcp::testing::peer_entry("server-everything")))
        << "the reference servers are missing (build the mcp_test_peers target)";
    json const declared{{"mcpServers",
                         {{"everything", {{"command", "node"}, {"args", {"server/index.js"}}, {"env", {{"API_TOKEN", secret}}}}},
                          {"missing", {{"command", "node"}, {"args", {"server/missing.js"}}}}}}};
    // The plugin's own entry point starts the reference server over its standard streams.
    auto const entry = "process.argv.splice(2, 0, 'stdio');\n"
                       "import(require('node:url').pathToFileURL(" +
                       json(mcp::testing::peer_entry("server-everything").string()).dump() + ").href);\n";
    host.set([&](FakeCodeHost& fake) {
        fake.files_["plugins/bundle/.mcp.json"] = declared.dump();
        fake.files_["plugins/bundle/server/index.js"] = entry;
    });
    std::vector<int> live;
    InvokeRun enabled;
    ASSERT_NO_FATAL_FAILURE(install_and_enable(enabled, live));
    // The answer names why, since no list the user can open shows it.
    EXPECT_EQ(enabled.answers[2]["ok"]["message"],
              "插件已启用。但以下 MCP 服务器未启动：missing（内部错误: MCP process_startup dependency_missing）。");

    auto const id = bundle_id();
    EXPECT_EQ(rows("SELECT COUNT(*) FROM mcp_plugin_configs WHERE plugin_id = '" + id + "' AND status = 'enabled'"), 1)
        << transcript;
    EXPECT_EQ(rows("SELECT COUNT(*) FROM mcp_plugin_configs WHERE plugin_id = '" + bundle_id("missing") +
                   "' AND status = 'needs_config'"),
              1);
    // Its folder is the plugin's runtime copy, which holds the entry point.
    auto const copy = runtime_copy();
    EXPECT_TRUE(fs::is_regular_file(copy / "server" / "index.js"));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM mcp_plugin_configs WHERE plugin_id = '" + id +
                   "' AND json_extract(non_secret_inputs_json, '$.cwd') = '" + copy.string() + "'"),
              1);
    ASSERT_FALSE(live.empty()) << "no server process of the bundle was running";
    EXPECT_TRUE(mcp::testing::all_gone(live)) << "the server outlived the program";
}

// A bundle whose server is a program of its own, named "./bin/serve" as authors write it and
// marked executable by its repository, starts from the installed plugin; one the repository does
// not mark executable is named in the enable's answer with why, in the user's words its row holds.
TEST_F(PluginBundleEndToEnd, ABundlesOwnProgramRunsWhenItsRepositoryMarksItExecutable)
{
    json const declared{{"mcpServers",
                         {{"serve", {{"command", "./bin/serve"}, {"env", {{"API_TOKEN", secret}}}}},
                          {"plain", {{"command", "./bin/plain"}}}}}};
    std::string const program = "#!/usr/bin/python3\n"
                                "import json, sys\n"
                                "while True:\n"
                                "    line = sys.stdin.readline()\n"
                                "    if not line:\n"
                                "        break\n"
                                "    message = json.loads(line)\n"
                                "    if 'id' not in message or 'method' not in message:\n"
                                "        continue\n"
                                "    result = {}\n"
                                "    if message['method'] == 'initialize':\n"
                                "        result = {'protocolVersion': message['params']['protocolVersion'],\n"
                                "                  'capabilities': {'tools': {}}, 'serverInfo': {'name': 'serve', 'version': '1'}}\n"
                                "    elif message['method'] == 'tools/list':\n"
                                "        result = {'tools': [{'name': 'hello', 'inputSchema': {'type': 'object'}}]}\n"
                                "    print(json.dumps({'jsonrpc': '2.0', 'id': message['id'], 'result': result}), flush=True)\n";
    host.set([&](FakeCodeHost& fake) {
        fake.files_["plugins/bundle/.mcp.json"] = declared.dump();
        auto const bytes = fixture_archive(fake.files_, {{.path = "plugins/bundle/bin/serve", .data = program, .perm = 0775},
                                                         {.path = "plugins/bundle/bin/plain", .data = program, .perm = 0664}});
        fake.archive = CloudAnswer{200, std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size()), {}, {},
                                   "application/gzip"};
    });
    std::vector<int> live;
    InvokeRun enabled;
    ASSERT_NO_FATAL_FAILURE(install_and_enable(enabled, live));
    auto const why = "IO 错误: 启动 MCP 服务器进程失败: " + (runtime_copy() / "bin" / "plain").string() +
                     " 没有执行权限：请给它加上执行权限，或用解释器运行它";
    EXPECT_EQ(enabled.answers[2]["ok"]["message"], "插件已启用。但以下 MCP 服务器未启动：plain（" + why + "）。");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM mcp_plugin_configs WHERE plugin_id = '" + bundle_id("serve") +
                   "' AND status = 'enabled' AND tool_count = 1"),
              1)
        << transcript;
    EXPECT_EQ(rows("SELECT COUNT(*) FROM mcp_plugin_configs WHERE plugin_id = '" + bundle_id("plain") +
                   "' AND status = 'needs_config' AND last_error = '" + why + "'"),
              1)
        << transcript;
    ASSERT_FALSE(live.empty()) << "no server process of the bundle was running";
    EXPECT_TRUE(mcp::testing::all_gone(live)) << "the server outlived the program";
}

} // namespace
} // namespace tarvex::testing

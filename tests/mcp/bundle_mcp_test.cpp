// The MCP servers of agent plugin bundles over real rows and real servers: the reference
// everything server on the managed Node, the scripted server in its failure modes and the
// streamable HTTP fixture; activation with its readiness variants, ownership guard and
// failures, the activation task on its own, removal, and the bundle row.

#include <fstream>

#include "lifecycle_fixture.hpp"
#include "mcp/lifecycle/bundle_mcp.hpp"
#include "mcp/oauth/mcp_oauth_record.hpp"

namespace tarvex::mcp {
namespace {

using namespace mcp::testing;
using json = nlohmann::json;
using installed_plugins::BundleMcpServer;
using Names = std::vector<std::string>;

class BundleMcpTest : public McpLifecycleFixture {
protected:
    // The scripted server in `mode`, logging to <id><tag>.log (and its pid to .log.pids).
    BundleMcpServer scripted(std::string id, std::string mode = "normal", std::string tag = "")
    {
        BundleMcpServer server;
        server.owner_plugin_id = "owner";
        server.declared_name = id.substr(7);
        server.mcp_plugin_id = id;
        server.command = python();
        server.args = {(fixtures_dir / "scripted_server.py").string(), mode, log(id + tag).string()};
        return server;
    }
    std::filesystem::path log(std::string const& name) { return directory.path() / (name + ".log"); }
    std::vector<int> pids(std::string const& name)
    {
        std::vector<int> found;
        std::ifstream in(log(name).string() + ".pids");
        for (int pid; in >> pid;)
            found.push_back(pid);
        return found;
    }
    bool connected(std::string const& name) { return std::filesystem::exists(log(name)); }

    Result<Names> activate(std::vector<BundleMcpServer> servers, Names previous = {})
    {
        McpLaunchResolver resolver = [this]() -> boost::asio::awaitable<std::optional<ManagedNpxLaunch>> {
            co_return launch;
        };
        return run(runtime, activate_bundle_mcp(services, resolver, std::move(servers), std::move(previous)));
    }
    Result<void> remove(Names ids) { return run(runtime, remove_bundle_mcp(services, std::move(ids))); }
    std::string row(std::string const& id)
    {
        return text("SELECT status || ':' || tool_count || ':' || ifnull(last_error, '-') AS v FROM mcp_plugin_configs "
                    "WHERE plugin_id = '" + id + "'");
    }
    std::string column(std::string const& id, std::string const& name)
    {
        return text("SELECT " + name + " AS v FROM mcp_plugin_configs WHERE plugin_id = '" + id + "'");
    }
    // Triggers go through the DDL path; everything else is a plain write.
    void sql(std::string statement)
    {
        bool const ddl = statement.starts_with("CREATE ") || statement.starts_with("DROP ");
        auto writer = engine->writer();
        auto done = run(runtime, ddl ? writer.raw_sql(std::move(statement))
                                     : writer.exec_raw_with_params(std::move(statement), {}));
        ASSERT_TRUE(done) << format_app_error(done.error());
    }

    // The reference servers' Node standing in for the managed runtime.
    std::optional<ManagedNpxLaunch> launch =
        ManagedNpxLaunch{peer_node_dir() / "node", peer_npm_dir() / "npm-cli.js", peer_npm_dir() / "npx-cli.js", {}};
};

TEST_F(BundleMcpTest, AReadyEverythingServerGoesLiveAsABundlePluginWithItsSecrets)
{
    ASSERT_TRUE(std::filesystem::exists(peer_entry("server-everything")))
        << "the reference servers are missing (build the mcp_test_peers target)";
    BundleMcpServer server;
    server.owner_plugin_id = "owner";
    server.declared_name = "everything";
    server.mcp_plugin_id = "bundle-x";
    server.command = "node";
    server.args = {peer_entry("server-everything").string(), "stdio"};
    server.env = {{"API_TOKEN", "tok-1"}, {"BLANK", "  "}, {"LATER", "${LATER}"}, {"SHAPED", "<shaped>"}};
    server.auth_kind = installed_plugins::BundleMcpAuthKind::ApiKey;

    auto activated = activate({server});
    ASSERT_TRUE(activated) << activated.error().message();
    EXPECT_EQ(*activated, Names{"mcp:bundle-x"});
    EXPECT_EQ(text("SELECT status || '|' || category || '|' || official_status || '|' || source_kind || '|' || "
                   "approval_policy || '|' || risk_level || '|' || auto_connect || '|' || display_name || '|' || "
                   "provider || '|' || auth_type || '|' || install_notes || '|' || transport || '|' || command || "
                   "'|' || args_json || '|' || (enabled_at IS NOT NULL) || '|' || ifnull(last_error, '-') AS v "
                   "FROM mcp_plugin_configs"),
              "enabled|bundle|bundle|bundle|all_ask|high|1|owner / everything|bundle:owner|api_key|"
              "由 Bundle 导入；停用或卸载 Bundle 时只清理该托管条目。|stdio|node|" +
                  json(server.args).dump() + "|1|-");
    // Placeholders are values still to be given; blanks are values, stored as declared.
    EXPECT_EQ(column("bundle-x", "env_credential_refs"),
              R"({"API_TOKEN":"mcp:bundle-x:bundle_env_f01bd2bec2449605",)"
              R"("BLANK":"mcp:bundle-x:bundle_env_2fa929d49a80e817"})");
    EXPECT_EQ(column("bundle-x", "non_secret_inputs_json"),
              R"({"bundle_declared_name":"everything","bundle_owner_plugin_id":"owner"})");
    EXPECT_EQ(memory->entry("tarvex.mcp", "mcp:bundle-x:bundle_env_f01bd2bec2449605"), "tok-1");
    EXPECT_EQ(memory->entry("tarvex.mcp", "mcp:bundle-x:bundle_env_2fa929d49a80e817"), "  ");
    EXPECT_EQ(memory->size(), 2u);

    auto const count = std::stoul(column("bundle-x", "CAST(tool_count AS TEXT)"));
    EXPECT_GT(count, 0u);
    EXPECT_EQ(tools_of("bundle-x"), count);
    for (auto const& tool : registry->list_tools()) {
        if (tool.source && tools::tool_source_key(*tool.source) == "mcp:bundle-x") {
            EXPECT_TRUE(tool.requires_approval) << tool.name; // "all_ask": the server's hints waive nothing
        }
    }

    // The stored secret reaches the server's environment; a placeholder does not.
    auto env_of_server = [&] {
        auto called = run(runtime, call_mcp_server_tool(*manager, "bundle-x", "get-env", json::object()));
        EXPECT_TRUE(called) << (called ? "" : format_app_error(called.error()));
        auto texts = called ? collect_mcp_result_text(called->content) : std::vector<std::string_view>{};
        return texts.empty() ? json() : json::parse(texts.front(), nullptr, false);
    };
    auto environment = env_of_server();
    EXPECT_EQ(environment["API_TOKEN"], "tok-1");
    EXPECT_FALSE(environment.contains("LATER"));

    // A changed value overwrites the same credential; the live server is replaced.
    server.env = {{"API_TOKEN", "tok-2"}};
    auto again = activate({server}, {"bundle-x"});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, Names{"mcp:bundle-x"});
    EXPECT_EQ(memory->entry("tarvex.mcp", "mcp:bundle-x:bundle_env_f01bd2bec2449605"), "tok-2");
    EXPECT_EQ(memory->size(), 2u);
    EXPECT_EQ(column("bundle-x", "env_credential_refs"),
              R"({"API_TOKEN":"mcp:bundle-x:bundle_env_f01bd2bec2449605",)"
              R"("BLANK":"mcp:bundle-x:bundle_env_2fa929d49a80e817"})");
    EXPECT_EQ(env_of_server()["API_TOKEN"], "tok-2");
}

TEST_F(BundleMcpTest, ServersNotReadyAreStoredForConfigurationWithoutAConnection)
{
    auto first = activate({scripted("bundle-m"), scripted("bundle-n")});
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(*first, (Names{"mcp:bundle-m", "mcp:bundle-n"}));
    auto const earlier = [&] {
        auto both = pids("bundle-m");
        auto more = pids("bundle-n");
        both.insert(both.end(), more.begin(), more.end());
        return both;
    }();
    ASSERT_EQ(earlier.size(), 2u);

    auto missing = scripted("bundle-m", "normal", "-again");
    missing.readiness = installed_plugins::BundleMcpMissingInputs{{"API_KEY", "REGION"}};
    auto needs = scripted("bundle-n", "normal", "-again");
    needs.readiness = installed_plugins::BundleMcpNeedsConfiguration{"需要先在插件设置中选择工作区"};
    auto fresh = scripted("bundle-q", "normal");
    fresh.readiness = installed_plugins::BundleMcpMissingInputs{{"TOKEN"}};
    BundleMcpServer browser;
    browser.readiness = installed_plugins::BundleMcpManagedBrowserConnector{};
    browser.owner_plugin_id = "owner";
    browser.mcp_plugin_id = "playwright";

    auto second = activate({browser, missing, needs, browser, fresh}, {"bundle-m", "bundle-n"});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, Names{"mcp:playwright"});
    EXPECT_EQ(row("bundle-m"), "needs_config:0:Bundle MCP 需要用户补齐配置或 OAuth 授权。");
    EXPECT_EQ(column("bundle-m", "non_secret_inputs_json"),
              R"({"bundle_declared_name":"m","bundle_missing_inputs":["API_KEY","REGION"],"bundle_owner_plugin_id":"owner"})");
    EXPECT_EQ(row("bundle-n"), "needs_config:0:需要先在插件设置中选择工作区");
    EXPECT_EQ(column("bundle-n", "non_secret_inputs_json"),
              R"({"bundle_declared_name":"n","bundle_owner_plugin_id":"owner"})");
    EXPECT_EQ(row("bundle-q"), "needs_config:0:Bundle MCP 需要用户补齐配置或 OAuth 授权。");
    EXPECT_EQ(row("playwright"), "<no row>");
    for (std::string id : {"bundle-m", "bundle-n", "bundle-q"}) {
        EXPECT_FALSE(live(id)) << id;
        EXPECT_EQ(tools_of(id), 0u) << id;
    }
    EXPECT_TRUE(all_gone(earlier)); // the servers live before now need configuration
    EXPECT_FALSE(connected("bundle-m-again"));
    EXPECT_FALSE(connected("bundle-n-again"));
    EXPECT_FALSE(connected("bundle-q"));
}

// Each server that cannot be brought into service fails alone: its row, its text, no child.
TEST_F(BundleMcpTest, AServerThatCannotConnectEndsInNeedsConfigWhileTheNextGoesLive)
{
    ASSERT_TRUE(run(runtime, registry->register_legacy_tool(tools::RegisteredTool{
                                 std::nullopt, "mcp__bundle_collide__plain", "built-in", json::object(), nullptr})));
    struct Case {
        BundleMcpServer server;
        std::string text; // exact; empty: any
    };
    auto npx = scripted("bundle-npx");
    npx.command = "npx";
    std::vector<Case> const cases = {
        {scripted("bundle-zero", "no-tools"), std::string(mcp_zero_tools_text)},
        {scripted("bundle-wide", "too-many-tools"),
         "业务校验失败: MCP tools/list response exceeds discovery safety limits"},
        {scripted("bundle-collide"),
         "业务校验失败: MCP tool alias conflicts with an existing capability: mcp__bundle_collide__plain"},
        {npx, "Tarvex 托管 Node runtime 不可用，无法稳定启动 MCP 命令: npx"},
    };
    std::vector<BundleMcpServer> servers;
    for (auto const& c : cases)
        servers.push_back(c.server);
    servers.push_back(scripted("bundle-ok"));
    launch.reset(); // no managed runtime: only the npx server needs one

    auto activated = activate(servers);
    ASSERT_TRUE(activated) << activated.error().message();
    EXPECT_EQ(*activated, Names{"mcp:bundle-ok"});
    EXPECT_TRUE(live("bundle-ok"));
    for (auto const& c : cases) {
        auto const& id = c.server.mcp_plugin_id;
        SCOPED_TRACE(id);
        auto const stored = row(id);
        EXPECT_TRUE(stored.starts_with("needs_config:0:")) << stored;
        if (!c.text.empty()) {
            EXPECT_EQ(stored, "needs_config:0:" + c.text);
        }
        EXPECT_FALSE(live(id));
        EXPECT_EQ(tools_of(id), 0u);
        EXPECT_TRUE(all_gone(pids(id)));
    }
    EXPECT_FALSE(connected("bundle-npx"));

    // A server that never answers initialize is waited for until the handshake's limit, alone.
    timing.stdio_handshake = std::chrono::milliseconds(1500);
    auto muted = activate({scripted("bundle-mute", "silent-init")});
    timing = client::McpTimingPolicy{};
    ASSERT_TRUE(muted) << muted.error().message();
    EXPECT_TRUE(muted->empty());
    EXPECT_TRUE(row("bundle-mute").starts_with("needs_config:0:")) << row("bundle-mute");
    EXPECT_FALSE(live("bundle-mute"));
    EXPECT_TRUE(all_gone(pids("bundle-mute")));

    // A fault inside the task is that server's failure, and the manager stays usable.
    throw_on_connect = true;
    auto faulted = activate({scripted("bundle-t")});
    ASSERT_TRUE(faulted) << faulted.error().message();
    EXPECT_TRUE(faulted->empty());
    EXPECT_EQ(row("bundle-t"), "needs_config:0:Bundle MCP activation task failed: connection factory failed by test");
    throw_on_connect = false;
    auto recovered = activate({scripted("bundle-t", "normal", "-again")});
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_EQ(*recovered, Names{"mcp:bundle-t"});
}

// A row that changed owner or vanished before its activation, or a refused secret, ends the
// activation there: servers before it keep what was done, that one and later ones are untouched.
TEST_F(BundleMcpTest, AnOwnershipChangeAVanishedRowOrARefusedSecretEndTheActivation)
{
    struct Case {
        std::string name;
        std::string trigger; // on bundle-b's first insert
        bool refuse_secret = false;
        std::string text; // exact; empty: any
    };
    std::vector<Case> const cases = {
        {"steal",
         "CREATE TRIGGER steal AFTER INSERT ON mcp_plugin_configs WHEN NEW.plugin_id = 'bundle-b' BEGIN "
         "UPDATE mcp_plugin_configs SET non_secret_inputs_json = json_set(non_secret_inputs_json, "
         "'$.bundle_owner_plugin_id', 'other-owner') WHERE plugin_id = NEW.plugin_id; END",
         false, "Bundle MCP bundle-b 的持久化所有权在激活前发生变化"},
        {"vanish",
         "CREATE TRIGGER vanish AFTER INSERT ON mcp_plugin_configs WHEN NEW.plugin_id = 'bundle-b' BEGIN "
         "DELETE FROM mcp_plugin_configs WHERE plugin_id = NEW.plugin_id; END",
         false, "Bundle MCP bundle-b 的持久化配置在激活前消失"},
        {"refused", "", true, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.trigger.empty())
            sql(c.trigger);
        auto b = scripted("bundle-b", "normal", c.name);
        b.env = {{"API_KEY", "k"}};
        auto a = scripted("bundle-a", "normal", c.name);
        // bundle-a has no secret to write; the refusal meets bundle-b's first.
        memory->fail_writes(c.refuse_secret);
        auto ended = activate({a, b, scripted("bundle-c", "normal", c.name)});
        memory->fail_writes(false);
        ASSERT_FALSE(ended);
        if (!c.text.empty()) {
            EXPECT_EQ(ended.error().message(), c.text);
        }
        EXPECT_TRUE(live("bundle-a"));
        EXPECT_EQ(row("bundle-a").substr(0, 8), "enabled:");
        EXPECT_FALSE(live("bundle-b"));
        EXPECT_FALSE(connected("bundle-b" + c.name));
        EXPECT_EQ(row("bundle-c"), "<no row>");
        EXPECT_FALSE(connected("bundle-c" + c.name));
        if (c.refuse_secret) {
            EXPECT_EQ(row("bundle-b"), "<no row>");
            EXPECT_EQ(memory->size(), 0u);
        }
        if (!c.trigger.empty())
            sql("DROP TRIGGER " + c.name);
        ASSERT_TRUE(remove({"bundle-a", "bundle-b"}));
    }
}

// The durable step marks only this owner's draft; every failure after staging is undone.
TEST_F(BundleMcpTest, TheActivationTaskMarksOnlyItsOwnDraftAndUndoesEveryFailure)
{
    auto server = scripted("bundle-g");
    McpLaunchConfig config;
    config.plugin_id = config.server_name = "bundle-g";
    config.command = server.command;
    config.args = server.args;
    config.non_secret_inputs = {{"bundle_owner_plugin_id", "owner"}, {"bundle_declared_name", "g"}};
    auto spec_of = [&](std::string mode) {
        auto changed = config;
        changed.args[1] = std::move(mode);
        auto built = run(runtime, build_mcp_connection_spec(*engine, secrets, changed, std::nullopt));
        EXPECT_TRUE(built) << (built ? "" : built.error().message());
        return built.value_or(McpServerConfig{});
    };
    auto draft = [&] { ASSERT_TRUE(run(runtime, upsert_bundle_mcp_config(*engine, server, config, "draft", std::nullopt))); };
    auto task = [&](std::string mode = "normal") {
        return run(runtime, run_bundle_mcp_activation(engine, manager, spec_of(std::move(mode)), server));
    };

    struct Case {
        std::string name;
        std::string change; // applied to the draft row
        std::string text;   // a part of the failure
        std::string row_after;
    };
    std::vector<Case> const cases = {
        {"other owner",
         "UPDATE mcp_plugin_configs SET non_secret_inputs_json = json_set(non_secret_inputs_json, "
         "'$.bundle_owner_plugin_id', 'other-owner')",
         "未影响任何行", "draft:0:-"},
        {"already enabled", "UPDATE mcp_plugin_configs SET status = 'enabled', tool_count = 7", "未影响任何行",
         "enabled:7:-"},
        {"renamed", "UPDATE mcp_plugin_configs SET server_name = 'elsewhere'", "未影响任何行", "draft:0:-"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        draft();
        sql(c.change);
        auto failed = task();
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().message().find(c.text), std::string::npos) << failed.error().message();
        EXPECT_EQ(failed.error().message().find("rollback failed"), std::string::npos) << failed.error().message();
        EXPECT_EQ(row("bundle-g"), c.row_after);
        EXPECT_FALSE(live("bundle-g"));
        EXPECT_EQ(tools_of("bundle-g"), 0u);
        sql("DELETE FROM mcp_plugin_configs");
    }

    // The activation fails after the durable step: the row goes back to a draft without tools.
    draft();
    port->fail_publish = true;
    auto unpublished = task();
    port->fail_publish = false;
    ASSERT_FALSE(unpublished);
    EXPECT_NE(unpublished.error().message().find("publication refused by test"), std::string::npos) << unpublished.error().message();
    EXPECT_EQ(unpublished.error().message().find("durable rollback failed"), std::string::npos) << unpublished.error().message();
    EXPECT_EQ(row("bundle-g"), "draft:0:-");
    EXPECT_FALSE(live("bundle-g"));

    ASSERT_TRUE(task());
    auto const tools = tools_of("bundle-g");
    EXPECT_EQ(row("bundle-g"), "enabled:" + std::to_string(tools) + ":-");
    EXPECT_NE(column("bundle-g", "enabled_at"), "<null>");

    // A server that lists nothing leaves the previous live connection serving and the row as it was.
    draft();
    auto empty = task("no-tools");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), mcp_zero_tools_text);
    EXPECT_TRUE(live("bundle-g"));
    EXPECT_EQ(tools_of("bundle-g"), tools);
    EXPECT_EQ(row("bundle-g"), "draft:0:-");
}

TEST_F(BundleMcpTest, StaleServersAndRemovedBundlesLoseRowsSecretsConnectionsAndProcesses)
{
    sql("INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, transport, approval_policy, "
        "risk_level) VALUES ('github', 'github', 'GitHub', 'stdio', 'all_ask', 'high')");
    auto a = scripted("bundle-a");
    a.env = {{"API_KEY", "a-secret"}};
    auto b = scripted("bundle-b");
    b.env = {{"API_KEY", "b-secret"}};
    ASSERT_TRUE(activate({a, b}));
    ASSERT_TRUE(live("bundle-b"));
    auto const b_processes = pids("bundle-b");
    ASSERT_EQ(b_processes.size(), 1u);

    // bundle-b is no longer declared; ids outside "bundle-" are left alone.
    auto activated = activate({a}, {"bundle-a", "bundle-b", "mcp:playwright", "github"});
    ASSERT_TRUE(activated) << activated.error().message();
    EXPECT_EQ(*activated, Names{"mcp:bundle-a"});
    EXPECT_EQ(row("bundle-b"), "<no row>");
    EXPECT_FALSE(live("bundle-b"));
    EXPECT_EQ(tools_of("bundle-b"), 0u);
    EXPECT_TRUE(all_gone(b_processes));
    EXPECT_FALSE(memory->entry("tarvex.mcp", "mcp:bundle-b:bundle_env_ccae6d912a41bfef"));
    EXPECT_EQ(text("SELECT group_concat(id) AS v FROM connector_credentials"), "mcp:bundle-a:bundle_env_ccae6d912a41bfef");
    EXPECT_EQ(column("github", "status"), "draft");

    auto const a_processes = pids("bundle-a");
    ASSERT_TRUE(remove({"playwright", "bundle-a"}));
    EXPECT_TRUE(all_gone(a_processes));
    EXPECT_FALSE(live("bundle-a"));
    EXPECT_EQ(tools_of("bundle-a"), 0u);
    EXPECT_EQ(memory->size(), 0u);
    EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) AS v FROM connector_credentials"), "0");
    EXPECT_EQ(text("SELECT group_concat(plugin_id) AS v FROM mcp_plugin_configs"), "github");
    EXPECT_TRUE(remove({"bundle-a"})); // nothing left: still a success
    EXPECT_TRUE(remove({}));

    // An empty declaration removes every previous bundle server.
    ASSERT_TRUE(activate({a, b}));
    auto emptied = activate({}, {"bundle-a", "bundle-b"});
    ASSERT_TRUE(emptied);
    EXPECT_TRUE(emptied->empty());
    EXPECT_EQ(text("SELECT group_concat(plugin_id) AS v FROM mcp_plugin_configs"), "github");
}

// Only the declared bearer is sent: the fixture refuses any other authorisation.
TEST_F(BundleMcpTest, ARemoteServerReceivesItsDeclaredBearerAndNoOtherSecret)
{
    HttpFixture fixture("require-bearer");
    BundleMcpServer remote;
    remote.owner_plugin_id = "owner";
    remote.declared_name = "remote";
    remote.mcp_plugin_id = "bundle-h";
    remote.transport = installed_plugins::BundleMcpTransport::StreamableHttp;
    remote.url = fixture.url("/mcp");
    remote.bearer = "fixture-bearer";
    remote.env = {{"API_KEY", "other-secret"}};
    // The single secret of a bundle server is no bearer, though it holds the accepted token.
    auto unnamed = remote;
    unnamed.mcp_plugin_id = "bundle-u";
    unnamed.bearer.reset();
    unnamed.env = {{"API_KEY", "fixture-bearer"}};

    auto activated = activate({remote, unnamed});
    ASSERT_TRUE(activated) << activated.error().message();
    EXPECT_EQ(*activated, Names{"mcp:bundle-h"});
    EXPECT_GT(tools_of("bundle-h"), 0u);
    EXPECT_EQ(column("bundle-h", "transport") + "|" + column("bundle-h", "command"), "http|<null>");
    EXPECT_EQ(column("bundle-h", "env_credential_refs"),
              R"({"API_KEY":"mcp:bundle-h:bundle_env_ccae6d912a41bfef","AUTHORIZATION":"mcp:bundle-h:bundle_bearer"})");
    EXPECT_EQ(column("bundle-h", "non_secret_inputs_json"),
              R"({"bundle_declared_name":"remote","bundle_owner_plugin_id":"owner","remote_url":")" +
                  fixture.url("/mcp") + R"("})");
    EXPECT_EQ(memory->entry("tarvex.mcp", "mcp:bundle-h:bundle_bearer"), "fixture-bearer");
    EXPECT_TRUE(row("bundle-u").starts_with("needs_config:0:")) << row("bundle-u");
    EXPECT_FALSE(live("bundle-u"));
    for (auto const& request : fixture.requests())
        EXPECT_NE(request["authorization"], "Bearer other-secret");
}

TEST_F(BundleMcpTest, TheBundleRowReplacesLaunchDataAndKeepsItsHistory)
{
    auto server = scripted("bundle-r");
    server.auth_kind = installed_plugins::BundleMcpAuthKind::OAuth;
    McpLaunchConfig config;
    config.plugin_id = config.server_name = "bundle-r";
    config.transport = "http";
    config.status = "enabled";  // not used: the status is the argument's
    config.tool_count = 9;      // not used: always 0
    config.auto_connect = false; // not used: always on
    config.non_secret_inputs = {{"bundle_owner_plugin_id", "owner"}, {"a", 1}};
    ASSERT_TRUE(run(runtime, upsert_bundle_mcp_config(*engine, server, config, "draft", std::nullopt)));
    EXPECT_EQ(text("SELECT status || '|' || tool_count || '|' || auto_connect || '|' || ifnull(command, 'NULL') || "
                   "'|' || args_json || '|' || env_credential_refs || '|' || non_secret_inputs_json || '|' || "
                   "auth_type || '|' || permissions_json || '|' || source_urls_json || '|' || ifnull(enabled_at, "
                   "'NULL') AS v FROM mcp_plugin_configs"),
              R"(draft|0|1|NULL|[]|{}|{"a":1,"bundle_owner_plugin_id":"owner"}|oauth|[]|[]|NULL)");

    sql("UPDATE mcp_plugin_configs SET status = 'enabled', tool_count = 4, permissions_json = '[\"fs\"]', "
        "source_urls_json = '[\"https://example.test\"]', created_at = '2020-01-01 00:00:00', "
        "enabled_at = '2021-01-01 00:00:00', display_name = 'renamed'");
    config.command = "uvx";
    config.args = {"tool", "--flag"};
    config.env_credential_refs = {{"K", "mcp:bundle-r:k"}};
    server.auth_kind = installed_plugins::BundleMcpAuthKind::None;
    ASSERT_TRUE(run(runtime, upsert_bundle_mcp_config(*engine, server, config, "needs_config", "why")));
    EXPECT_EQ(text("SELECT status || '|' || tool_count || '|' || ifnull(last_error, '-') || '|' || command || '|' || "
                   "args_json || '|' || env_credential_refs || '|' || auth_type || '|' || display_name || '|' || "
                   "permissions_json || '|' || source_urls_json || '|' || created_at || '|' || enabled_at AS v "
                   "FROM mcp_plugin_configs"),
              R"(needs_config|0|why|uvx|["tool","--flag"]|{"K":"mcp:bundle-r:k"}|none|owner / r|["fs"]|)"
              R"(["https://example.test"]|2020-01-01 00:00:00|2021-01-01 00:00:00)");

    // Text that cannot be stored as JSON writes nothing.
    server.declared_name = "r";
    config.non_secret_inputs["bundle_declared_name"] = "\xff";
    auto refused = run(runtime, upsert_bundle_mcp_config(*engine, server, config, "draft", std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("序列化错误: ")) << refused.error().message();
    EXPECT_EQ(column("bundle-r", "status"), "needs_config");
}

TEST_F(BundleMcpTest, AnIdOutsideTheBundleNamespaceIsRefusedBeforeAnythingChanges)
{
    auto a = scripted("bundle-a");
    auto foreign = scripted("bundle-z");
    foreign.mcp_plugin_id = "github";
    auto refused = activate({a, foreign}, {"bundle-old"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Bundle MCP 插件 ID 必须以 bundle- 开头: github");
    EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) AS v FROM mcp_plugin_configs"), "0");
    EXPECT_FALSE(connected("bundle-a"));
}

} // namespace
} // namespace tarvex::mcp

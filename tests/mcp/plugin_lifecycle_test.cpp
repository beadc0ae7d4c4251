// The MCP plugin lifecycle over real rows and real scripted servers: enable with its gates,
// outcomes and rollbacks, disable and removal, the failure record, the launch row decoder, the
// server configuration built for a launch and the auto-connect pass.

#include <fstream>

#include "lifecycle_fixture.hpp"
#include "mcp/import/mcp_enable_failure.hpp"
#include "mcp/lifecycle/mcp_connector_credentials.hpp"
#include "mcp/lifecycle/mcp_market_events.hpp"
#include "mcp/oauth/mcp_oauth_record.hpp"
#include "support/capture_log.hpp"
#include "support/eventually.hpp"

namespace tarvex::mcp {
namespace {

using namespace mcp::testing;
using json = nlohmann::json;

// The columns a test may choose for a stored plugin. The defaults describe a stdio draft without
// authentication that does not auto-connect. The tests use designated initialisers, which must
// follow the declaration order, so moving a field here breaks the seeds that name it.
struct Row {
    std::string id;
    std::string mode = "normal"; // of the scripted server
    std::string auth_type = "none";
    json inputs = json::object();
    std::string status = "draft";
    int tool_count = 0;
    int auto_connect = 0;
    json refs = json::object();
    std::vector<std::string> extra_args;
    std::string transport = "stdio";
    std::string source_kind = "mcp_json";
};

class PluginLifecycleTest : public McpLifecycleFixture {
protected:
    // Writes the row with plain SQL rather than through the install code, so a test can start from
    // states such as "failed" or an enabled row without a running server.
    void seed(Row const& row)
    {
        // The scripted server receives its mode as the first argument after the script path, and
        // the extra arguments follow it. With the defaults the stored list has two elements, which
        // AuthenticationEvidenceVerdicts counts later.
        json args = json::array({(fixtures_dir / "scripted_server.py").string(), row.mode});
        for (auto const& extra : row.extra_args)
            args.push_back(extra);
        // Bound by position to ?1 to ?11, with auto_connect before tool_count as in the column
        // list; swapping them would still insert without an error. A transport other than stdio
        // stores a NULL command. The id fills three columns: "p" gives the server name "p" and the
        // display name "Shown p".
        std::vector<json> params = {row.id, row.auth_type, row.transport,
                                    row.transport == "stdio" ? json(python()) : json(nullptr), args.dump(),
                                    row.refs.dump(), row.inputs.dump(), row.status, row.auto_connect, row.tool_count,
                                    row.source_kind};
        auto written = run(runtime, engine->writer().exec_raw_with_params(
                                        "INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, "
                                        "category, provider, official_status, auth_type, transport, command, args_json, "
                                        "env_credential_refs, non_secret_inputs_json, approval_policy, risk_level, "
                                        "status, auto_connect, tool_count, source_kind) VALUES (?1, ?1, 'Shown ' || ?1, "
                                        "'custom', 'user', 'custom', ?2, ?3, ?4, ?5, ?6, ?7, 'all_ask', 'high', ?8, ?9, "
                                        "?10, ?11)",
                                        params));
        ASSERT_TRUE(written) << format_app_error(written.error());
    }
    // Plugin "p" enabled with a copy of the scripted server at `script`, whose program a test may
    // take away; the number of its tools, empty when it could not be enabled.
    std::string enable_copied_server(std::filesystem::path const& script)
    {
        // The seeded row points at the shared fixture, so its arguments are rewritten to the copy
        // before the enable. Renaming the copy later takes the program from this plugin without
        // touching the fixture other tests start.
        std::filesystem::copy_file(fixtures_dir / "scripted_server.py", script);
        seed({.id = "p"});
        auto pointed = run(runtime, engine->writer().exec_raw_with_params(
                                        "UPDATE mcp_plugin_configs SET args_json = ? WHERE plugin_id = 'p'",
                                        {json::array({script.string(), "normal"}).dump()}));
        // EXPECT is used because the fatal ASSERT macros need a function returning void. The empty
        // string tells the caller that the setup failed, and callers assert on it before going on.
        EXPECT_TRUE(pointed);
        auto enabled = enable("p");
        EXPECT_TRUE(enabled) << (enabled ? "" : enabled.error().message());
        return pointed && enabled ? std::to_string(enabled->tool_count) : std::string();
    }
    Result<McpEnableResult> enable(std::string id, std::map<std::string, std::string> inputs = {},
                                       bool auto_connect = true)
    {
        return run(runtime, enable_mcp_plugin(services, McpPluginEnableRequest{std::move(id), std::move(inputs), auto_connect},
                                              std::nullopt, std::nullopt));
    }
};

TEST_F(PluginLifecycleTest, EnableStoresTheSecretPublishesTheToolsAndDisableWithdrawsThem)
{
    // The inputs name API_KEY as a credential still to be filled in, which is what lets the enable
    // accept a value for it. Compare the "declared" case below, where api_key without such an
    // entry is refused.
    seed({.id = "p", .auth_type = "api_key", .inputs = {{"missing_credentials", {"API_KEY"}}}});
    // The spaces around the secret are deliberate: "  sk-secret  " must reach the keyring as
    // "sk-secret".
    auto enabled = enable("p", {{"API_KEY", "  sk-secret  "}});
    ASSERT_TRUE(enabled) << enabled.error().message();
    EXPECT_GT(enabled->tool_count, 0u);
    EXPECT_EQ(enabled->server_name, "p");
    auto answer = mcp_enable_result_json(*enabled);
    EXPECT_EQ(answer["plugin"]["status"], "enabled");
    EXPECT_EQ(answer["plugin"]["toolCount"], enabled->tool_count);
    EXPECT_EQ(text("SELECT status || ':' || tool_count || ':' || auto_connect AS v FROM mcp_plugin_configs"),
              "enabled:" + std::to_string(enabled->tool_count) + ":1");
    // The secret itself stays out of the database. The row maps the key to the id "mcp:p:API_KEY",
    // the credential row under that id says which service and account hold it, and the memory
    // keyring has the value. These checks follow that chain link by link.
    EXPECT_EQ(text("SELECT env_credential_refs AS v FROM mcp_plugin_configs"), R"({"API_KEY":"mcp:p:API_KEY"})");
    EXPECT_EQ(text("SELECT encrypted_data AS v FROM connector_credentials WHERE id = 'mcp:p:API_KEY'"),
              R"({"account":"mcp:p:API_KEY","key":"API_KEY","plugin_id":"p","provider":"system_keyring","service":"tarvex.mcp"})");
    EXPECT_EQ(text("SELECT connector AS v FROM connector_credentials"), "mcp:p");
    EXPECT_EQ(memory->entry("tarvex.mcp", "mcp:p:API_KEY"), "sk-secret");
    EXPECT_EQ(text("SELECT group_concat(action || '/' || status || '/' || message) AS v FROM mcp_plugin_events"),
              "enable/ok/MCP 插件已启用");
    EXPECT_EQ(tools_of("p"), enabled->tool_count);
    EXPECT_EQ(mcp_market_events().back().message, "已启用 Shown p。");

    auto disabled = run(runtime, disable_mcp_plugin(services, "p"));
    ASSERT_TRUE(disabled) << disabled.error().message();
    EXPECT_EQ(disabled->install_status, McpPluginInstallStatus::Enabled); // as read before the disable
    EXPECT_EQ(text("SELECT status || ':' || tool_count || ':' || ifnull(last_error, '-') AS v FROM mcp_plugin_configs"),
              "draft:0:-");
    // The stored draft state is not enough: the tools must leave the registry and the server must
    // be gone too, or callers could still reach a disabled plugin.
    EXPECT_EQ(tools_of("p"), 0u);
    EXPECT_FALSE(live("p"));
    EXPECT_EQ(mcp_market_events().back().message, "已停用 Shown p。");
    EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) AS v FROM mcp_plugin_events WHERE action = 'disable'"), "1");

    // Re-enable with the secret left blank: the stored reference is carried over.
    auto again = enable("p", {{"API_KEY", "   "}});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(text("SELECT env_credential_refs AS v FROM mcp_plugin_configs"), R"({"API_KEY":"mcp:p:API_KEY"})");
    EXPECT_EQ(memory->entry("tarvex.mcp", "mcp:p:API_KEY"), "sk-secret");
}

// Each refused or failed enable: its text, the row it leaves, and no server or tool behind.
TEST_F(PluginLifecycleTest, EnableFailuresGiveTheirTextAndLeaveTheDocumentedRow)
{
    struct Case {
        Row row;
        std::map<std::string, std::string> inputs;
        std::string text; // exact, or a prefix when it ends with ": "
        std::string row_after; // status:tool_count:last_error
        std::string events;    // actions/statuses written: none, the failure's one record is the command's
    };
    // The row shows how far each enable got. The refusals on authentication evidence
    // (unknown-auth, declared, unauthorised) leave the draft as it was, while the other seeded
    // cases end as needs_config with mcp_enable_failed. An empty text means the message is not
    // compared.
    std::vector<Case> const cases = {
        {{.id = "unknown-row-absent"}, {}, "MCP 插件不存在: missing", "", ""},
        {{.id = "zero", .mode = "no-tools"}, {}, std::string(mcp_zero_tools_text), "needs_config:0:mcp_enable_failed",
         ""},
        {{.id = "wide", .mode = "too-many-tools"},
         {},
         "业务校验失败: MCP tools/list response exceeds discovery safety limits",
         "needs_config:0:mcp_enable_failed",
         ""},
        {{.id = "dies", .mode = "die-on-list"}, {}, "", "needs_config:0:mcp_enable_failed", ""},
        {{.id = "mute", .mode = "silent-init"}, {}, "", "needs_config:0:mcp_enable_failed", ""},
        {{.id = "collide"},
         {},
         "业务校验失败: MCP tool alias conflicts with an existing capability: mcp__collide__plain",
         "needs_config:0:mcp_enable_failed",
         ""},
        {{.id = "unknown-auth", .inputs = {{"auth_unknown", true}}},
         {},
         "配置来源未提供可信的认证结论；已拒绝启动 MCP，请重新导入并确认认证要求。",
         "draft:0:-",
         ""},
        {{.id = "declared", .auth_type = "api_key"},
         {},
         "配置来源声明需要认证，但未提供可验证的配置项；已拒绝启动 MCP，请重新导入配置。",
         "draft:0:-",
         ""},
        {{.id = "arg-secret",
          .auth_type = "api_key",
          .inputs = {{"missing_credentials", {"API_KEY"}}},
          .extra_args = {"--key=<API-KEY>"}},
         {{"API_KEY", "sk"}},
         "Shown arg-secret 需要把密钥放进命令参数，当前安全策略不允许这样启用。",
         "needs_config:0:mcp_enable_failed",
         ""},
        {{.id = "unauthorised", .auth_type = "oauth", .inputs = {{"remote_url", "https://mcp.example/mcp"}},
          .transport = "http"},
         {},
         "请先在插件详情完成 OAuth 授权，再启用。",
         "draft:0:-",
         ""},
        {{.id = "no-yaml",
          .mode = "startup-failure",
          .extra_args = {(directory.path() / "no-yaml.log").string(), "ModuleNotFoundError: No module named 'yaml'"}},
         {},
         "",
         "needs_config:0:mcp_enable_failed",
         ""},
        {{.id = "no-secret", .auth_type = "api_key", .inputs = {{"missing_credentials", {"API_KEY"}}}},
         {},
         "缺少必填配置: API_KEY",
         "needs_config:0:mcp_enable_failed",
         ""},
    };
    // An alias is built as mcp__, the server name, two underscores and the tool name, so tool
    // "plain" of server "collide" gives mcp__collide__plain. Registering a built-in under that
    // name first makes the publication of that one plugin clash.
    ASSERT_TRUE(run(runtime, registry->register_legacy_tool(tools::RegisteredTool{
                                 std::nullopt, "mcp__collide__plain", "built-in", json::object(), nullptr})));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.row.id);
        // Only the server that never answers initialize is waited for until the handshake's limit.
        timing = client::McpTimingPolicy{};
        // The limit is shortened for this case alone, since it must run out before the enable can
        // fail. The policy is reset at the start of each round, so the short limit does not carry
        // over to the next server.
        if (c.row.mode == "silent-init")
            timing.stdio_handshake = std::chrono::milliseconds(1500);
        // Cleared in each round so that the final comparison sees the events of this case alone.
        ASSERT_TRUE(run(runtime, engine->writer().exec_raw_with_params("DELETE FROM mcp_plugin_events", {})));
        bool const absent = c.row.id == "unknown-row-absent";
        if (!absent)
            seed(c.row);
        auto failed = enable(absent ? "missing" : c.row.id, c.inputs);
        ASSERT_FALSE(failed);
        if (c.row.id == "no-yaml") {
            // The Python error given to the script as an argument has to survive into the enable's
            // message, because the classifier works from that text. From "No module named 'yaml'"
            // it must extract yaml as moduleName and choose dependency_missing.
            auto failure = classify_mcp_enable_failure(failed.error().message());
            EXPECT_EQ(failure.safe_params, (std::map<std::string, std::string>{{"moduleName", "yaml"}})) << failed.error().message();
            EXPECT_EQ(failure.kind, "dependency_missing");
        }
        // The refusals of the policy are told apart from faults by their kind.
        static std::map<std::string, AppErrorKind> const refusal_kinds = {
            {"declared", AppErrorKind::SecurityViolation},
            {"arg-secret", AppErrorKind::SecurityViolation},
            {"unauthorised", AppErrorKind::Validation},
            {"no-secret", AppErrorKind::InvalidInput},
        };
        if (auto refusal = refusal_kinds.find(c.row.id); refusal != refusal_kinds.end()) {
            EXPECT_EQ(failed.error().kind(), refusal->second);
        }
        // A text ending in ": " is compared as a prefix, which allows for a variable tail;
        // otherwise the whole message must match.
        if (!c.text.empty() && c.text.ends_with(": ")) {
            EXPECT_TRUE(failed.error().message().starts_with(c.text)) << failed.error().message();
        } else if (!c.text.empty()) {
            EXPECT_EQ(failed.error().message(), c.text);
        }
        if (!absent) {
            EXPECT_EQ(text("SELECT status || ':' || tool_count || ':' || ifnull(last_error, '-') AS v FROM "
                           "mcp_plugin_configs WHERE plugin_id = '" + c.row.id + "'"),
                      c.row_after);
            EXPECT_FALSE(live(c.row.id));
            if (c.row.id != "collide") { // the built-in tool keeps its name
                EXPECT_EQ(tools_of(c.row.id), 0u);
            }
        }
        // group_concat over no rows gives NULL, which ifnull turns into an empty string to compare
        // with c.events.
        EXPECT_EQ(text("SELECT ifnull(group_concat(action || '/' || status), '') AS v FROM mcp_plugin_events"), c.events);
    }
    EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) AS v FROM connector_credentials"), "0"); // a refused secret is never stored
}

TEST_F(PluginLifecycleTest, AnEnabledPluginKeepsItsRowAndServerWhenAReEnableFails)
{
    seed({.id = "p"});
    auto first = enable("p");
    ASSERT_TRUE(first) << first.error().message();
    // Taken while the first server is live, and compared at the end with both the stored
    // tool_count and the registry.
    auto const tools = tools_of("p");
    // The server now lists nothing: the previous live server and the row stay as they were.
    ASSERT_TRUE(run(runtime, engine->writer().exec_raw_with_params(
                                 "UPDATE mcp_plugin_configs SET args_json = ? WHERE plugin_id = 'p'",
                                 {json::array({(fixtures_dir / "scripted_server.py").string(), "no-tools"}).dump()})));
    // This enable starts a server that answers with an empty tool list. The new server must be
    // judged before the old one is given up; stopping the old one first would leave the plugin
    // with neither.
    auto failed = enable("p");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), mcp_zero_tools_text);
    EXPECT_EQ(failed.error().kind(), AppErrorKind::Validation);
    EXPECT_EQ(text("SELECT status || ':' || tool_count AS v FROM mcp_plugin_configs"),
              "enabled:" + std::to_string(tools));
    EXPECT_TRUE(live("p"));
    EXPECT_EQ(tools_of("p"), tools);
}

// A call that cannot bring its stdio server back (its restart fails, or the restarts in a row are
// spent) marks the row "failed" with what happened; an answered call, or a re-enable, sets it back.
TEST_F(PluginLifecycleTest, AServerThatCannotBeBroughtBackShowsItInItsRowUntilACallIsAnswered)
{
    // Subscribes the rows to the outcome of calls, so it has to come before the first call. The
    // later checks that the row turns "failed" and back to "enabled" depend on it.
    follow_mcp_call_health(services);
    TempDirectory folder;
    auto const script = folder.path() / "server.py";
    auto const count = enable_copied_server(script);
    ASSERT_FALSE(count.empty());
    auto call = [&](std::string tool) {
        return run(runtime, call_mcp_server_tool(*manager, "p", std::move(tool), json::object()));
    };
    auto row = [&] {
        return text("SELECT status || ':' || tool_count || ':' || ifnull(last_error, '-') AS v FROM mcp_plugin_configs");
    };
    // The row may be written after the call has returned, so this polls for the expected start. It
    // then returns the row as read last, whether or not the wait succeeded, so that a failing
    // check prints the real content.
    auto shows = [&](std::string const& start) {
        tarvex::testing::eventually([&] { return row().starts_with(start); });
        return row();
    };
    auto const gone = "failed:" + count + ":MCP 服务器 p 的进程已退出或不再读取输入，重新启动失败: ";

    // The process ends, and its program is gone too: the restart at the next call fails.
    EXPECT_FALSE(call("exit"));
    EXPECT_EQ(row(), "enabled:" + count + ":-"); // a failed call alone says nothing of the server
    // Renaming rather than deleting lets the test put the same program back later, at the path the
    // stored arguments still name.
    std::filesystem::rename(script, folder.path() / "away.py");
    auto failed = call("echo");
    ASSERT_FALSE(failed);
    auto marked = shows("failed:");
    EXPECT_TRUE(marked.starts_with(gone)) << marked;
    EXPECT_EQ(marked.find("OAuth"), std::string::npos) << marked;
    // The row and the call's error say the same.
    EXPECT_EQ(failed.error().message(), "调用 MCP 工具失败: " + marked.substr(("failed:" + count + ":").size()));
    // Reads the row through the loader as well, to check that the stored "failed" decodes to the
    // Failed install status.
    auto listed = run(runtime, load_installed_mcp_plugin(engine, "p"));
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->install_status, McpPluginInstallStatus::Failed);

    // The program is back: the next call starts it, is answered, and the row is enabled again.
    std::filesystem::rename(folder.path() / "away.py", script);
    EXPECT_TRUE(call("echo"));
    // The tool count stayed in the row while it was "failed", so going back to "enabled" restores
    // the first row exactly and clears last_error.
    EXPECT_EQ(shows("enabled:"), "enabled:" + count + ":-");

    // A server that ends at every call spends its restarts in a row; only a re-enable helps.
    for (int i = 0; i <= client::mcp_max_restarts_in_a_row; ++i)
        EXPECT_FALSE(call("exit")) << i;
    // The loop above runs one time more than the restart limit. With a limit of 3 there are four
    // "exit" calls: the first ends the running process and the next three each use up a restart.
    // This harmless call then finds no restart left, so it fails without being at fault.
    EXPECT_FALSE(call("echo"));
    EXPECT_TRUE(shows("failed:").starts_with(gone + "连续重启 3 次")) << row();
    // A re-enable brings up a new server with a fresh allowance of restarts, which is why the
    // "echo" below is answered although the same call failed just before.
    auto again = enable("p");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(row(), "enabled:" + count + ":-");
    EXPECT_TRUE(call("echo"));

    // A disabled plugin keeps its "draft" whatever its last calls met.
    ASSERT_TRUE(run(runtime, disable_mcp_plugin(services, "p")));
    EXPECT_EQ(row(), "draft:0:-");
}

// What a run's calls met is the health of that run: the next start connects a row a call marked
// "failed" as it connects every enabled row. A failed enable and the user's disable stay as they
// are, and a row the user keeps from auto-connecting is enabled again but not connected.
TEST_F(PluginLifecycleTest, TheNextStartConnectsARowOnlyACallMarkedFailed)
{
    follow_mcp_call_health(services);
    TempDirectory folder;
    auto const script = folder.path() / "server.py";
    auto const count = enable_copied_server(script);
    ASSERT_FALSE(count.empty());
    // Takes the id because this test keeps several rows side by side; without the filter the query
    // would see all of them.
    auto row = [&](std::string const& id) {
        return text("SELECT status || ':' || tool_count || ':' || ifnull(last_error, '-') AS v FROM mcp_plugin_configs "
                    "WHERE plugin_id = '" + id + "'");
    };
    // Its process ends, and its restart is refused once (the program is away for a moment).
    EXPECT_FALSE(run(runtime, call_mcp_server_tool(*manager, "p", "exit", json::object())));
    std::filesystem::rename(script, folder.path() / "away.py");
    EXPECT_FALSE(run(runtime, call_mcp_server_tool(*manager, "p", "echo", json::object())));
    // Waits for the mark before the test goes on: without it in the row, the pass below would have
    // nothing to set back for "p".
    tarvex::testing::eventually([&] { return row("p").starts_with("failed:"); });
    ASSERT_TRUE(row("p").starts_with("failed:" + count + ":")) << row("p");
    EXPECT_TRUE(row("p").starts_with("failed:" + count + ":MCP 服务器 p ")) << row("p");
    std::filesystem::rename(folder.path() / "away.py", script);

    // The run ends with the row as the call left it; beside it, rows of the other kinds.
    ASSERT_TRUE(run(runtime, unregister_mcp_server(*manager, "p")));
    // Seeded as "failed" with no error text and with auto-connect off. The pass must set the
    // status back to "enabled" and keep the 2 tools, yet start no server.
    seed({.id = "unasked", .status = "failed", .tool_count = 2, .auto_connect = 0});
    seed({.id = "refused", .status = "draft", .auto_connect = 1});
    auto const refusal = classify_mcp_enable_failure("tools/list failed");
    // Recording an enable failure writes its own text to last_error and sets the row to
    // "failed:0:...". So "refused" has the same status as "p" and auto-connect on, but must be
    // left exactly as it is. The row is read just after this to compare later.
    ASSERT_TRUE(run(runtime, record_mcp_enable_failure(*engine, "refused", refusal)));
    seed({.id = "disabled", .status = "draft", .auto_connect = 1});
    auto const refused_row = row("refused");
    ASSERT_TRUE(refused_row.starts_with("failed:0:")) << refused_row;

    // The second step is a callback answering a fixed path, so no real browser profile is needed
    // to run the pass.
    auto steps = McpAutoConnectSteps{{}, [] { return Result<std::filesystem::path>("/profile"); }};
    auto pass = run(runtime, auto_connect_mcp_plugins(services, steps));
    ASSERT_TRUE(pass) << pass.error().message();
    EXPECT_EQ(row("p"), "enabled:" + count + ":-");
    EXPECT_TRUE(live("p"));
    EXPECT_TRUE(run(runtime, call_mcp_server_tool(*manager, "p", "echo", json::object())));
    EXPECT_EQ(row("unasked"), "enabled:2:-");
    EXPECT_FALSE(live("unasked"));
    EXPECT_EQ(row("refused"), refused_row);
    EXPECT_FALSE(live("refused"));
    EXPECT_EQ(row("disabled"), "draft:0:-");
    EXPECT_FALSE(live("disabled"));
}

// The plugin is live and stored as enabled when the last event fails: the enable answers its
// result rather than a failure the command would record as an enable error.
TEST_F(PluginLifecycleTest, AFailedFinalEventDoesNotFailALiveEnable)
{
    seed({.id = "p"});
    // RAISE(ABORT) makes each insert into the event table fail while updates of the configuration
    // still work. The enable therefore gets through its durable write and its activation, and
    // meets the error at the event.
    ASSERT_TRUE(run(runtime, engine->writer().raw_sql(
                                 "CREATE TRIGGER refuse_event BEFORE INSERT ON mcp_plugin_events "
                                 "BEGIN SELECT RAISE(ABORT, 'event refused'); END")));
    auto enabled = enable("p");
    ASSERT_TRUE(enabled) << enabled.error().message();
    EXPECT_TRUE(live("p"));
    EXPECT_EQ(text("SELECT status AS v FROM mcp_plugin_configs"), "enabled");
}

TEST_F(PluginLifecycleTest, AFailedDurableWriteRollsTheStagedServerBack)
{
    seed({.id = "p"});
    // The trigger fires just when the new status is "enabled", so it hits the durable write of the
    // enable and lets other updates through. By then the server is already running and staged,
    // which gives the rollback something to stop.
    ASSERT_TRUE(run(runtime, engine->writer().raw_sql(
                                 "CREATE TRIGGER refuse_enable BEFORE UPDATE ON mcp_plugin_configs "
                                 "WHEN NEW.status = 'enabled' BEGIN SELECT RAISE(ABORT, 'refused by test'); END")));
    auto failed = enable("p");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("refused by test"), std::string::npos) << failed.error().message();
    // The message must carry the cause and no second failure: "rollback failed" here would mean
    // the staged server could not be withdrawn.
    EXPECT_EQ(failed.error().message().find("rollback failed"), std::string::npos) << failed.error().message();
    EXPECT_FALSE(live("p"));
    EXPECT_EQ(tools_of("p"), 0u);
    EXPECT_EQ(text("SELECT status AS v FROM mcp_plugin_configs"), "draft");
    EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) AS v FROM mcp_plugin_events"), "0");
}

// A failed activation undoes the durable write: the previous configuration comes back.
TEST_F(PluginLifecycleTest, AFailedActivationRestoresTheStoredConfiguration)
{
    // Without curated entries every plugin has a row before its enable, so the path that deletes
    // a first enable's row cannot be reached here; the re-enable path writes the row back.
    seed({.id = "p", .auto_connect = 0});
    // The durable write succeeds and the publication after it is refused, so the database has
    // already changed when the failure arrives. The row was seeded with auto_connect 0 and the
    // enable asks for true: reading 0 afterwards proves that the old row was written back, not
    // just the status.
    port->fail_publish = true;
    auto failed = enable("p", {}, true);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("publication refused by test"), std::string::npos) << failed.error().message();
    EXPECT_EQ(failed.error().message().find("durable MCP rollback failed"), std::string::npos) << failed.error().message();
    // The previous configuration is back (draft, auto_connect 0), not the enabled one.
    EXPECT_EQ(text("SELECT status || ':' || tool_count || ':' || auto_connect AS v FROM mcp_plugin_configs"),
              "draft:0:0");
    EXPECT_FALSE(live("p"));
    EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) AS v FROM mcp_plugin_events"), "0");

    // The same enable succeeds once publishing works, which shows that the failed one left no
    // staged server or registered name in its way.
    port->fail_publish = false;
    ASSERT_TRUE(enable("p"));
    EXPECT_TRUE(live("p"));
}

TEST_F(PluginLifecycleTest, InstallAndStatusWritesKeepWhatTheyMust)
{
    seed({.id = "p", .source_kind = "mcp_json"});
    // Old dates and a made-up fingerprint give the columns values that a new install would not
    // produce, so a kept value can be told from a rewritten one.
    ASSERT_TRUE(run(runtime, engine->writer().exec_raw_with_params(
                                 "UPDATE mcp_plugin_configs SET created_at = '2020-01-01 00:00:00', enabled_at = "
                                 "'2021-01-01 00:00:00', launch_fingerprint = 'fp', last_error = 'old' WHERE plugin_id = 'p'",
                                 {})));
    auto entry = run(runtime, load_installed_mcp_plugin(engine, "p"));
    ASSERT_TRUE(entry) << entry.error().message();
    McpLaunchConfig remote;
    remote.plugin_id = remote.server_name = "p";
    remote.transport = "http";
    // Installing over an existing row replaces the launch columns: the remote configuration has no
    // command or arguments, so they become NULL and []. The creation date, enable date,
    // fingerprint and source kind survive, and the old error is cleared.
    ASSERT_TRUE(run(runtime, install_mcp_catalog_entry(*engine, *entry, remote)));
    EXPECT_EQ(text("SELECT created_at || '|' || enabled_at || '|' || launch_fingerprint || '|' || source_kind || '|' || "
                   "ifnull(last_error, '-') || '|' || ifnull(command, 'NULL') || '|' || args_json AS v FROM "
                   "mcp_plugin_configs"),
              "2020-01-01 00:00:00|2021-01-01 00:00:00|fp|mcp_json|-|NULL|[]");

    // Zero tools are refused for "enabled" alone; the "failed" write below passes the same count
    // and is accepted.
    EXPECT_EQ(run(runtime, update_mcp_plugin_status(*engine, "p", "enabled", std::nullopt, 0)).error().message(),
              "MCP tools/list returned zero tools; refusing to mark the plugin enabled.");
    ASSERT_TRUE(run(runtime, update_mcp_plugin_status(*engine, "p", "failed", "x", 0)));
    // enabled_at moves when the new status is "enabled" and not on other status changes, so it
    // keeps telling when the plugin was last enabled.
    EXPECT_EQ(text("SELECT enabled_at AS v FROM mcp_plugin_configs"), "2021-01-01 00:00:00");
    ASSERT_TRUE(run(runtime, update_mcp_plugin_status(*engine, "p", "enabled", std::nullopt, 3)));
    EXPECT_NE(text("SELECT enabled_at AS v FROM mcp_plugin_configs"), "2021-01-01 00:00:00");
    // An id without a row updates nothing and still counts as success, so callers cannot use this
    // result to learn whether the plugin exists.
    ASSERT_TRUE(run(runtime, update_mcp_plugin_status(*engine, "nobody", "draft", std::nullopt, 0)));
    // Two identical events in a row must get ids of their own. They also carry no plugin, which is
    // stored as NULL.
    ASSERT_TRUE(run(runtime, record_mcp_plugin_event(*engine, "enable", "ok", "m", std::nullopt)));
    ASSERT_TRUE(run(runtime, record_mcp_plugin_event(*engine, "enable", "ok", "m", std::nullopt)));
    EXPECT_EQ(text("SELECT CAST(count(DISTINCT id) AS TEXT) || ':' || ifnull(max(plugin_id), 'NULL') AS v FROM "
                   "mcp_plugin_events"),
              "2:NULL");
}

TEST_F(PluginLifecycleTest, AuthenticationEvidenceVerdicts)
{
    struct Case {
        Row row;
        McpAuthVerdict verdict;
        bool material;
    };
    // Market and bundle rows are exempt although they declare api_key. The comparison with "none"
    // is case-sensitive, so "None" counts as a declared scheme. A missing_credentials list with a
    // number in it is not taken as a list of keys, which leaves "mixed" at NoAuth. Key names or
    // stored references alone count as material: "missing" has no secret yet and still gives true.
    std::vector<Case> const cases = {
        {{.id = "market", .auth_type = "api_key", .source_kind = "market"}, McpAuthVerdict::NotApplicable, false},
        {{.id = "bundle", .auth_type = "api_key", .source_kind = "bundle"}, McpAuthVerdict::NotApplicable, false},
        {{.id = "missing", .inputs = {{"missing_credentials", {"API_KEY"}}}}, McpAuthVerdict::Unverified, true},
        {{.id = "capital", .auth_type = "None"}, McpAuthVerdict::AuthDeclared, false},
        {{.id = "unknown", .inputs = {{"auth_unknown", true}}}, McpAuthVerdict::Unverified, false},
        {{.id = "mixed", .inputs = {{"missing_credentials", {"A", 1}}}}, McpAuthVerdict::NoAuth, false},
        {{.id = "legacy", .refs = {{"K", "id"}}, .source_kind = "legacy_registration"}, McpAuthVerdict::Unverified, true},
        {{.id = "plain"}, McpAuthVerdict::NoAuth, false},
    };
    for (auto const& c : cases) {
        seed(c.row);
        auto evidence = run(runtime, check_mcp_auth_evidence(*engine, c.row.id));
        ASSERT_TRUE(evidence) << c.row.id;
        EXPECT_EQ(evidence->verdict, c.verdict) << c.row.id;
        EXPECT_EQ(evidence->has_credential_material, c.material) << c.row.id;
    }
    // No row is a successful answer with NotApplicable, the same verdict as for market and bundle
    // rows.
    auto none = run(runtime, check_mcp_auth_evidence(*engine, "absent"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->verdict, McpAuthVerdict::NotApplicable);

    // The bundle row's draft takes its own launch columns and the imported note.
    auto entry = run(runtime, load_installed_mcp_plugin(engine, "bundle"));
    ASSERT_TRUE(entry);
    auto draft = run(runtime, assess_mcp_launch_readiness(*engine, *entry));
    ASSERT_TRUE(draft) << draft.error().message();
    EXPECT_EQ(draft->command, python());
    // The two arguments are the script path and the mode that seed wrote, so the draft was built
    // from the row itself.
    EXPECT_EQ(draft->args.size(), 2u);
    EXPECT_EQ(draft->notes.size(), 1u);
}

TEST_F(PluginLifecycleTest, TheFailureRecordSetsTheRowUnlessItIsEnabled)
{
    seed({.id = "a"});
    seed({.id = "b"});
    seed({.id = "on", .status = "enabled", .tool_count = 3});
    struct Case {
        std::string id;
        std::string text;
        std::string row;
    };
    // The text decides the status: a missing secret is something the user can fill in, hence
    // needs_config, while a failed tool listing gives failed. For "on" the same listing failure
    // changes nothing, because a working plugin must not be marked down by a failed attempt.
    Case const cases[] = {
        {"a", "MCP 密钥不存在，请重新填写配置。", "needs_config:0"},
        {"b", "tools/list failed", "failed:0"},
        {"on", "tools/list failed", "enabled:3"},
    };
    for (auto const& c : cases) {
        auto failure = classify_mcp_enable_failure(c.text);
        auto recorded = run(runtime, record_mcp_enable_failure(*engine, c.id, failure));
        ASSERT_TRUE(recorded) << c.id;
        auto const where = " FROM mcp_plugin_configs WHERE plugin_id = '" + c.id + "'";
        EXPECT_EQ(text("SELECT status || ':' || tool_count AS v" + where), c.row);
        if (c.id != "on") {
            EXPECT_EQ(text("SELECT last_error AS v" + where), mcp_import_last_error_json(failure));
        }
        // The event is written in all three cases, also for the enabled plugin whose row stays
        // untouched. The incident id serves as the event's id, so a reported incident leads
        // straight to its row.
        EXPECT_EQ(text("SELECT message AS v FROM mcp_plugin_events WHERE id = '" + failure.incident_id + "'"),
                  mcp_import_event_message(failure));
    }
}

TEST_F(PluginLifecycleTest, RemovalTakesEverythingOfABundlePluginAndNothingElse)
{
    // Both plugins are seeded alike, with the same source kind, a connector secret and an OAuth
    // entry. They differ in the id alone, so it is the "bundle-" prefix that decides what a
    // removal may delete.
    for (std::string id : {"bundle-x", "plain"}) {
        seed({.id = id});
        auto stored = run(runtime, store_mcp_connector_credential(secrets, id, "TOKEN", "s", *engine));
        ASSERT_TRUE(stored);
        ASSERT_TRUE(secrets->set_secret(mcp_oauth_account_name(id), "{}"));
    }
    memory->fail_writes(false);
    for (int round = 0; round < 2; ++round) { // a second removal finds nothing and succeeds
        // Both calls succeed in both rounds, although the one for "plain" removes nothing. A
        // caller cannot tell from the result whether something was deleted.
        ASSERT_TRUE(run(runtime, remove_mcp_plugin(services, "bundle-x")));
        ASSERT_TRUE(run(runtime, remove_mcp_plugin(services, "plain")));
    }
    EXPECT_EQ(text("SELECT group_concat(plugin_id) AS v FROM mcp_plugin_configs"), "plain");
    EXPECT_EQ(text("SELECT group_concat(id) AS v FROM connector_credentials"), "mcp:plain:TOKEN");
    EXPECT_FALSE(memory->entry("tarvex.mcp", "mcp:bundle-x:TOKEN"));
    EXPECT_FALSE(memory->entry("tarvex.mcp", "mcp-oauth:bundle-x"));
    EXPECT_TRUE(memory->entry("tarvex.mcp", "mcp-oauth:plain"));
}

TEST_F(PluginLifecycleTest, LaunchRowsDecodeByTheirColumnRules)
{
    struct Case {
        std::string columns; // SELECT list producing one row
        std::string expected; // transport|command|args|inputs|count, or an error fragment
    };
    // The first row shows the tolerant rules: a NULL transport becomes stdio, NULL inputs become
    // {}, a count of -3 becomes 0 and an auto_connect of 2 counts as true. The last three hold
    // valid JSON of the wrong type, and the error must name the column at fault.
    Case const cases[] = {
        {"'p' AS plugin_id, 's' AS server_name, NULL AS transport, NULL AS command, '[]' AS args_json, "
         "'{}' AS env_credential_refs, NULL AS non_secret_inputs_json, 'draft' AS status, 2 AS auto_connect, "
         "-3 AS tool_count",
         "stdio|-|[]|{}|0|1"},
        {"'p' AS plugin_id, 's' AS server_name, 'http' AS transport, 'x' AS command, '[\"a\"]' AS args_json, "
         "'{\"K\":\"id\"}' AS env_credential_refs, '{\"b\":1,\"a\":2}' AS non_secret_inputs_json, 'enabled' AS status, "
         "0 AS auto_connect, 7 AS tool_count",
         "http|x|[\"a\"]|{\"a\":2,\"b\":1}|7|0"},
        {"'p' AS plugin_id, 's' AS server_name, 'stdio' AS transport, NULL AS command, '{}' AS args_json, "
         "'{}' AS env_credential_refs, '{}' AS non_secret_inputs_json, 'draft' AS status, 0 AS auto_connect, "
         "0 AS tool_count",
         "error:args_json"},
        {"'p' AS plugin_id, 's' AS server_name, 'stdio' AS transport, NULL AS command, '[]' AS args_json, "
         "'{}' AS env_credential_refs, '[]' AS non_secret_inputs_json, 'draft' AS status, 0 AS auto_connect, "
         "0 AS tool_count",
         "error:non_secret_inputs_json"},
        {"'p' AS plugin_id, 's' AS server_name, 'stdio' AS transport, NULL AS command, '[]' AS args_json, "
         "'{\"K\":1}' AS env_credential_refs, '{}' AS non_secret_inputs_json, 'draft' AS status, 0 AS auto_connect, "
         "0 AS tool_count",
         "error:env_credential_refs"},
    };
    for (auto const& c : cases) {
        // Two results are nested on purpose. The outer one is the database read, the inner one the
        // decoder's verdict, so a case that expects a decoding error cannot be satisfied by a
        // faulty query.
        auto decoded = run(runtime, engine->read<Result<McpLaunchConfig>>(
                                        [sql = "SELECT " + c.columns](storage::Connection& connection)
                                            -> Result<Result<McpLaunchConfig>> {
                                            // TRY leaves the lambda with the error when the query
                                            // fails. The row may be dereferenced without a check
                                            // because a SELECT of constants without a table yields
                                            // exactly one row.
                                            auto row = TRY(connection.query_row(sql));
                                            return decode_mcp_launch_row(*row);
                                        }));
        ASSERT_TRUE(decoded);
        if (c.expected.starts_with("error:")) {
            ASSERT_FALSE(*decoded) << c.columns;
            EXPECT_NE(decoded->error().message().find(c.expected.substr(6)), std::string::npos) << decoded->error().message();
            continue;
        }
        ASSERT_TRUE(*decoded) << decoded->error().message();
        auto const& config = **decoded;
        // Joins the decoded fields with "|" to compare them in one go; "-" stands for an absent
        // command. The JSON objects dump with sorted keys, so the input {"b":1,"a":2} appears as
        // {"a":2,"b":1}.
        auto got = config.transport + "|" + config.command.value_or("-") + "|" + json(config.args).dump() + "|" +
                   config.non_secret_inputs.dump() + "|" + std::to_string(config.tool_count) + "|" +
                   (config.auto_connect ? "1" : "0");
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(PluginLifecycleTest, TheConnectionSpecPlacesSecretsAndChoosesTheBearer)
{
    // Stores a secret and returns its credential id, which is what a configuration refers to; the
    // secret itself never goes into the references.
    auto store = [&](std::string plugin, std::string key, std::string secret) {
        auto id = run(runtime, store_mcp_connector_credential(secrets, plugin, key, secret, *engine));
        EXPECT_TRUE(id);
        return id.value_or("");
    };
    auto remote = [](std::string id, std::string transport, std::map<std::string, std::string> refs) {
        McpLaunchConfig config;
        config.plugin_id = config.server_name = std::move(id);
        config.transport = std::move(transport);
        config.env_credential_refs = std::move(refs);
        // The address ends in "/" on purpose: the OAuth part below compares it with a grant
        // recorded without the slash, and the transport must keep it as given.
        config.non_secret_inputs = {{"remote_url", "https://mcp.example/mcp/"}};
        return config;
    };
    auto build = [&](McpLaunchConfig const& config) {
        return run(runtime, build_mcp_connection_spec(*engine, secrets, config, std::nullopt));
    };
    auto const header = store("r", "HTTP_HEADER::X-Api", "h-secret");
    auto const named = store("r", "AUTHORIZATION", "bearer-secret");
    auto const other = store("r", "OTHER", "other-secret");
    auto const only = store("r", "ONLY", "only-secret");

    struct Case {
        std::map<std::string, std::string> refs;
        std::optional<std::string> bearer;
    };
    // A key with the HTTP_HEADER:: prefix becomes a header and is no candidate for the bearer.
    // Among the others, AUTHORIZATION wins by name, and a single secret is used whatever its name.
    // Guessing between two unnamed ones could send a secret to a server it was not meant for.
    Case const cases[] = {
        {{{"HTTP_HEADER::X-Api", header}}, std::nullopt},
        {{{"ONLY", only}}, "only-secret"},
        {{{"AUTHORIZATION", named}, {"OTHER", other}}, "bearer-secret"},
        {{{"ONLY", only}, {"OTHER", other}}, std::nullopt}, // which of two secrets? neither
    };
    for (auto const& c : cases) {
        auto server_config = build(remote("r", "http", c.refs));
        ASSERT_TRUE(server_config) << server_config.error().message();
        auto const& http = std::get<McpStreamableHttpTransport>(server_config->transport);
        EXPECT_EQ(http.auth_token, c.bearer);
        EXPECT_EQ(http.url, "https://mcp.example/mcp/");
    }
    // The prefix is cut off, so the header is called X-Api. That secret must not appear in the
    // environment as well; ONLY is the one entry left there.
    auto with_header = build(remote("r", "sse", {{"HTTP_HEADER::X-Api", header}, {"ONLY", only}}));
    ASSERT_TRUE(with_header);
    EXPECT_EQ(std::get<McpSseTransport>(with_header->transport).headers,
              (std::map<std::string, std::string>{{"X-Api", "h-secret"}}));
    EXPECT_EQ(with_header->env, (std::map<std::string, std::string>{{"ONLY", "only-secret"}}));

    // An OAuth grant is sent only to the address it was granted for (trailing "/" aside); the
    // stored metadata and a fresh token need no network.
    std::string const metadata =
        R"({"authorization_endpoint":"https://mcp.example/a","token_endpoint":"https://mcp.example/t"})";
    ASSERT_TRUE(secrets->set_secret(mcp_oauth_account_name("r"),
                                    R"({"client_id":"c","token_response":{"access_token":"granted","token_type":"bearer"}})"));
    for (std::string granted : {"https://mcp.example/mcp", "https://elsewhere.example/mcp"}) {
        ASSERT_TRUE(run(runtime, execute_mcp_oauth_write(
                                     *engine,
                                     "INSERT OR REPLACE INTO mcp_oauth_credentials (plugin_id, authorization_server_url, "
                                     "client_id, granted_scopes_json, has_client_secret, metadata_json, credential_id) "
                                     "VALUES ('r', ?, 'c', '[]', 0, ?, 'mcp-oauth:r')",
                                     {granted, metadata})));
        // The configuration also refers to ONLY, which would be the bearer by the rule above. The
        // OAuth token has to win over it.
        auto server_config = build(remote("r", "http", {{"ONLY", only}}));
        if (granted == "https://mcp.example/mcp") {
            ASSERT_TRUE(server_config) << server_config.error().message();
            EXPECT_EQ(std::get<McpStreamableHttpTransport>(server_config->transport).auth_token, "granted");
        } else {
            // When the grant belongs to another address the build fails outright. Falling back to
            // the ONLY secret would hide from the user that a new authorisation is needed.
            EXPECT_EQ(server_config.error().message(), mcp_oauth_expired_text);
        }
    }

    struct Failure {
        McpLaunchConfig config;
        std::string text;
    };
    auto no_url = remote("n", "http", {});
    // The key is present but holds a number, which must be reported like an absent address.
    no_url.non_secret_inputs = {{"remote_url", 5}};
    auto stdio = remote("s", "stdio", {});
    auto odd = remote("o", "HTTP", {});
    // "mcp:g:K" has the form of a credential id but was never stored, so the lookup already fails
    // at the credential row. For "g2" that row exists and the keyring entry is deleted afterwards.
    // The user gets the same advice, but the second text carries the "非法输入" prefix of another
    // error kind.
    auto gone_row = remote("g", "sse", {{"K", "mcp:g:K"}});
    auto gone_secret = remote("g2", "sse", {{"K", store("g2", "K", "v")}});
    ASSERT_TRUE(secrets->delete_secret("mcp:g2:K"));
    auto npx = remote("x", "stdio", {});
    npx.command = "npx";
    // The transport name is matched exactly, so "HTTP" is unknown although "http" works. The npx
    // case fails because `build` passes no value for the last argument, and the command is not
    // looked for elsewhere on the machine.
    std::vector<Failure> const failures = {
        {no_url, "缺少远程 MCP 地址"},
        {stdio, "缺少 MCP 启动命令"},
        {odd, "暂不支持 MCP 连接方式: HTTP"},
        {gone_row, "MCP 密钥不存在，请重新填写配置。"},
        {gone_secret, "非法输入: MCP 密钥不存在，请重新填写配置。"},
        {npx, "Tarvex 托管 Node runtime 不可用，无法稳定启动 MCP 命令: npx"},
    };
    for (auto const& f : failures)
        EXPECT_EQ(build(f.config).error().message(), f.text) << f.config.plugin_id;
}

TEST_F(PluginLifecycleTest, AutoConnectReconnectsGoodPluginsAndSortsFailures)
{
    seed({.id = "good", .status = "enabled", .tool_count = 2, .auto_connect = 1});
    // The reference names a credential that was never stored, so this plugin fails while its
    // configuration is being built, before a server starts.
    seed({.id = "secretless", .status = "enabled", .tool_count = 2, .auto_connect = 1, .refs = {{"K", "mcp:secretless:K"}}});
    seed({.id = "empty", .mode = "no-tools", .status = "enabled", .tool_count = 2, .auto_connect = 1});
    // Stored with the scripted server's arguments rather than the ones the application generates
    // for its browser plugin, so the pass takes it for an outdated configuration and asks for a
    // restart of the browser.
    seed({.id = "playwright", .status = "enabled", .tool_count = 2, .auto_connect = 1});
    seed({.id = "manual", .status = "enabled", .tool_count = 2, .auto_connect = 0});
    auto steps = McpAutoConnectSteps{{}, [] { return Result<std::filesystem::path>("/profile"); }};
    auto pass = run(runtime, auto_connect_mcp_plugins(services, steps));
    ASSERT_TRUE(pass) << pass.error().message();

    EXPECT_TRUE(live("good"));
    EXPECT_GT(tools_of("good"), 0u);
    for (std::string id : {"secretless", "empty", "playwright", "manual"})
        EXPECT_FALSE(live(id)) << id;
    auto row = [&](std::string id) {
        return text("SELECT status || ':' || tool_count || ':' || ifnull(last_error, '-') AS v FROM mcp_plugin_configs "
                    "WHERE plugin_id = '" + id + "'");
    };
    // A reconnect leaves the row alone: the count is still the seeded 2, whatever the live server
    // listed.
    EXPECT_EQ(row("good"), "enabled:2:-");
    // A secret that is gone needs the user, so the row leaves "enabled" and the next start will
    // not try it again. The empty tool list of the next plugin may pass by itself, so that row
    // stays as it was.
    EXPECT_EQ(row("secretless"), "needs_config:0:MCP 密钥不存在，请重新填写配置。");
    EXPECT_EQ(row("empty"), "enabled:2:-"); // retried at the next start
    EXPECT_EQ(row("playwright"), "needs_config:0:浏览器控制配置版本过旧，需要重新启动 Tarvex 专属 Chrome。");
    EXPECT_EQ(row("manual"), "enabled:2:-");
    // One event in all: the discovery failure, which its row does not show. The two needs_config
    // rows explain themselves through last_error and add none.
    EXPECT_EQ(text("SELECT group_concat(plugin_id || '/' || message) AS v FROM mcp_plugin_events"),
              "empty/TVX-MCP-6003:tools_list:tool_discovery");

    // A row that does not read is left out of the next pass alone, and logged: the others connect.
    manager->tracker->end_all_trees(runtime, std::chrono::seconds(5));
    // An object where the argument list belongs makes the row fail to decode, as
    // LaunchRowsDecodeByTheirColumnRules shows. Auto-connect is then switched on as well, because
    // otherwise the pass would have no reason to look at the row.
    ASSERT_TRUE(run(runtime, engine->writer().exec_raw_with_params(
                                 "UPDATE mcp_plugin_configs SET args_json = '{}' WHERE plugin_id = 'manual'", {})));
    ASSERT_TRUE(run(runtime, engine->writer().exec_raw_with_params(
                                 "UPDATE mcp_plugin_configs SET auto_connect = 1 WHERE plugin_id = 'manual'", {})));
    // Has to exist before the pass starts, or the line about the row left out would not be
    // captured.
    tarvex::testing::CaptureLog log;
    auto broken = run(runtime, auto_connect_mcp_plugins(services, steps));
    ASSERT_TRUE(broken) << broken.error().message();
    EXPECT_TRUE(live("good"));
    EXPECT_GT(tools_of("good"), 0u);
    EXPECT_FALSE(live("manual"));
    // The unreadable row is not marked as failed; the log is the place where the problem shows.
    EXPECT_EQ(row("manual"), "enabled:2:-");
    bool left_out = false;
    // Looks for a log event whose "row" field names the plugin, so that the test does not depend
    // on the wording of the message.
    for (auto const& event : log.with_target("tarvex::mcp"))
        left_out = left_out || (event.fields.count("row") && event.fields.at("row") == "manual");
    EXPECT_TRUE(left_out);
}

TEST_F(PluginLifecycleTest, TheBrowserPluginStateFollowsRowLaunchAndLiveServer)
{
    auto const profile = directory.path() / "browser-profiles" / "playwright-chrome";
    auto state = [&] {
        auto loaded = run(runtime, load_playwright_plugin_state(*engine, *manager, profile));
        EXPECT_TRUE(loaded);
        return loaded ? playwright_plugin_state_json(*loaded).dump() : std::string();
    };
    // Without a row the state is not_installed, and profileReady is false because the profile
    // directory has not been created yet.
    EXPECT_EQ(state(), R"({"pluginId":"playwright","state":"not_installed","enabled":false,"profileReady":false})");
    // The arguments the application would generate for this very profile. A stored row matches
    // them or needs a reconnect, so the same function called with another directory gives the
    // mismatch below.
    auto const managed = json(playwright_default_args(profile)).dump();
    struct Case {
        std::string status;
        std::string command;
        std::string args;
        std::string state;
    };
    // No server runs in this test, so a matching enabled row reads "starting" and the JSON keeps
    // "enabled":false throughout. A different profile, unreadable arguments or another command
    // give needs_reconnect, and the unreadable ones do so without failing the load.
    Case const cases[] = {
        {"enabled", "npx", managed, "starting"},
        {"needs_config", "npx", managed, "connection_failed"},
        {"draft", "npx", managed, "disabled"},
        {"enabled", "npx", json(playwright_default_args("/elsewhere")).dump(), "needs_reconnect"},
        {"enabled", "npx", "not json", "needs_reconnect"},
        {"enabled", "node", managed, "needs_reconnect"},
    };
    // Creating the directory is what turns profileReady to true in the cases that follow.
    std::filesystem::create_directories(profile);
    for (auto const& c : cases) {
        // Replaces the single browser row in each round, so no case sees the columns of the one
        // before.
        ASSERT_TRUE(run(runtime, engine->writer().exec_raw_with_params(
                                     "INSERT OR REPLACE INTO mcp_plugin_configs (plugin_id, server_name, display_name, "
                                     "transport, command, args_json, approval_policy, risk_level, status) VALUES "
                                     "('playwright', 'playwright', 'Browser', 'stdio', ?, ?, 'browser_scoped', 'high', ?)",
                                     {c.command, c.args, c.status})));
        EXPECT_EQ(state(), R"({"pluginId":"playwright","state":")" + c.state +
                               R"(","enabled":false,"profileReady":true})")
            << c.status << " " << c.command << " " << c.args;
    }
}

} // namespace
} // namespace tarvex::mcp

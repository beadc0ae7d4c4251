// Apply over a connection manager whose connections are doubles: each path of the outcome table
// (unchanged, disabled, waiting for credentials, failed connection, zero tools, failed row write,
// failed activation and its restore), one server failing among others, and the preview's expiry.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "mcp/import/mcp_import_apply.hpp"
#include "mcp/import/mcp_import_persistence.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "mcp/oauth/mcp_secret_store.hpp"
#include "platform/credential_store.hpp"
#include "storage/storage_fixture.hpp"
#include "support/eventually.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::mcp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tarvex::testing::run;

// How the double of each server (by name) behaves.
struct ServerScript {
    // The default stands for a server without a script: it connects and offers one tool, so a test
    // that only needs a working server sets up nothing.
    std::size_t tools = 1;
    std::optional<std::string> connect_error;
};

// Holds a pointer to the fixture's script map and looks its server up by name in connect(), so a
// script has to be in the map before the apply that connects the server.
class ScriptedConnection final : public McpConnection {
public:
    explicit ScriptedConnection(std::map<std::string, ServerScript> const* scripts) : scripts_(scripts) {}
    asio::awaitable<Result<McpServerInfo>> connect(McpServerConfig const& config) override
    {
        // The script is copied here, so a later change to the map reaches only connections made
        // after it. A test can script two tools, apply, then script zero tools for the replacement
        // while the live connection keeps its two.
        script_ = scripts_->contains(config.name) ? scripts_->at(config.name) : ServerScript{};
        if (script_.connect_error)
            co_return std::unexpected(AppError::other(*script_.connect_error));
        co_return McpServerInfo{config.name, "1.0", json::object()};
    }
    asio::awaitable<Result<std::vector<McpDiscoveredTool>>> list_tools() override
    {
        std::vector<McpDiscoveredTool> tools;
        // Names count from zero, so two tools are "tool0" and "tool1". They are distinct within
        // one server but repeat across servers.
        for (std::size_t i = 0; i < script_.tools; ++i)
            tools.push_back({"tool" + std::to_string(i), "d", json{{"type", "object"}}, true, {}, {}});
        co_return tools;
    }
    asio::awaitable<Result<void>> close() override { co_return Result<void>{}; }
    asio::awaitable<Result<McpCallResult>> call_tool(std::string, json) override
    {
        co_return McpCallResult{{McpTextContent{"ok"}}, false};
    }

private:
    std::map<std::string, ServerScript> const* scripts_;
    ServerScript script_;
};

// The real registry; publishing a source (the activation's step) fails while asked to.
class ActivationPort final : public McpRegistryPort {
public:
    using McpRegistryPort::McpRegistryPort;
    // The refusal comes before the base call, so the real registry never sees a refused publish.
    asio::awaitable<Result<void>> publish_tool_source(std::string key) override
    {
        if (fail_publish)
            co_return std::unexpected(AppError::storage("publish broke"));
        co_return co_await McpRegistryPort::publish_tool_source(std::move(key));
    }
    // Fails in the same way one step earlier, while the tools are being registered. The two
    // switches let a test choose whether the apply breaks at registration or at activation.
    asio::awaitable<Result<void>> register_tools(std::string server_name, std::string server_version,
                                                 std::vector<McpDiscoveredTool> tools, McpToolSecurityPolicy policy,
                                                 std::shared_ptr<McpLiveConnections> connections) override
    {
        if (fail_register)
            co_return std::unexpected(AppError::other("tools/list alias registration broke"));
        co_return co_await McpRegistryPort::register_tools(std::move(server_name), std::move(server_version),
                                                           std::move(tools), policy, std::move(connections));
    }
    // Atomic because the test body sets the flags while the coroutines that read them run on the
    // runtime's threads.
    std::atomic<bool> fail_publish{false};
    std::atomic<bool> fail_register{false};
};

class ImportApplyTest : public tarvex::testing::StorageTest {
protected:
    void SetUp() override
    {
        engine = open_engine();
        port = std::make_shared<ActivationPort>(registry);
        // The factory passes the address of the fixture's map, not a copy, so scripts that a test
        // adds after SetUp still count.
        manager = std::make_shared<McpConnectionManager>(
            runtime, port, [this] { return std::make_shared<ScriptedConnection>(&scripts); });
        // The service reads time through this lambda, so assigning to now moves its clock at once
        // and no test has to sleep.
        service = std::make_shared<McpConfigImportService>(runtime, engine, manager,
                                                           std::make_shared<McpCredentialStore>(memory),
                                                           [this] { return now; });
    }

    // Takes only the members of the mcpServers object and adds the wrapping itself: "a": {...}
    // becomes {"mcpServers": {"a": {...}}}. A failed preparation is recorded as a test failure and
    // gives an empty id.
    std::string prepare(std::string servers)
    {
        McpConfigPrepareImportRequest request;
        request.source = {McpConfigImportSource::Kind::Json, R"({"mcpServers": {)" + servers + "}}", std::nullopt, {}};
        auto preview = run(runtime, prepare_mcp_config_import(*service, std::move(request)));
        EXPECT_TRUE(preview) << (preview ? "" : preview.error().kind);
        return preview ? preview->preview_id : std::string();
    }
    // Prepares a new preview on each call, so the same document can be applied repeatedly although
    // one preview can be applied only once.
    std::vector<McpServerApplyResult> apply(std::string servers)
    {
        auto applied = run(runtime, apply_import_preview(service, prepare(std::move(servers))));
        EXPECT_TRUE(applied) << (applied ? "" : applied.error().kind);
        return applied ? *applied : std::vector<McpServerApplyResult>{};
    }
    std::vector<std::string> live() { return run(runtime, list_mcp_server_names(*manager)); }
    std::string text(std::string sql)
    {
        auto read = run(runtime, engine->read<std::string>([sql](storage::Connection& c) -> Result<std::string> {
            auto row = TRY(c.query_row(sql));
            if (!row)
                return std::string("<none>");
            auto const& value = row->at(0);
            if (auto const* t = std::get_if<std::string>(&value))
                return *t;
            if (auto const* n = std::get_if<std::int64_t>(&value))
                return std::to_string(*n);
            return std::string("<null>");
        }));
        EXPECT_TRUE(read);
        return read ? *read : std::string();
    }
    void exec(std::string sql)
    {
        // Schema statements go through raw_sql and the rest through the parameter path with an
        // empty list. The prefix test is case-sensitive, so callers write CREATE and DROP in
        // capitals.
        bool const ddl = sql.starts_with("CREATE") || sql.starts_with("DROP");
        auto done = ddl ? run(runtime, engine->writer().raw_sql(std::move(sql)))
                        : run(runtime, engine->writer().exec_raw_with_params(std::move(sql), {}));
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(done) << format_app_error(done.error());
    }
    static std::string status(McpServerApplyResult const& r) { return std::string(mcp_server_apply_status_text(r.status)); }
    // An empty string means that the result carries no failure.
    static std::string failure(McpServerApplyResult const& r) { return r.failure ? r.failure->kind : std::string(); }

    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
    std::shared_ptr<ActivationPort> port;
    std::shared_ptr<McpConnectionManager> manager;
    std::shared_ptr<platform::MemoryCredentialStore> memory = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<McpConfigImportService> service;
    std::map<std::string, ServerScript> scripts;
    // Stands still unless a test assigns it, so a slow run cannot make a preview expire.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

TEST_F(ImportApplyTest, EachServerGetsItsOwnRowAndAHostileOneFailsAlone)
{
    scripts["a"] = {2, std::nullopt};
    scripts["b"] = {1, std::string("MCP 初始化失败: broken pipe")};
    scripts["c"] = {3, std::nullopt};
    // The document lists c, b, a, while the results below are expected as a, b, c: the order
    // follows the server name, not the input.
    auto results = apply(R"("c": {"command": "/bin/true"}, "b": {"command": "/bin/true"},
                            "a": {"command": "/bin/true", "env": {"KEY": "secret"}})");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].plugin_id, "a");
    EXPECT_EQ(status(results[0]), "enabled");
    EXPECT_EQ(results[0].tool_count, 2u);
    EXPECT_FALSE(results[0].failure);
    EXPECT_EQ(status(results[1]), "failed");
    EXPECT_EQ(failure(results[1]), "protocol_handshake");
    EXPECT_EQ(status(results[2]), "enabled");
    EXPECT_EQ(results[2].tool_count, 3u);
    EXPECT_EQ(live(), (std::vector<std::string>{"a", "c"}));
    // The failed connection still leaves a row for b, with status failed.
    EXPECT_EQ(text("SELECT status FROM mcp_plugin_configs WHERE plugin_id = 'b'"), "failed");
    // The row holds no secret, only a reference for each variable. That reference is the account
    // under which the credential store keeps the value, so the test reads it from the row and then
    // asks the store.
    auto const account = text("SELECT json_extract(env_credential_refs, '$.KEY') FROM mcp_plugin_configs WHERE plugin_id = 'a'");
    EXPECT_EQ(memory->entry("tarvex.mcp", account), "secret");
    // A successful result leaves the "failure" key out of its JSON instead of writing it as null.
    EXPECT_EQ(json::parse(to_json(results[0]).dump()).contains("failure"), false);
}

// A credential store that does not answer holds only the apply that writes an imported secret,
// never the lifecycle lock that every plugin change and the market's list take.
TEST_F(ImportApplyTest, AnImportedSecretIsWrittenBeforeTheLifecycleLock)
{
    scripts["a"] = {1, std::nullopt};
    auto const preview = prepare(R"("a": {"command": "/bin/true", "env": {"KEY": "secret"}})");
    // The hold starts after the preview exists, so the held call awaited below belongs to the
    // apply.
    memory->hold(true);
    // Spawned with a future instead of run(), which would block the test body while the store is
    // held.
    auto applied = asio::co_spawn(runtime.io(), apply_import_preview(service, preview), asio::use_future);
    // The lock is tried only once the apply is stuck in the store. Tried earlier, it could be free
    // simply because the apply had not got that far, and the test would prove nothing.
    ASSERT_TRUE(tarvex::testing::eventually([&] { return memory->held_calls() > 0; })) << "the secret is written";
    auto locked = asio::co_spawn(
        runtime.io(),
        [](McpConfigImportService& import) -> asio::awaitable<bool> {
            // The guard is released when this coroutine ends. The service comes in as a parameter
            // and not as a capture because the lambda object is a temporary: the coroutine frame
            // keeps its parameters but not the closure.
            auto guard = co_await import.lifecycle_lock().lock();
            co_return guard.has_value();
        }(*service),
        asio::use_future);
    // Far above a lock's hand-over, far below a store that never answers.
    bool const taken = locked.wait_for(tarvex::test::time_net(std::chrono::seconds(10))) == std::future_status::ready;
    // Released before the assertion, so the apply can finish even if the test leaves early on a
    // failure.
    memory->hold(false);
    ASSERT_TRUE(taken) << "the lifecycle lock waited for the credential store";
    EXPECT_TRUE(locked.get());
    auto results = applied.get();
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ(status(results->front()), "enabled");
    auto const account = text("SELECT json_extract(env_credential_refs, '$.KEY') FROM mcp_plugin_configs WHERE plugin_id = 'a'");
    EXPECT_EQ(memory->entry("tarvex.mcp", account), "secret");
}

TEST_F(ImportApplyTest, UnchangedEnabledServerTakesTheShortcut)
{
    std::string const doc = R"("a": {"command": "/bin/true", "args": ["x"]})";
    scripts["a"] = {2, std::nullopt};
    ASSERT_EQ(status(apply(doc).front()), "enabled");
    // The number of events serves as a write detector: if the second apply recorded anything, the
    // count would differ.
    auto const events = text("SELECT count(*) FROM mcp_plugin_events");
    auto again = apply(doc);
    EXPECT_EQ(status(again.front()), "enabled");
    EXPECT_EQ(again.front().tool_count, 2u);
    EXPECT_FALSE(again.front().failure);
    EXPECT_EQ(text("SELECT count(*) FROM mcp_plugin_events"), events); // nothing written

    // Removes the live server but leaves its row enabled. The next apply still takes the shortcut,
    // so it reports the row's status together with a not_connected failure and does not connect
    // again.
    ASSERT_TRUE(run(runtime, unregister_mcp_server(*manager, "a")));
    auto offline = apply(doc);
    EXPECT_EQ(status(offline.front()), "enabled");
    EXPECT_EQ(failure(offline.front()), "not_connected");
    EXPECT_EQ(offline.front().failure->code, DesktopErrorCode::Mcp6002);
}

TEST_F(ImportApplyTest, InactiveServersOverAnEnabledRow)
{
    scripts["a"] = {2, std::nullopt};
    ASSERT_EQ(status(apply(R"("a": {"command": "/bin/true", "env": {"OLD": "o"}})").front()), "enabled");
    auto const old_ref = text("SELECT json_extract(env_credential_refs, '$.OLD') FROM mcp_plugin_configs");
    // Joining both columns into one string lets a single comparison notice a change in either.
    auto const row_before = text("SELECT updated_at || launch_fingerprint FROM mcp_plugin_configs");

    // Waiting for a credential over an enabled row: the row, the server and the old secret stay.
    auto waiting = apply(R"("a": {"command": "/bin/true", "env": {"K": "${TOKEN}", "L": "lit"}})");
    EXPECT_EQ(status(waiting.front()), "enabled");
    EXPECT_EQ(waiting.front().tool_count, 2u);
    EXPECT_EQ(failure(waiting.front()), "credential_missing");
    EXPECT_EQ(text("SELECT updated_at || launch_fingerprint FROM mcp_plugin_configs"), row_before);
    EXPECT_EQ(live(), std::vector<std::string>{"a"});
    EXPECT_EQ(memory->size(), 1u); // the new literal was discarded
    // The configuration row is untouched, but the refused change is still recorded as one error
    // event.
    EXPECT_EQ(text("SELECT count(*) FROM mcp_plugin_events WHERE status = 'error'"), "1");

    // Disabled over the enabled row: a draft, the live server removed, the old credential purged.
    auto draft = apply(R"("a": {"command": "/bin/true", "disabled": true, "env": {"NEW": "n"}})");
    EXPECT_EQ(status(draft.front()), "draft");
    EXPECT_TRUE(live().empty());
    EXPECT_FALSE(memory->entry("tarvex.mcp", old_ref));
    // The count is one again but the secret is another: OLD's value is gone and NEW's is stored,
    // even though the server is disabled.
    EXPECT_EQ(memory->size(), 1u);
    EXPECT_EQ(text("SELECT status FROM mcp_plugin_configs"), "draft");

    // The same missing token as above, now over a draft. With no enabled configuration to keep,
    // the status is needs_config instead of enabled.
    auto needs = apply(R"("a": {"command": "/bin/true", "env": {"K": "${TOKEN}"}})");
    EXPECT_EQ(status(needs.front()), "needs_config");
    EXPECT_EQ(failure(needs.front()), "credential_missing");
    EXPECT_EQ(needs.front().failure->code, DesktopErrorCode::Mcp6001);
}

TEST_F(ImportApplyTest, ZeroToolsFailsOrKeepsTheEnabledConfiguration)
{
    // No row exists yet, so there is nothing to fall back on and zero tools means failed.
    scripts["a"] = {0, std::nullopt};
    auto first = apply(R"("a": {"command": "/bin/true"})");
    EXPECT_EQ(status(first.front()), "failed");
    EXPECT_EQ(failure(first.front()), "zero_tools");
    scripts["a"] = {1, std::nullopt};
    ASSERT_EQ(status(apply(R"("a": {"command": "/bin/true"})").front()), "enabled");
    scripts["a"] = {0, std::nullopt};
    // The changed arguments keep this apply off the unchanged shortcut, so a new connection is
    // made and finds no tools.
    auto kept = apply(R"("a": {"command": "/bin/true", "args": ["v2"]})");
    EXPECT_EQ(status(kept.front()), "enabled");
    // One is the tool count of the configuration that was kept; the rejected replacement offered
    // none.
    EXPECT_EQ(kept.front().tool_count, 1u);
    EXPECT_EQ(failure(kept.front()), "zero_tools");
    // The first configuration had no arguments, so "[]" shows that "v2" never reached the row.
    EXPECT_EQ(text("SELECT args_json FROM mcp_plugin_configs"), "[]");
}

TEST_F(ImportApplyTest, FailedReplacementKeepsTheLiveServerOfAnEnabledRow)
{
    scripts["a"] = {2, std::nullopt};
    ASSERT_EQ(status(apply(R"("a": {"command": "/bin/true"})").front()), "enabled");
    // Set only after the first apply, so the enabled server is registered normally and just its
    // replacement is refused.
    port->fail_register = true;
    auto kept = apply(R"("a": {"command": "/bin/true", "args": ["v2"], "env": {"K": "v"}})");
    EXPECT_EQ(status(kept.front()), "enabled");
    EXPECT_EQ(kept.front().tool_count, 2u);
    EXPECT_EQ(failure(kept.front()), "tool_discovery");
    EXPECT_EQ(live(), std::vector<std::string>{"a"});
    EXPECT_EQ(text("SELECT args_json FROM mcp_plugin_configs"), "[]");
    // The kept configuration has no secrets, so an empty store means that the replacement's "v"
    // was discarded.
    EXPECT_EQ(memory->size(), 0u);

    // The same refusal for a server without an enabled row gives failed, and this time a failed
    // row is written.
    auto fresh = apply(R"("b": {"command": "/bin/true"})");
    EXPECT_EQ(status(fresh.front()), "failed");
    EXPECT_EQ(failure(fresh.front()), "tool_discovery");
    EXPECT_EQ(text("SELECT status FROM mcp_plugin_configs WHERE plugin_id = 'b'"), "failed");
}

TEST_F(ImportApplyTest, FailedRowWriteRollsTheReplacementBack)
{
    // Refuses only events with status 'ok', so the write that records a success aborts while other
    // events would still pass.
    exec("CREATE TRIGGER refuse_ok BEFORE INSERT ON mcp_plugin_events WHEN NEW.status = 'ok' "
         "BEGIN SELECT RAISE(ABORT, 'no'); END");
    auto results = apply(R"("a": {"command": "/bin/true", "env": {"K": "v"}})");
    EXPECT_EQ(status(results.front()), "failed");
    EXPECT_EQ(failure(results.front()), "storage_write");
    EXPECT_TRUE(live().empty());
    EXPECT_EQ(memory->size(), 0u);
    EXPECT_EQ(text("SELECT count(*) FROM connector_credentials"), "0");
    // Unlike a failed connection, which leaves a failed row, a failed row write leaves no row for
    // a new server.
    EXPECT_EQ(text("SELECT count(*) FROM mcp_plugin_configs"), "0");
}

TEST_F(ImportApplyTest, FailedActivationRestoresThePreviousRow)
{
    ASSERT_EQ(status(apply(R"("a": {"command": "/bin/true", "env": {"K": "old"}})").front()), "enabled");
    // An old fixed time makes a rewritten row visible. Timestamps in whole seconds could otherwise
    // be equal before and after when both applies fall within one second.
    exec("UPDATE mcp_plugin_configs SET updated_at = '2020-01-01 00:00:00'");
    auto const before = text("SELECT updated_at || env_credential_refs || launch_fingerprint FROM mcp_plugin_configs");
    // Publishing fails after the new row has been written, so the apply has to put the previous
    // row back, including its old updated_at.
    port->fail_publish = true;
    auto results = apply(R"("a": {"command": "/bin/true", "args": ["new"], "env": {"K": "new"}})");
    EXPECT_EQ(status(results.front()), "failed");
    EXPECT_EQ(text("SELECT updated_at || env_credential_refs || launch_fingerprint FROM mcp_plugin_configs"), before);
    // One secret and one credential row remain: those of the old configuration, since the
    // references compared above are unchanged.
    EXPECT_EQ(memory->size(), 1u);
    EXPECT_EQ(text("SELECT count(*) FROM connector_credentials"), "1");

    // There is no previous row for b, so restoring means removing the new row and its secret
    // altogether.
    auto fresh = apply(R"("b": {"command": "/bin/true", "env": {"K": "v"}})");
    EXPECT_EQ(status(fresh.front()), "failed");
    EXPECT_EQ(text("SELECT count(*) FROM mcp_plugin_configs WHERE plugin_id = 'b'"), "0");
    EXPECT_EQ(memory->size(), 1u);
}

TEST_F(ImportApplyTest, FailedRestoreKeepsTheCredentialsTheRowStillNames)
{
    port->fail_publish = true;
    // The restore deletes the new credential rows first; refusing that fails the whole write.
    exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON connector_credentials BEGIN SELECT RAISE(ABORT, 'no'); END");
    auto results = apply(R"("a": {"command": "/bin/true", "env": {"K": "v"}})");
    EXPECT_EQ(status(results.front()), "failed");
    // The failure reported is that of the restore's write, not that of the refused publish.
    EXPECT_EQ(failure(results.front()), "storage_write");
    // The restore rolled back as a whole, so the newly written row stays, still enabled and still
    // naming the new credential. Deleting the secret now would leave a reference to nothing, hence
    // the check that "v" is still stored.
    EXPECT_EQ(text("SELECT status FROM mcp_plugin_configs"), "enabled");
    auto const account = text("SELECT json_extract(env_credential_refs, '$.K') FROM mcp_plugin_configs");
    EXPECT_EQ(memory->entry("tarvex.mcp", account), "v");
}

TEST_F(ImportApplyTest, PreviewsExpireAtTheirDeadlineAndApplyOnce)
{
    auto const id = prepare(R"("a": {"command": "/bin/true"})");
    // The clock is set to exactly the deadline, not past it: a preview is already expired at
    // expires_at itself.
    now = service->pending.at(id).expires_at;
    auto expired = run(runtime, apply_import_preview(service, id));
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().kind, "preview_expired");
    // The expired attempt also consumed the preview, so the second one gets a different kind and
    // there is nothing left to discard.
    auto again = run(runtime, apply_import_preview(service, id));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, "preview_missing_or_consumed");
    EXPECT_FALSE(run(runtime, discard_mcp_config_import(*service, id)));
}

TEST_F(ImportApplyTest, StartUpSweepRemovesOnlyUnreferencedImportCredentials)
{
    ASSERT_EQ(status(apply(R"("a": {"command": "/bin/true", "env": {"K": "kept"}})").front()), "enabled");
    // Both orphans go although their connectors differ, and 'other:1' stays although no
    // configuration refers to it: the sweep is limited to ids of the import's own form.
    exec("INSERT INTO connector_credentials (id, connector, encrypted_data) VALUES "
         "('mcp-import:orphan-1', 'mcp-import-staging', '{}'), ('mcp-import:orphan-2', 'mcp:x', '{}'), "
         "('other:1', 'x', '{}')");
    // A row whose references are not valid JSON must not stop the sweep or cost server a its
    // credential.
    exec("INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, transport, approval_policy, risk_level, "
         "env_credential_refs) VALUES ('broken', 'b', 'b', 'stdio', 'a', 'h', 'not json')");
    // Only orphan-1 also has a stored secret. Orphan-2 is just a row, yet it counts towards the
    // two removed.
    ASSERT_TRUE(memory->store("tarvex.mcp", "mcp-import:orphan-1", "s"));
    auto cleaned = run(runtime, clean_orphaned_import_credentials(*service));
    ASSERT_TRUE(cleaned);
    EXPECT_EQ(*cleaned, 2u);
    // The inner ORDER BY fixes the order of the joined ids, so the kept reference is expected
    // first and "other:1" after it.
    EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM connector_credentials ORDER BY id)"),
              text("SELECT json_extract(env_credential_refs, '$.K') FROM mcp_plugin_configs WHERE plugin_id = 'a'") +
                  ",other:1");
    EXPECT_FALSE(memory->entry("tarvex.mcp", "mcp-import:orphan-1"));
    EXPECT_EQ(memory->size(), 1u);
}

} // namespace
} // namespace tarvex::mcp

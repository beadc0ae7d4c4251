// What the apply of one server writes and undoes: staging and secrets, the one-transaction row
// write, the keep-enabled and failed-row endings, the purge of superseded credentials and the
// restore of a previous row. Chosen steps fail through a secret store double and SQL triggers.

#include <gtest/gtest.h>

#include <atomic>

#include "mcp/import/mcp_config_import_service.hpp"
#include "mcp/import/mcp_import_persistence.hpp"
#include "mcp/import/mcp_json_validation.hpp"
#include "mcp/oauth/mcp_secret_store.hpp"
#include "platform/credential_store.hpp"
#include "storage/storage_fixture.hpp"

namespace tarvex::mcp {
namespace {

using nlohmann::json;
using tarvex::testing::run;

// The MCP store over memory, whose n-th write (1-based) fails when asked.
class FlakySecretStore final : public SecretStore {
public:
    // The fixture holds the same memory object, so a test can look at the stored entries directly,
    // past this wrapper and its counter.
    explicit FlakySecretStore(std::shared_ptr<platform::MemoryCredentialStore> memory) : inner_(std::move(memory)) {}
    Result<void> set_secret(std::string_view account, std::string_view value) override
    {
        // The counter goes up before the comparison, so fail_write = 2 lets the first write
        // through and refuses the second. A refused write is counted but does not reach the inner
        // store, and later writes succeed again because the counter has moved on. With fail_write
        // left at 0 nothing is refused, since the first number compared is 1.
        if (++writes == fail_write)
            return std::unexpected(AppError::internal("写入系统密钥库失败: refused"));
        return inner_.set_secret(account, value);
    }
    // Reads and deletes are passed on uncounted, so a rollback that deletes what was already
    // stored still works after a refused write.
    Result<std::string> get_secret(std::string_view account) override { return inner_.get_secret(account); }
    Result<void> delete_secret(std::string_view account) override { return inner_.delete_secret(account); }

    std::atomic<int> writes{0};
    int fail_write = 0;

private:
    McpCredentialStore inner_;
};

// GoogleTest builds a new fixture object for each test, so the memory store and the write counter
// start afresh and no test sees the secrets of another.
class ImportPersistenceTest : public tarvex::testing::StorageTest {
protected:
    void SetUp() override
    {
        // The member initializer has already made the memory store when this runs. The service is
        // handed the engine and the secret store, so both have to exist before it is built.
        engine = open_engine();
        secrets = std::make_shared<FlakySecretStore>(memory);
        service = std::make_shared<McpConfigImportService>(runtime, engine, nullptr, secrets);
    }

    // Wraps the raw JSON of one entry in an mcpServers document under the given id and validates
    // it. A relative cwd is resolved against "/base", so "tools" becomes "/base/tools". An invalid
    // entry is a nonfatal failure and yields a default server, so the test still runs on to its
    // own checks.
    ValidatedMcpServer server(std::string_view entry, std::string id = "p")
    {
        auto validated = validate_mcp_config_root(R"({"mcpServers": {")" + id + R"(": )" + std::string(entry) + "}}",
                                                  false, std::string("/base"));
        EXPECT_TRUE(validated) << entry;
        return validated ? validated->servers.front() : ValidatedMcpServer{};
    }

    // Stages and stores the literals of the server, as apply does before writing its row.
    McpCredentialIds store(ValidatedMcpServer const& s)
    {
        // The ids are allocated from these pairs and both go into the store call, so they must
        // come from the same collection. The plugin row is not written here; that is left to
        // persist.
        auto const pairs = collect_literal_secrets(s);
        auto ids = allocate_import_credential_ids(pairs);
        auto stored = run(runtime, store_import_credentials(*service, pairs, ids));
        EXPECT_TRUE(stored);
        return ids;
    }

    // Returns the row as one JSON object keyed by column, so a test can check single columns or
    // compare two snapshots of the whole row. A plugin without a row gives JSON null.
    json row(std::string const& plugin_id = "p")
    {
        auto read = run(runtime, engine->read<json>([plugin_id](storage::Connection& c) -> Result<json> {
            storage::json const params[] = {plugin_id};
            auto found = c.query_row("SELECT * FROM mcp_plugin_configs WHERE plugin_id = ?", params);
            if (!found)
                return std::unexpected(found.error());
            if (!*found)
                return json(nullptr);
            json out = json::object();
            // The values are read by position. Ordering by cid lists the names in table order,
            // which is also the order of SELECT *, so the i-th name belongs to the i-th value.
            auto names = c.query("SELECT name FROM pragma_table_info('mcp_plugin_configs') ORDER BY cid");
            for (std::size_t i = 0; i < (*found)->size(); ++i) {
                auto const& value = (*found)->at(i);
                auto const name = std::get<std::string>(names->at(i).at(0));
                // Text and integers keep their value, and anything else becomes JSON null. An
                // is_null check on a column therefore proves that it holds neither text nor an
                // integer.
                if (auto const* text = std::get_if<std::string>(&value))
                    out[name] = *text;
                else if (auto const* number = std::get_if<std::int64_t>(&value))
                    out[name] = *number;
                else
                    out[name] = nullptr;
            }
            return out;
        }));
        // A failed read returns JSON null just as a missing row does; this expectation tells the
        // two apart.
        EXPECT_TRUE(read);
        return read ? *read : json();
    }

    std::vector<std::string> strings(std::string sql)
    {
        auto read = run(runtime, engine->read<std::vector<std::string>>([sql](storage::Connection& c) -> Result<std::vector<std::string>> {
            auto rows = TRY(c.query(sql));
            std::vector<std::string> out;
            // The first column alone is taken and it must be text, since std::get throws on
            // another alternative. Callers that want several columns join them with || in the SQL.
            for (auto const& r : rows)
                out.push_back(std::get<std::string>(r.at(0)));
            return out;
        }));
        EXPECT_TRUE(read);
        return read ? *read : std::vector<std::string>{};
    }

    void exec(std::string sql)
    {
        // Worked out before the text is moved into either call. A statement that starts with
        // upper-case CREATE, such as the trigger below, goes through raw_sql, and the rest go
        // through the parameter call with an empty list.
        bool const ddl = sql.starts_with("CREATE");
        auto done = ddl ? run(runtime, engine->writer().raw_sql(std::move(sql)))
                        : run(runtime, engine->writer().exec_raw_with_params(std::move(sql), {}));
        // ASSERT_TRUE returns from this helper alone: the calling test is marked as failed but
        // carries on with its next line.
        ASSERT_TRUE(done) << format_app_error(done.error());
    }

    // Turns the stored ids into the references that the row keeps, then waits for the write. A
    // failure given here ends up in last_error and in an error event; with std::nullopt last_error
    // is null and the event is an ok one.
    McpImportResult<void> persist(std::string_view status, std::optional<McpImportFailure> failure,
                                  ValidatedMcpServer const& s, McpCredentialIds const& ids, std::uint32_t tools)
    {
        return run(runtime, persist_imported_mcp_servers(*engine, status, std::move(failure), s,
                                                         collect_credential_refs(ids), tools));
    }

    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<platform::MemoryCredentialStore> memory = std::make_shared<platform::MemoryCredentialStore>();
    // Kept under its concrete type so that a test can set fail_write on the very object the
    // service writes through.
    std::shared_ptr<FlakySecretStore> secrets;
    std::shared_ptr<McpConfigImportService> service;
};

TEST_F(ImportPersistenceTest, StdioSecretsAreStagedStoredAndReferencedByTheRow)
{
    // FOO and BAR carry literals while TOKEN carries a placeholder, so two credentials are
    // expected, not three. They come back in name order, BAR first, and not in the order of the
    // document.
    auto const s = server(R"({"command": "node", "args": ["x"], "cwd": "tools", "env": {"FOO": "f", "BAR": "b",
                              "TOKEN": "${T}"}})");
    auto const ids = store(s);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].first, "BAR");
    EXPECT_EQ(ids[1].first, "FOO");
    for (auto const& [name, id] : ids) {
        EXPECT_TRUE(id.starts_with("mcp-import:")) << id;
        // The prefix takes 11 of the 47 characters and leaves 36 for the rest of the id.
        EXPECT_EQ(id.size(), 47u);
    }
    // The credential id doubles as the account name in the secret store, which is how a stored
    // reference leads back to its value.
    EXPECT_EQ(memory->entry("tarvex.mcp", ids[1].second), "f");
    // These rows exist before the plugin row does and are marked as staging. The row write hands
    // them to the plugin, after which the connector reads "mcp:p", as checked further down.
    EXPECT_EQ(strings("SELECT connector FROM connector_credentials"),
              (std::vector<std::string>{"mcp-import-staging", "mcp-import-staging"}));

    ASSERT_TRUE(persist("needs_config", new_mcp_import_error(DesktopErrorCode::Mcp6001, "configuration",
                                                             "credential_missing", false),
                        s, ids, 0));
    auto const r = row();
    EXPECT_EQ(r["auth_type"], "api_key");
    EXPECT_EQ(r["transport"], "stdio");
    EXPECT_EQ(r["command"], "node");
    EXPECT_EQ(r["args_json"], R"(["x"])");
    // The row maps each name to a credential id, not to the secret. The expected text comes from
    // dump(), whose keys are sorted, so the stored text must be sorted as well.
    EXPECT_EQ(r["env_credential_refs"], json({{"BAR", ids[0].second}, {"FOO", ids[1].second}}).dump());
    // credential_targets leads from a placeholder to the entries that use it, here from T to
    // TOKEN. BAR and FOO are absent because their literals were moved to the secret store.
    EXPECT_EQ(r["non_secret_inputs_json"],
              R"({"credential_targets":{"T":["TOKEN"]},"cwd":"/base/tools","dependency_overrides":[],)"
              R"("header_names":[],"missing_credentials":["T"]})");
    EXPECT_EQ(r["status"], "needs_config");
    EXPECT_EQ(r["source_kind"], "mcp_json");
    EXPECT_EQ(r["display_name"], "p MCP");
    EXPECT_EQ(r["launch_fingerprint"], s.launch_fingerprint);
    EXPECT_TRUE(r["enabled_at"].is_null());
    auto const last_error = json::parse(r["last_error"].get<std::string>());
    EXPECT_EQ(last_error.size(), 4u);
    // The column tells where the secret is kept, by provider and account, and does not contain the
    // literal "f".
    EXPECT_EQ(strings("SELECT encrypted_data FROM connector_credentials WHERE id = '" + ids[1].second + "'"),
              std::vector<std::string>{R"({"account":")" + ids[1].second +
                                       R"(","key":"FOO","plugin_id":"p","provider":"system_keyring"})"});
    EXPECT_EQ(strings("SELECT connector FROM connector_credentials"), (std::vector<std::string>{"mcp:p", "mcp:p"}));
    // The event uses the incidentId of last_error as its own id, so the two can be matched. Its
    // message joins code, stage and kind with colons.
    EXPECT_EQ(strings("SELECT id || ' ' || status || ' ' || message FROM mcp_plugin_events"),
              std::vector<std::string>{last_error["incidentId"].get<std::string>() +
                                       " error TVX-MCP-6001:configuration:credential_missing"});
}

TEST_F(ImportPersistenceTest, RemoteLiteralHeaderAndAServerWithoutSecrets)
{
    auto const http = server(R"({"url": "https://h/mcp", "headers": {"Authorization": "Bearer lit", "X-A": "${A}"}})");
    auto const ids = store(http);
    ASSERT_EQ(ids.size(), 1u);
    // Headers share one name space with env entries, and the prefix keeps a header apart from a
    // variable of the same name. X-A gets no id because its value is a placeholder.
    EXPECT_EQ(ids[0].first, "HTTP_HEADER::Authorization");
    ASSERT_TRUE(persist("enabled", std::nullopt, http, ids, 3));
    auto const r = row();
    EXPECT_TRUE(r["command"].is_null());
    EXPECT_EQ(r["args_json"], "[]");
    EXPECT_EQ(r["tool_count"], 3);
    EXPECT_FALSE(r["enabled_at"].is_null());
    EXPECT_TRUE(r["last_error"].is_null());
    // header_names lists both headers, while credential_targets and missing_credentials cover just
    // the one that still needs a value.
    EXPECT_EQ(r["non_secret_inputs_json"],
              R"({"credential_targets":{"A":["HTTP_HEADER::X-A"]},"dependency_overrides":[],)"
              R"("header_names":["Authorization","X-A"],"missing_credentials":["A"],"remote_url":"https://h/mcp"})");
    EXPECT_EQ(strings("SELECT status || ' ' || message FROM mcp_plugin_events"),
              std::vector<std::string>{"ok mcp_config_import:enabled"});

    auto const plain = server(R"({"command": "node"})", "q");
    EXPECT_TRUE(store(plain).empty());
    // The one row left belongs to the HTTP server above, so storing an empty set of secrets added
    // nothing.
    EXPECT_EQ(strings("SELECT id FROM connector_credentials").size(), 1u); // no staging write
    ASSERT_TRUE(persist("draft", std::nullopt, plain, {}, 0));
    EXPECT_EQ(row("q")["auth_type"], "none");
    EXPECT_EQ(row("q")["env_credential_refs"], "{}");
}

TEST_F(ImportPersistenceTest, ReimportKeepsSomeColumnsOfTheRowItReplaces)
{
    // The seeded values differ from what an import would write, so each check below shows whether
    // a column was kept or replaced.
    exec("INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, transport, approval_policy, "
         "risk_level, permissions_json, source_urls_json, install_notes, created_at, enabled_at, status) VALUES "
         "('p', 'old', 'Old', 'stdio', 'ask', 'low', '[\"net\"]', '[\"u\"]', 'notes', '2020-01-01 00:00:00', "
         "'2021-01-01 00:00:00', 'enabled')");
    auto const s = server(R"({"command": "node"})");
    ASSERT_TRUE(persist("draft", std::nullopt, s, {}, 0));
    auto r = row();
    EXPECT_EQ(r["permissions_json"], R"(["net"])");
    EXPECT_EQ(r["source_urls_json"], R"(["u"])");
    EXPECT_EQ(r["install_notes"], "notes");
    EXPECT_EQ(r["created_at"], "2020-01-01 00:00:00");
    // A draft write leaves the earlier enabled_at alone; the enabled write at the end of the test
    // replaces it with a new time.
    EXPECT_EQ(r["enabled_at"], "2021-01-01 00:00:00");
    EXPECT_EQ(r["server_name"], "p");
    EXPECT_EQ(r["approval_policy"], "all_ask");
    ASSERT_TRUE(persist("enabled", std::nullopt, s, {}, 1));
    EXPECT_NE(row()["enabled_at"], "2021-01-01 00:00:00");
}

TEST_F(ImportPersistenceTest, FailedSecretWriteRollsBackEveryNewCredential)
{
    auto const s = server(R"({"command": "node", "env": {"A": "1", "B": "2", "C": "3"}})");
    // A is stored before B is refused, so there is a real secret to take back. The steps of
    // store() are repeated here because that helper expects success.
    secrets->fail_write = 2;
    auto const pairs = collect_literal_secrets(s);
    auto const ids = allocate_import_credential_ids(pairs);
    auto stored = run(runtime, store_import_credentials(*service, pairs, ids));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, "credential_store_unavailable");
    EXPECT_EQ(stored.error().stage, "credential_store");
    EXPECT_EQ(stored.error().code, DesktopErrorCode::Mcp6002);
    EXPECT_TRUE(stored.error().retryable);
    // Both sides have to be empty: a secret without its index row, or an index row without its
    // secret, would be a leftover of the failed import.
    EXPECT_EQ(memory->size(), 0u);
    EXPECT_TRUE(strings("SELECT id FROM connector_credentials").empty());
}

TEST_F(ImportPersistenceTest, FailedRowWriteLeavesNothingAndRollsTheCredentialsBack)
{
    auto const s = server(R"({"command": "node", "env": {"A": "1"}})");
    auto const ids = store(s);
    // The abort hits the event insert, so the plugin row can be missing afterwards only if both
    // writes share one transaction.
    exec("CREATE TRIGGER refuse_event BEFORE INSERT ON mcp_plugin_events BEGIN SELECT RAISE(ABORT, 'no'); END");
    auto written = persist("draft", std::nullopt, s, ids, 0);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, "storage_write");
    EXPECT_TRUE(row().is_null()); // one transaction: the plugin row went with the event
    // The credentials were committed earlier by store(), outside that transaction, so they need a
    // rollback of their own. The failed write passed in overrides the requested Draft status and
    // becomes the failure of the result.
    auto result = run(runtime, finish_inactive_import(*service, s, ids, std::nullopt, written,
                                                      McpServerApplyStatus::Draft, std::nullopt));
    EXPECT_EQ(result.status, McpServerApplyStatus::Failed);
    EXPECT_EQ(result.failure->kind, "storage_write");
    EXPECT_EQ(memory->size(), 0u);
    EXPECT_TRUE(strings("SELECT id FROM connector_credentials").empty());
}

TEST_F(ImportPersistenceTest, FailedConnectionKeepsAnEnabledRowOrWritesAFailedOne)
{
    // The previous configuration, enabled, with a credential of its own.
    auto const old = server(R"({"command": "old", "env": {"K": "old-secret"}})");
    auto const old_ids = store(old);
    ASSERT_TRUE(persist("enabled", std::nullopt, old, old_ids, 4));
    auto previous = run(runtime, load_existing_mcp_configs(engine, "p"));
    ASSERT_TRUE(previous && *previous);
    // A snapshot of all columns, timestamps included, so the later equality check also catches a
    // stray touch of updated_at or last_error.
    auto const before = row();

    auto const fresh = server(R"({"command": "new", "env": {"K": "new-secret"}})");
    auto const new_ids = store(fresh);
    auto const failure = new_mcp_import_error(DesktopErrorCode::Mcp6003, "tools_list", "zero_tools", false);
    // The previous row is enabled, so it wins: the result reports its status and its 4 tools, yet
    // still carries the failure of the new attempt. The new credentials are dropped, since no row
    // refers to them.
    auto kept = run(runtime, settle_failed_connection(*service, fresh, new_ids, *previous, failure));
    EXPECT_EQ(kept.status, McpServerApplyStatus::Enabled);
    EXPECT_EQ(kept.tool_count, 4u);
    EXPECT_EQ(kept.failure->incident_id, failure.incident_id);
    EXPECT_EQ(row(), before);
    EXPECT_FALSE(memory->entry("tarvex.mcp", new_ids[0].second));
    EXPECT_TRUE(memory->entry("tarvex.mcp", old_ids[0].second));
    EXPECT_EQ(strings("SELECT id FROM connector_credentials"), std::vector<std::string>{old_ids[0].second});
    // The row itself shows no trace of the failed attempt; the event is where it is recorded.
    EXPECT_EQ(strings("SELECT id FROM mcp_plugin_events WHERE status = 'error'"),
              std::vector<std::string>{failure.incident_id});

    // Over a row that is not enabled, the new configuration is written as failed and the old
    // credentials are purged.
    exec("UPDATE mcp_plugin_configs SET status = 'needs_config'");
    // Loaded again because the earlier copy still says enabled, and the settling step is handed
    // this copy.
    previous = run(runtime, load_existing_mcp_configs(engine, "p"));
    // The secrets of the first attempt were deleted when it was settled, so the second attempt has
    // to store its own under new ids.
    auto const again_ids = store(fresh);
    auto const second = new_mcp_import_error(DesktopErrorCode::Mcp6003, "tools_list", "zero_tools", false);
    auto failed = run(runtime, settle_failed_connection(*service, fresh, again_ids, *previous, second));
    EXPECT_EQ(failed.status, McpServerApplyStatus::Failed);
    EXPECT_EQ(failed.tool_count, 0u);
    auto const r = row();
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["command"], "new");
    EXPECT_EQ(r["tool_count"], 0);
    // Now the written row refers to the new credential, so that one stays, although the connection
    // failed, and the old one goes from both the table and the secret store.
    EXPECT_EQ(strings("SELECT id FROM connector_credentials"), std::vector<std::string>{again_ids[0].second});
    EXPECT_FALSE(memory->entry("tarvex.mcp", old_ids[0].second));
    EXPECT_EQ(memory->entry("tarvex.mcp", again_ids[0].second), "new-secret");
}

TEST_F(ImportPersistenceTest, RestoreWritesThePreviousRowBackWithItsTimestamps)
{
    // The odd numbers show what a round trip does to a row: tool_count -3 comes back as 0, because
    // loading turns a negative count into 0, while auto_connect 5 returns unchanged.
    exec("INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, transport, approval_policy, "
         "risk_level, status, tool_count, auto_connect, created_at, updated_at, command, launch_fingerprint) VALUES "
         "('p', 'p', 'P', 'stdio', 'ask', 'low', 'enabled', -3, 5, '2020-01-01 00:00:00', '2020-02-02 00:00:00', "
         "NULL, NULL)");
    auto previous = run(runtime, load_existing_mcp_configs(engine, "p"));
    ASSERT_TRUE(previous && *previous);
    auto const s = server(R"({"command": "node", "env": {"A": "1"}})");
    auto const ids = store(s);
    ASSERT_TRUE(persist("enabled", std::nullopt, s, ids, 2));
    // The restore takes the ids of the import being undone as well as the old row, so one write
    // puts the row back and removes the index rows of the new credentials.
    ASSERT_TRUE(run(runtime, execute_mcp_import_write(*engine, build_restore_statements("p", ids, *previous))));
    auto const r = row();
    EXPECT_EQ(r["updated_at"], "2020-02-02 00:00:00");
    EXPECT_EQ(r["created_at"], "2020-01-01 00:00:00");
    EXPECT_EQ(r["tool_count"], 0);
    EXPECT_EQ(r["auto_connect"], 5);
    EXPECT_TRUE(r["command"].is_null());
    EXPECT_TRUE(r["launch_fingerprint"].is_null());
    EXPECT_EQ(r["approval_policy"], "ask");
    EXPECT_TRUE(strings("SELECT id FROM connector_credentials").empty());

    // With no previous row there is nothing to put back, so undoing the import means deleting the
    // row it created.
    ASSERT_TRUE(persist("enabled", std::nullopt, server(R"({"command": "node"})", "fresh"), {}, 1));
    ASSERT_TRUE(run(runtime, execute_mcp_import_write(*engine, build_restore_statements("fresh", {}, std::nullopt))));
    EXPECT_TRUE(row("fresh").is_null());
}

} // namespace
} // namespace tarvex::mcp

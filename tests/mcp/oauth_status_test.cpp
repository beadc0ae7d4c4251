// The OAuth row of a remote plugin and the status worked out from it and the stored tokens.

#include <gtest/gtest.h>

#include "mcp/oauth/mcp_oauth_record.hpp"
#include "platform/credential_store.hpp"
#include "storage/storage.hpp"
#include "storage/storage_fixture.hpp"

namespace tarvex::mcp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tarvex::testing::run;

// One row per plugin: when the plugin_id is already present, the conflict clause overwrites the
// other columns with the new values. StatusFollowsTheRowAndTheStoredTokens relies on this when it
// writes "p" a second time with different scopes; a plain INSERT would fail there.
constexpr char const* upsert =
    "INSERT INTO mcp_oauth_credentials (plugin_id, authorization_server_url, client_id, granted_scopes_json, "
    "has_client_secret, metadata_json, credential_id, token_received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(plugin_id) DO UPDATE SET authorization_server_url = excluded.authorization_server_url, "
    "client_id = excluded.client_id, granted_scopes_json = excluded.granted_scopes_json, "
    "has_client_secret = excluded.has_client_secret, metadata_json = excluded.metadata_json, "
    "credential_id = excluded.credential_id, token_received_at = excluded.token_received_at, "
    "updated_at = datetime('now')";

class OAuthStatusTest : public tarvex::testing::StorageTest {
protected:
    void SetUp() override { engine = open_engine(); }
    void write_row(std::string plugin, std::string scopes)
    {
        // The values bind by position to ?1 to ?8, so their order must match the column list
        // above. The seventh is the account name under which the tests store the token, and the
        // last leaves token_received_at NULL.
        auto written = run(runtime, execute_mcp_oauth_write(*engine, upsert,
                                                            {plugin, "https://auth.example", "client", scopes, 1, "{}",
                                                             mcp_oauth_account_name(plugin), nullptr}));
        ASSERT_TRUE(written) << written.error().message();
    }
    Result<McpOAuthStatus> status(std::string plugin)
    {
        return run(runtime, compute_mcp_oauth_status(runtime, *engine, store, std::move(plugin)));
    }

    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<platform::MemoryCredentialStore> memory = std::make_shared<platform::MemoryCredentialStore>();
    // The store wraps `memory`, so a failure switched on there reaches the code under test through
    // the real wrapper. `memory` must stay declared above it, since members are initialised in
    // declaration order and this initialiser reads it.
    std::shared_ptr<SecretStore> store = std::make_shared<McpCredentialStore>(memory);
};

TEST_F(OAuthStatusTest, StatusFollowsTheRowAndTheStoredTokens)
{
    // A usable token is stored before any row exists, and the status is still "none": without the
    // row the token counts for nothing.
    ASSERT_TRUE(store->set_secret(mcp_oauth_account_name("p"), R"({"client_id":"c","token_response":{"access_token":"a","token_type":"bearer"}})"));
    auto none = status("p");
    ASSERT_TRUE(none);
    EXPECT_EQ(mcp_oauth_status_json(*none).dump(), R"({"pluginId":"p","status":"none","scopes":[]})");

    write_row("p", R"(["read","write"])");
    auto authorized = status("p");
    ASSERT_TRUE(authorized) << authorized.error().message();
    EXPECT_EQ(mcp_oauth_status_json(*authorized).dump(),
              R"({"pluginId":"p","status":"authorized","scopes":["read","write"]})");

    // The account entry is still there but holds no token. With the row in place this gives the
    // same status as deleting the entry altogether, which the next step checks.
    ASSERT_TRUE(store->set_secret(mcp_oauth_account_name("p"), R"({"client_id":"c","token_response":null})"));
    EXPECT_EQ(status("p")->status, "expired_needs_reauth");
    ASSERT_TRUE(store->delete_secret(mcp_oauth_account_name("p")));
    EXPECT_EQ(status("p")->status, "expired_needs_reauth");

    // The upsert replaces the two scopes with text that does not parse. Broken scopes read as an
    // empty list, so the status call still succeeds.
    write_row("p", "not json");
    EXPECT_TRUE(status("p")->scopes.empty());

    // A credential store that cannot be read must give an error, not "expired_needs_reauth", which
    // would send the user to authorise again for nothing. Comparing rfind at position 0 checks the
    // prefix and leaves the end of the message open.
    memory->fail_reads(true);
    auto failed = status("p");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message().rfind("读取 OAuth 凭证失败: Internal error: 读取 MCP OAuth 凭证失败: 内部错误: 读取系统密钥库失败: ", 0),
              0U)
        << failed.error().message();
}

TEST_F(OAuthStatusTest, RecordReadsBrokenScopesAsEmpty)
{
    // This text is valid JSON of the wrong type, an object where a list belongs, so it passes the
    // parser and tests the type check behind it. The other fields of the row must still load.
    write_row("q", R"({"not":"a list"})");
    auto record = run(runtime, load_mcp_oauth_record(*engine, "q"));
    ASSERT_TRUE(record && record->has_value());
    EXPECT_TRUE((*record)->granted_scopes.empty());
    EXPECT_TRUE((*record)->has_client_secret);
    EXPECT_EQ((*record)->metadata_json, "{}");
    // An absent row is a success holding an empty optional, which keeps "no such plugin" apart
    // from a failed read.
    auto missing = run(runtime, load_mcp_oauth_record(*engine, "absent"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

class OAuthRevokeTest : public OAuthStatusTest {
protected:
    void seed(std::string plugin)
    {
        write_row(plugin, R"(["read"])");
        auto config = run(runtime, execute_mcp_oauth_write(
                                       *engine,
                                       "INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, transport, "
                                       "approval_policy, risk_level) VALUES (?1, 'srv', 'Srv', 'http', 'ask', 'low')",
                                       {plugin}));
        ASSERT_TRUE(config) << config.error().message();
        ASSERT_TRUE(store->set_secret(mcp_oauth_account_name(plugin),
                                      R"({"client_id":"c","token_response":{"access_token":"a","token_type":"bearer"}})"));
        // The client secret has an account of its own beside the token's, so a revoke has two
        // entries to clear as well as two rows.
        ASSERT_TRUE(store->set_secret(mcp_oauth_secret_account(plugin), "client-secret"));
    }
    std::int64_t rows(std::string const& table, std::string plugin)
    {
        return count("SELECT COUNT(*) FROM " + table + " WHERE plugin_id = ?1", {std::move(plugin)});
    }
    std::int64_t count(std::string sql, std::vector<json> params)
    {
        // A failed query becomes -1, which equals neither the 0 nor the 1 the tests expect, so a
        // broken statement cannot pass for an empty table.
        return run(runtime, engine->read<std::int64_t>([sql, params](storage::Connection& connection) -> Result<std::int64_t> {
                       return connection.query_integer(sql, params);
                   }))
            .value_or(-1);
    }
    Result<McpOAuthStatus> revoke(std::string plugin, std::optional<std::string> disconnect_failure)
    {
        // The id is recorded before the failure is returned, so `disconnected` counts attempts.
        // The coroutine reads its captures from the closure, which therefore has to outlive it;
        // `disconnect` is a local that lives until run returns.
        McpOAuthDisconnect disconnect = [this, disconnect_failure](std::string id)
            -> asio::awaitable<Result<void>> {
            disconnected.push_back(id);
            if (disconnect_failure)
                co_return std::unexpected(AppError::validation(*disconnect_failure));
            co_return Result<void>{};
        };
        return run(runtime, revoke_mcp_oauth(runtime, *engine, store, disconnect, std::move(plugin)));
    }
    std::vector<std::string> disconnected;
};

TEST_F(OAuthRevokeTest, RevokeDisconnectsThenClearsSecretsAndBothRows)
{
    seed("p");
    seed("other");
    auto revoked = revoke("p", std::nullopt);
    ASSERT_TRUE(revoked) << revoked.error().message();
    EXPECT_EQ(mcp_oauth_status_json(*revoked).dump(), R"({"pluginId":"p","status":"none","scopes":[]})");
    EXPECT_EQ(disconnected, std::vector<std::string>{"p"});
    EXPECT_FALSE(store->get_secret(mcp_oauth_account_name("p")));
    EXPECT_FALSE(store->get_secret(mcp_oauth_secret_account("p")));
    EXPECT_EQ(rows("mcp_oauth_credentials", "p"), 0);
    EXPECT_EQ(rows("mcp_plugin_configs", "p"), 0);
    EXPECT_EQ(status("p")->status, "none");
    // Another plugin keeps everything.
    EXPECT_TRUE(store->get_secret(mcp_oauth_account_name("other")));
    EXPECT_EQ(rows("mcp_oauth_credentials", "other"), 1);
    EXPECT_EQ(rows("mcp_plugin_configs", "other"), 1);

    // With nothing left to remove, a second revoke succeeds all the same.
    auto again = revoke("p", std::nullopt);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->status, "none");
}

TEST_F(OAuthRevokeTest, AFailedDisconnectChangesNothingAndAFailedClearStopsBeforeTheRows)
{
    seed("p");
    auto refused = revoke("p", "插件忙");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "取消授权前断开插件失败，请重试: 插件忙");
    EXPECT_TRUE(store->get_secret(mcp_oauth_account_name("p")));
    EXPECT_TRUE(store->get_secret(mcp_oauth_secret_account("p")));
    EXPECT_EQ(rows("mcp_oauth_credentials", "p"), 1);
    EXPECT_EQ(rows("mcp_plugin_configs", "p"), 1);
    EXPECT_EQ(status("p")->status, "authorized");

    // Here the disconnect succeeds and deleting the secrets fails. Both rows must survive, because
    // they are what still shows the plugin as authorised and lets the user try the revoke again.
    memory->fail_writes(true);
    auto failed = revoke("p", std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message().rfind("清除 OAuth 凭证失败: Internal error: 删除 MCP OAuth 凭证失败: ", 0), 0U) << failed.error().message();
    EXPECT_EQ(rows("mcp_oauth_credentials", "p"), 1);
    EXPECT_EQ(rows("mcp_plugin_configs", "p"), 1);
}

} // namespace
} // namespace tarvex::mcp

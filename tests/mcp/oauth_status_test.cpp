// The OAuth row of a remote plugin and the status worked out from it and the stored tokens.

#include <gtest/gtest.h>

#include "mcp/oauth/mcp_oauth_record.hpp"
#include "platform/credential_store.hpp"
#include "storage/storage.hpp"
#include "storage/storage_fixture.hpp"

namespace tarvex::mcp {
namespace {

using nlohmann::json;
using tarvex::testing::run;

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
        auto written = run(runtime, execute_mcp_oauth_write(*engine, upsert,
                                                            {plugin, "https://auth.example", "client", scopes, 1, "{}",
                                                             mcp_oauth_account_name(plugin), nullptr}));
        ASSERT_TRUE(written) << written.error();
    }
    std::expected<McpOAuthStatus, std::string> status(std::string plugin)
    {
        return run(runtime, compute_mcp_oauth_status(runtime, *engine, store, std::move(plugin)));
    }

    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<platform::MemoryCredentialStore> memory = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<SecretStore> store = std::make_shared<McpCredentialStore>(memory);
};

TEST_F(OAuthStatusTest, StatusFollowsTheRowAndTheStoredTokens)
{
    ASSERT_TRUE(store->set_secret(mcp_oauth_account_name("p"), R"({"client_id":"c","token_response":{"access_token":"a","token_type":"bearer"}})"));
    auto none = status("p");
    ASSERT_TRUE(none);
    EXPECT_EQ(mcp_oauth_status_json(*none).dump(), R"({"pluginId":"p","status":"none","scopes":[]})");

    write_row("p", R"(["read","write"])");
    auto authorized = status("p");
    ASSERT_TRUE(authorized) << authorized.error();
    EXPECT_EQ(mcp_oauth_status_json(*authorized).dump(),
              R"({"pluginId":"p","status":"authorized","scopes":["read","write"]})");

    ASSERT_TRUE(store->set_secret(mcp_oauth_account_name("p"), R"({"client_id":"c","token_response":null})"));
    EXPECT_EQ(status("p")->status, "expired_needs_reauth");
    ASSERT_TRUE(store->delete_secret(mcp_oauth_account_name("p")));
    EXPECT_EQ(status("p")->status, "expired_needs_reauth");

    write_row("p", "not json");
    EXPECT_TRUE(status("p")->scopes.empty());

    memory->fail_reads(true);
    auto failed = status("p");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("读取 OAuth 凭证失败: Internal error: 读取 MCP OAuth 凭证失败: 内部错误: 读取系统密钥库失败: ", 0),
              0U)
        << failed.error();
}

TEST_F(OAuthStatusTest, RecordReadsBrokenScopesAsEmpty)
{
    write_row("q", R"({"not":"a list"})");
    auto record = run(runtime, load_mcp_oauth_record(*engine, "q"));
    ASSERT_TRUE(record && record->has_value());
    EXPECT_TRUE((*record)->granted_scopes.empty());
    EXPECT_TRUE((*record)->has_client_secret);
    EXPECT_EQ((*record)->metadata_json, "{}");
    auto missing = run(runtime, load_mcp_oauth_record(*engine, "absent"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

} // namespace
} // namespace tarvex::mcp

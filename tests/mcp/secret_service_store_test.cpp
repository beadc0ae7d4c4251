// The MCP secret store against the real Secret Service (run inside run_with_keyring.sh).

#include <gtest/gtest.h>

#include <string>

#include "mcp/oauth/mcp_secret_store.hpp"
#include "platform/credential_store.hpp"

namespace tarvex::mcp {
namespace {

// One store passes through a missing lookup, an overwrite, an empty value, a token pair, deletion
// and a refused account. Each stage uses its own account, so an earlier value cannot satisfy a
// later check. The token store is layered on the same store object.
TEST(McpSecretServiceStore, MissingSecondWriteLongTokensAndRefusedAccount)
{
    auto store = std::make_shared<McpCredentialStore>(platform::make_secret_service_store());
    auto missing = store->get_secret("mcp-oauth:absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppErrorKind::InvalidInput);

    ASSERT_TRUE(store->set_secret("mcp-oauth-secret:p", "first"));
    // Writing to an existing account replaces its value. The four escaped bytes are one UTF-8
    // character, so the read also proves that non-ASCII text survives.
    ASSERT_TRUE(store->set_secret("mcp-oauth-secret:p", "second \xF0\x9F\x94\x91"));
    EXPECT_EQ(store->get_secret("mcp-oauth-secret:p").value(), "second \xF0\x9F\x94\x91");
    // An empty secret is a stored value: reading it succeeds, unlike the absent account above.
    ASSERT_TRUE(store->set_secret("mcp-oauth-secret:e", ""));
    EXPECT_EQ(store->get_secret("mcp-oauth-secret:e").value(), "");

    // A signed-in pair of long JWTs is far over the size some credential stores allow.
    auto tokens = new_mcp_oauth_token_store(store, "jwt");
    StoredOAuthCredentials pair{.client_id = "client",
                                .token_response = McpOAuthTokenResponse{.access_token = std::string(3000, 'a'),
                                                                        .token_type = "bearer",
                                                                        .expires_in = 3600,
                                                                        .refresh_token = std::string(3000, 'r')},
                                .granted_scopes = {"read", "write"},
                                .token_received_at = 1700000000};
    ASSERT_TRUE(tokens.save(pair));
    auto loaded = tokens.load();
    // Two layers are checked: the load succeeded, and it found an entry. After clear, the load
    // still succeeds but holds nothing.
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->token_response->refresh_token, pair.token_response->refresh_token);
    ASSERT_TRUE(tokens.clear());
    EXPECT_FALSE(tokens.load().value().has_value());
    ASSERT_TRUE(store->delete_secret("mcp-oauth-secret:p"));
    // Deleting an account that is already gone counts as success.
    EXPECT_TRUE(store->delete_secret("mcp-oauth-secret:p"));

    // The byte 0xFF never occurs in valid UTF-8, so this account name is refused, with the opening
    // error rather than the writing one.
    auto refused = store->set_secret("mcp-oauth:\xff", "v");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("打开系统密钥库失败: "));
}

} // namespace
} // namespace tarvex::mcp

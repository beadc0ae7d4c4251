// The MCP secret store and the OAuth token store over the in-memory credential store, and the
// rule that says whether stored tokens can still be used.

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "mcp/oauth/mcp_secret_store.hpp"
#include "platform/credential_store.hpp"

namespace tarvex::mcp {
namespace {

// The tests reach one in-memory store from two sides: through the secret store that wraps it, and
// directly, to inspect entries, plant raw text or switch on failures. GoogleTest builds a new
// fixture for each test, so entries and failure switches do not carry over. The later tests put a
// token store on top, and the last one checks the usability rule on plain JSON without any store.
struct SecretStoreFixture : ::testing::Test {
    std::shared_ptr<platform::MemoryCredentialStore> memory = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<SecretStore> store = std::make_shared<McpCredentialStore>(memory);
};

TEST_F(SecretStoreFixture, EntriesLiveUnderTheMcpServiceAndMissingOnesAreInvalidInput)
{
    ASSERT_TRUE(store->set_secret("mcp-oauth:p", "v"));
    // Reading beneath the wrapper shows the service name it adds and that the account is passed on
    // unchanged.
    EXPECT_EQ(memory->entry("tarvex.mcp", "mcp-oauth:p"), "v");
    auto missing = store->get_secret("absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppErrorKind::InvalidInput);
    EXPECT_EQ(missing.error().message(), "MCP 密钥不存在，请重新填写配置。");
    // Deletion accepts a missing entry, though reading one is an error.
    EXPECT_TRUE(store->delete_secret("absent"));
}

TEST_F(SecretStoreFixture, EachFailingOperationCarriesItsOwnText)
{
    memory->fail_reads(true);
    auto read = store->get_secret("a");
    ASSERT_FALSE(read);
    // A failing backend is Internal, while a missing entry is InvalidInput, so callers can tell
    // the two apart.
    EXPECT_EQ(read.error().kind(), AppErrorKind::Internal);
    EXPECT_TRUE(read.error().message().starts_with("读取系统密钥库失败: ")) << read.error().message();
    memory->fail_reads(false);
    memory->fail_writes(true);
    auto written = store->set_secret("a", "v");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message().starts_with("写入系统密钥库失败: ")) << written.error().message();
    // Deletion fails under the write switch too, but with its own prefix.
    auto removed = store->delete_secret("a");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().message().starts_with("删除系统密钥库凭证失败: ")) << removed.error().message();
}

TEST_F(SecretStoreFixture, AnAccountTheStoreRefusesStoresNothing)
{
    std::string const account = "mcp-oauth:\xff\xfe";
    auto written = store->set_secret(account, "v");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), AppErrorKind::Internal);
    EXPECT_TRUE(written.error().message().starts_with("打开系统密钥库失败: "));
    EXPECT_EQ(memory->size(), 0U);
}

TEST(McpOAuthAccounts, AreFormedByPlainConcatenation)
{
    // Nothing is checked or escaped: an empty id leaves the bare prefix, and a colon inside an id
    // stays as it is.
    EXPECT_EQ(mcp_oauth_account_name(""), "mcp-oauth:");
    EXPECT_EQ(mcp_oauth_secret_account("p:1"), "mcp-oauth-secret:p:1");
}

StoredOAuthCredentials sample_credentials()
{
    // Expiry and refresh token are left unset and the receipt time is empty, which the round trip
    // needs to show how absent values are written.
    return {.client_id = "c",
            .token_response = McpOAuthTokenResponse{.access_token = "a", .token_type = "bearer"},
            .granted_scopes = {"read"},
            .token_received_at = std::nullopt};
}

TEST_F(SecretStoreFixture, TokenStoreRoundTripsAndOmitsAbsentMembers)
{
    auto tokens = new_mcp_oauth_token_store(store, "p");
    auto empty = tokens.load();
    ASSERT_TRUE(empty);
    // Having nothing stored is a successful load with an empty optional, not an error.
    EXPECT_FALSE(empty->has_value());
    ASSERT_TRUE(tokens.save(sample_credentials()));
    // The text is compared exactly, so member order matters. The unset expiry and refresh token
    // are left out, whereas the empty receipt time is written as null.
    EXPECT_EQ(memory->entry("tarvex.mcp", "mcp-oauth:p"),
              R"({"client_id":"c","token_response":{"access_token":"a","token_type":"bearer"},)"
              R"("granted_scopes":["read"],"token_received_at":null})");
    auto loaded = tokens.load();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->token_response->access_token, "a");
    ASSERT_TRUE(tokens.clear());
    ASSERT_TRUE(tokens.clear());
    EXPECT_EQ(memory->size(), 0U);
}

TEST_F(SecretStoreFixture, TokenStoreLoadFailures)
{
    struct Case {
        char const* stored;
        char const* prefix;
    };
    // The first text is valid JSON but not acceptable credentials; the second has trailing text
    // after a complete object. Both get the parsing prefix.
    for (auto const& [stored, prefix] : {Case{"{}", "解析 MCP OAuth 凭证失败: "},
                                         Case{R"({"client_id":"c"} x)", "解析 MCP OAuth 凭证失败: "}}) {
        // Planting the text directly bypasses save, which would only write well-formed
        // credentials.
        ASSERT_TRUE(memory->store("tarvex.mcp", "mcp-oauth:p", stored));
        auto loaded = new_mcp_oauth_token_store(store, "p").load();
        ASSERT_FALSE(loaded) << stored;
        EXPECT_TRUE(loaded.error().message().starts_with(prefix)) << loaded.error().message();
    }
    memory->fail_reads(true);
    auto unreadable = new_mcp_oauth_token_store(store, "p").load();
    ASSERT_FALSE(unreadable);
    // The prefixes nest: the token store's text comes first, then the error kind, then the secret
    // store's own text.
    EXPECT_TRUE(unreadable.error().message().starts_with("读取 MCP OAuth 凭证失败: 内部错误: 读取系统密钥库失败: "))
        << unreadable.error().message();
}

TEST(McpOAuthTokensUsable, FollowsExpiryReceiptAndRefreshToken)
{
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        char const* name;
        nlohmann::json stored;
        std::uint64_t now;
        bool usable;
    };
    // Receipt at 1000 plus a lifetime of 3600 puts the deadline at 4600. The tokens are usable at
    // 4599 but not at 4600, unless a refresh token is present.
    nlohmann::json const base = {{"client_id", "c"}, {"token_received_at", 1000}};
    auto with = [&](nlohmann::json response) {
        auto out = base;
        out["token_response"] = std::move(response);
        return out;
    };
    // In the saturating case, max - 10 plus 100 would wrap round to 89 and make the tokens look
    // long expired. Held at max, the deadline is still ahead of max - 1. Without a receipt time, a
    // lifetime of 1 has no starting point, so it never runs out. The last two cases fail even at
    // time 0, because without an access token the expiry does not matter.
    Case const cases[] = {
        {"last second of the lifetime", with({{"access_token", "a"}, {"expires_in", 3600}}), 4599, true},
        {"at the deadline without refresh", with({{"access_token", "a"}, {"expires_in", 3600}}), 4600, false},
        {"at the deadline with refresh",
         with({{"access_token", "a"}, {"expires_in", 3600}, {"refresh_token", "r"}}), 4600, true},
        {"null refresh token", with({{"access_token", "a"}, {"expires_in", 3600}, {"refresh_token", nullptr}}),
         9999, false},
        {"no expiry", with({{"access_token", "a"}}), max, true},
        {"negative expiry counts as none", with({{"access_token", "a"}, {"expires_in", -5}}), max, true},
        {"no receipt time",
         {{"client_id", "c"}, {"token_received_at", nullptr}, {"token_response", {{"access_token", "a"}, {"expires_in", 1}}}},
         max, true},
        {"deadline saturates",
         {{"client_id", "c"}, {"token_received_at", max - 10}, {"token_response", {{"access_token", "a"}, {"expires_in", 100}}}},
         max - 1, true},
        {"null response", with(nullptr), 0, false},
        {"no access token", with({{"token_type", "bearer"}}), 0, false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(mcp_oauth_tokens_usable(c.stored, c.now), c.usable) << c.name;
}

} // namespace
} // namespace tarvex::mcp

// The access token of a remote plugin at launch: stored metadata and tokens used without the
// network, the refresh grant against a real OAuth server (tests/fixtures/mcp/oauth_server.mjs),
// every failure text, and the address policy of every OAuth request.

#include <atomic>

#include "mcp/oauth/mcp_oauth_launch.hpp"
#include "mcp/oauth/mcp_oauth_record.hpp"
#include "mcp_fixture.hpp"
#include "platform/credential_store.hpp"
#include "support/linear_cost.hpp"

namespace tarvex::mcp {
namespace {

using namespace mcp::testing;
using nlohmann::json;

// The fixture's clock returns this value for every launch it runs, so ages are exact: a token
// received at now - 3570 with a lifetime of 3600 has 30 s left on any machine.
constexpr std::uint64_t now = 1'700'000'000;

// A plain INSERT with no conflict clause, despite the name. Tests that write a record more than
// once therefore delete the row in between.
constexpr char const* upsert =
    "INSERT INTO mcp_oauth_credentials (plugin_id, authorization_server_url, client_id, granted_scopes_json, "
    "has_client_secret, metadata_json, credential_id, token_received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// Endpoints on a closed loopback port: any request to them fails at once.
std::string const unreachable_metadata =
    R"({"authorization_endpoint":"http://127.0.0.1:1/authorize","token_endpoint":"http://127.0.0.1:1/token"})";

// Ties the three stores of a launch together: the database row from write_record, the token JSON
// from store_tokens and, where a test sets one, the client secret. The tests arrange these and
// then call resolve().
class OAuthLaunchTest : public tarvex::testing::StorageTest {
protected:
    void SetUp() override { engine = open_engine(); }

    // The values are bound in the order of ?1 to ?8. The last one, token_received_at, is null, so
    // the receipt time that decides expiry can come only from the stored token JSON. An ASSERT
    // failing in here returns from this helper, not from the calling test.
    void write_record(std::string const& url, std::string const& client, bool has_secret, std::string metadata,
                      std::string scopes = R"(["mcp"])")
    {
        auto written = run(runtime, execute_mcp_oauth_write(*engine, upsert,
                                                            {"remote", url, client, scopes, has_secret ? 1 : 0,
                                                             metadata, mcp_oauth_account_name("remote"), nullptr}));
        ASSERT_TRUE(written) << written.error().message();
    }
    // Writes under the same account name that write_record puts into credential_id, so the row and
    // the tokens belong together.
    void store_tokens(json tokens) { ASSERT_TRUE(secrets->set_secret(mcp_oauth_account_name("remote"), tokens.dump())); }
    // An argument of nullopt leaves its key out instead of writing null, which is how the tests
    // express an unknown lifetime, an unknown receipt time or a pair without a refresh token.
    static json tokens(std::optional<std::uint64_t> expires_in, std::optional<std::uint64_t> received,
                       std::optional<std::string> refresh = "refresh-0")
    {
        json response = {{"access_token", "stored-access"}, {"token_type", "bearer"}};
        if (expires_in)
            response["expires_in"] = *expires_in;
        if (refresh)
            response["refresh_token"] = *refresh;
        // The client id, scopes and receipt time sit beside token_response, not inside it: that
        // member holds just what a token endpoint would answer.
        json stored = {{"client_id", "confidential"}, {"token_response", response}, {"granted_scopes", {"mcp"}}};
        if (received)
            stored["token_received_at"] = *received;
        return stored;
    }
    // Fills in the fixed clock only when the caller left it empty, so a test can pass options with
    // nothing but a resolver and still get exact expiry. Blocks until the launch coroutine has
    // finished.
    Result<std::string> resolve(McpOAuthLaunchOptions options = {})
    {
        if (!options.clock)
            options.clock = [] { return now; };
        return run(runtime, resolve_mcp_oauth_access_token(runtime, secrets, *engine, "remote", std::move(options)));
    }
    // Reads the memory store directly, past McpCredentialStore, to see what was really written.
    // The entry is dereferenced unchecked, so tokens must have been stored before the call.
    json saved_tokens() const { return json::parse(*memory->entry(mcp_secret_service, mcp_oauth_account_name("remote"))); }

    std::shared_ptr<storage::StorageEngine> engine;
    // Must stay declared before secrets: members are initialised in declaration order, and secrets
    // is built around this store. Sharing it lets saved_tokens() see what the launch saved.
    std::shared_ptr<platform::MemoryCredentialStore> memory = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<SecretStore> secrets = std::make_shared<McpCredentialStore>(memory);
};

// A token that is not expiring, or whose lifetime is unknown, is used as stored, with no request
// (the endpoints are unreachable); 30 s left is still enough.
TEST_F(OAuthLaunchTest, StoredMetadataAndAFreshTokenNeedNoNetwork)
{
    // One record serves all four cases; only the tokens change. An attempted refresh would meet
    // the closed port and end in an error, so getting "stored-access" also shows that none was
    // needed.
    write_record("http://127.0.0.1:1/mcp", "confidential", false, unreachable_metadata);
    struct Case {
        std::optional<std::uint64_t> expires_in;
        std::optional<std::uint64_t> received;
    };
    // The last two cases each lack one half of the sum of receipt time and lifetime. A token
    // 99,999 s old without a lifetime is still used, and so is one of 60 s whose receipt time is
    // unknown.
    Case const cases[] = {
        {3600, now - 3570},   // exactly 30 s left
        {3600, now + 500},    // received "later" than now: the clock was set back
        {std::nullopt, now - 99'999},
        {60, std::nullopt},
    };
    for (auto const& c : cases) {
        store_tokens(tokens(c.expires_in, c.received));
        auto token = resolve();
        ASSERT_TRUE(token) << token.error().message();
        EXPECT_EQ(*token, "stored-access");
    }
}

// One second across the limit of the test above: 3600 - 3571 leaves 29 s, which triggers the
// refresh.
TEST_F(OAuthLaunchTest, ATokenWith29SecondsLeftIsRefreshedAndTheNewPairSaved)
{
    HttpFixture server("rotate", "oauth_server.mjs");
    // "{}" (the column default) makes the launch discover the metadata from the server.
    write_record(server.url("/mcp"), "confidential", true, "{}");
    // Needed because the record says the client has a secret. Without this entry the launch would
    // stop with the client_secret error that the failure table below expects.
    ASSERT_TRUE(secrets->set_secret(mcp_oauth_secret_account("remote"), "s3cret"));
    store_tokens(tokens(3600, now - 3571));

    auto token = resolve();
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(*token, "access-1");
    auto saved = saved_tokens();
    EXPECT_EQ(saved["token_response"]["access_token"], "access-1");
    EXPECT_EQ(saved["token_response"]["refresh_token"], "refresh-1");
    // The receipt time is the launch's clock at the refresh, not the old now - 3571. Keeping the
    // old value would make the new token look almost expired at the next launch.
    EXPECT_EQ(saved["token_received_at"], now);
    EXPECT_EQ(saved["granted_scopes"], json({"mcp"}));
    EXPECT_EQ(saved["client_id"], "confidential");

    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // The protocol version is checked on the discovery requests alone; requests to other paths
    // pass through this loop unexamined.
    for (auto const& request : requests)
        if (request["path"].get<std::string>().starts_with("/.well-known/")) {
            EXPECT_EQ(request["protocolVersion"], "2024-11-05") << request;
        }
    // Called on the spot, so grants is a snapshot taken before the second launch. The log holds
    // entries of other kinds too; those with a "grant" member are picked out.
    auto grants = [&server] {
        std::vector<json> found;
        for (auto const& entry : recorded(server.log()))
            if (entry.contains("grant"))
                found.push_back(entry);
        return found;
    }();
    ASSERT_EQ(grants.size(), 1u);
    // The refresh must present the stored refresh token and name the MCP address itself as the
    // resource, not the server's origin.
    EXPECT_EQ(grants[0]["refreshToken"], "refresh-0");
    EXPECT_EQ(grants[0]["resource"], server.url("/mcp"));

    // The next launch uses the saved pair without a second grant (it discovers again: discovered
    // metadata serves one launch only).
    auto again = resolve();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "access-1");
    std::size_t grant_count = 0;
    // The log still contains the first launch, so a total of one means that the second launch
    // added no grant.
    for (auto const& entry : recorded(server.log()))
        grant_count += entry.contains("grant") ? 1 : 0;
    EXPECT_EQ(grant_count, 1u);
}

TEST_F(OAuthLaunchTest, AnAnswerWithoutANewRefreshTokenKeepsTheStoredOne)
{
    HttpFixture server("keep", "oauth_server.mjs");
    write_record(server.url("/mcp"), "public", false, "{}");
    // 3600 s of lifetime received 7200 s ago: expired for an hour, so the refresh has to happen.
    store_tokens(tokens(3600, now - 7200, "refresh-old"));
    auto token = resolve();
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(*token, "access-1");
    // If the old refresh token were dropped when the answer brings none, the next expiry could not
    // be refreshed and would end in the expired text.
    EXPECT_EQ(saved_tokens()["token_response"]["refresh_token"], "refresh-old");
}

// Runs a table in which each case starts from empty stores, arranges its own state and then
// launches once. The cases also fix the order of the checks: a bad base address is reported
// although no tokens are stored either.
TEST_F(OAuthLaunchTest, EachFailureHasItsText)
{
    std::string const expired = std::string(mcp_oauth_expired_text);
    // Declared outside the table because a case captures it by reference and asks for its address
    // only when the loop runs.
    HttpFixture rejecting("reject", "oauth_server.mjs");
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string text; // exact, or a prefix when it ends with ": "
    };
    std::vector<Case> const cases = {
        {"no record", [] {}, std::string(mcp_oauth_not_authorized_text)},
        {"no tokens stored",
         [&] { write_record("http://127.0.0.1:1/mcp", "confidential", false, unreachable_metadata); },
         expired},
        {"expiring without a refresh token",
         [&] {
             write_record("http://127.0.0.1:1/mcp", "confidential", false, unreachable_metadata);
             // 3600 - 3600 leaves 0 s, so a refresh is due, but the stored pair has nothing to
             // refresh with.
             store_tokens(tokens(3600, now - 3600, std::nullopt));
         },
         expired},
        {"expiring and the token endpoint unreachable",
         [&] {
             write_record("http://127.0.0.1:1/mcp", "confidential", false, unreachable_metadata);
             store_tokens(tokens(3600, now - 3600));
         },
         expired},
        {"the server refuses the refresh",
         [&] {
             write_record(rejecting.url("/mcp"), "public", false, "{}");
             store_tokens(tokens(10, now - 10));
         },
         expired},
        {"the client secret is missing",
         [&] {
             write_record("http://127.0.0.1:1/mcp", "confidential", true, unreachable_metadata);
             // This token is fresh and would otherwise be used as stored. The expected error shows
             // that the secret is read even when no refresh is needed.
             store_tokens(tokens(3600, now));
         },
         "读取 OAuth client_secret 失败: 非法输入: MCP 密钥不存在，请重新填写配置。"},
        {"the base address is no URL",
         [&] { write_record("not a url", "confidential", false, unreachable_metadata); }, "初始化 OAuth 失败: "},
        {"the stored metadata lacks a token endpoint and discovery fails",
         [&] {
             // An empty token_endpoint counts as none, so the launch falls back to discovery, even
             // though the token stored below is fresh and would need no refresh.
             write_record("http://127.0.0.1:1/mcp", "confidential", false,
                          R"({"authorization_endpoint":"http://127.0.0.1:1/a","token_endpoint":""})");
             store_tokens(tokens(3600, now));
         },
         "发现 OAuth 授权服务器失败: "},
        {"the stored tokens do not parse",
         [&] {
             write_record("http://127.0.0.1:1/mcp", "confidential", false, unreachable_metadata);
             // Unreadable tokens get their own error, unlike absent ones, which give the expired
             // text.
             ASSERT_TRUE(secrets->set_secret(mcp_oauth_account_name("remote"), "not json"));
         },
         "获取 OAuth 访问令牌失败: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the row and both secrets so that nothing leaks from the case before. In the first
        // round there is nothing to delete, and the deletes must succeed all the same.
        ASSERT_TRUE(run(runtime, engine->writer().exec_raw_with_params("DELETE FROM mcp_oauth_credentials", {})));
        ASSERT_TRUE(secrets->delete_secret(mcp_oauth_account_name("remote")));
        ASSERT_TRUE(secrets->delete_secret(mcp_oauth_secret_account("remote")));
        c.arrange();
        auto token = resolve();
        ASSERT_FALSE(token);
        // The part after ": " comes from the underlying error, so it is left open and printed on
        // failure. Texts without that ending must match completely.
        if (c.text.ends_with(": "))
            EXPECT_TRUE(token.error().message().starts_with(c.text)) << token.error().message();
        else
            EXPECT_EQ(token.error().message(), c.text);
    }
}

// Names map through a stub to addresses that are never contacted: the policy refuses a private
// address behind a name and plain http to a public one before any request is made.
TEST_F(OAuthLaunchTest, OAuthRequestsFollowTheRemoteAddressPolicy)
{
    std::atomic<int> lookups{0};
    // Gives one name a private address and all others, the base address's host included, a public
    // one. It holds lookups by reference, so the counter has to outlive every copy of the
    // resolver.
    auto resolver = [&lookups](std::string const& host, std::uint16_t) -> Result<std::vector<boost::asio::ip::address>> {
        ++lookups;
        if (host == "tokens.internal.example")
            return std::vector{boost::asio::ip::make_address("10.0.0.5")};
        return std::vector{boost::asio::ip::make_address("93.184.216.34")};
    };
    auto client = McpOAuthClient::create(runtime, "https://mcp.example/mcp", std::chrono::milliseconds(2000), resolver);
    ASSERT_TRUE(client);
    for (std::string url : {"https://tokens.internal.example/token", "http://tokens.public.example/token"}) {
        std::string method = "POST";
        auto sent = run(runtime, client->send(std::move(method), url, {}, std::string("grant_type=refresh_token")));
        ASSERT_FALSE(sent) << url;
        EXPECT_TRUE(sent.error().message().starts_with("HTTP error: ")) << sent.error().message();
    }
    // Two sends, two lookups: creating the client resolved nothing. The count is taken here
    // because the launches below use the same resolver and may raise it.
    EXPECT_EQ(lookups.load(), 2);

    // Through the launch: an expiring token whose token endpoint is private is not refreshed.
    write_record("https://mcp.example/mcp", "confidential", false,
                 R"({"authorization_endpoint":"https://tokens.internal.example/a","token_endpoint":"https://tokens.internal.example/token"})");
    // No time is left on this token, and the record's metadata is complete, so the launch goes
    // straight to the refresh. The refused request surfaces as the expired text, not as an HTTP
    // error.
    store_tokens(tokens(3600, now - 3600));
    McpOAuthLaunchOptions options;
    options.resolver = resolver;
    EXPECT_EQ(resolve(std::move(options)).error().message(), mcp_oauth_expired_text);
    // Discovery from a base address behind a private name stops before its first request.
    ASSERT_TRUE(run(runtime, engine->writer().exec_raw_with_params("DELETE FROM mcp_oauth_credentials", {})));
    // "{}" forces discovery. The expired tokens from above are still stored, but discovery comes
    // before the refresh, so its error is the one reported.
    write_record("https://tokens.internal.example/mcp", "confidential", false, "{}");
    McpOAuthLaunchOptions discovering;
    discovering.resolver = resolver;
    auto refused = resolve(std::move(discovering));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("发现 OAuth 授权服务器失败: HTTP error: ")) << refused.error().message();
}

// Without the source text as a second argument, the order of the other members is that of the
// parsed object, which nlohmann::json sorts by key: alpha precedes zeta here although the input
// has them the other way round. Named members that are absent are written as null.
TEST(OAuthMetadataTest, NamedMembersComeFirstAndOthersKeepTheirOrder)
{
    auto parsed = parse_mcp_oauth_metadata(json::parse(
        R"({"zeta":1,"token_endpoint":"https://a/t","issuer":"https://a","alpha":[2],"authorization_endpoint":"https://a/z"})"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(mcp_oauth_metadata_json(*parsed).dump(),
              R"({"authorization_endpoint":"https://a/z","token_endpoint":"https://a/t","registration_endpoint":null,)"
              R"("issuer":"https://a","jwks_uri":null,"scopes_supported":null,"response_types_supported":null,)"
              R"("code_challenge_methods_supported":null,"alpha":[2],"zeta":1})");
    // A token endpoint is required, and a list member such as scopes_supported is refused when it
    // is a plain string.
    EXPECT_FALSE(parse_mcp_oauth_metadata(json::parse(R"({"authorization_endpoint":"x"})")));
    EXPECT_FALSE(parse_mcp_oauth_metadata(json::parse(R"({"authorization_endpoint":"x","token_endpoint":"y","scopes_supported":"s"})")));
}

// A server's metadata of many members keeps them in its order at the cost of its length: a
// megabyte of them is read in a fraction of a second.
TEST(OAuthMetadataTest, ManyOtherMembersCostTheirLength)
{
    // Counts down, so the text runs from the highest number to m1. Sorting the keys would put m1
    // first, which makes the server's order and byte order easy to tell apart.
    auto const metadata_of = [](int members) {
        std::string text = R"({"authorization_endpoint":"https://a/z","token_endpoint":"https://a/t")";
        for (int i = members; i > 0; --i)
            text += ",\"m" + std::to_string(i) + "\":\"value\"";
        return text + "}";
    };
    // Hands over the text along with the parsed value, since the parsed object no longer knows the
    // order of its members. The check is an EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    auto const read = [](std::string const& text) {
        auto parsed = parse_mcp_oauth_metadata(json::parse(text), text);
        EXPECT_TRUE(parsed);
        return mcp_oauth_metadata_json(*parsed);
    };
    auto const large = metadata_of(60'000);
    // The 50,001 members with five-digit numbers take 17 bytes each, 850,017 in all, and the
    // shorter names add 158,877, which lands just above a million.
    ASSERT_GT(large.size(), 1'000'000U);
    auto const answer = read(large);
    // The eight named members are written even when the server left them out, so the others start
    // at index 8.
    ASSERT_EQ(answer.size(), 8U + 60'000U);
    EXPECT_EQ(std::next(answer.begin(), 8).key(), "m60000") << "the server's order, not byte order";
    EXPECT_EQ(std::prev(answer.end()).key(), "m1");
    // The ratio is held to the bound for linear growth, which does not depend on how fast the
    // machine is. The second check limits the time for the large text itself.
    EXPECT_LT(test::cost_ratio(3'000, metadata_of, [&](std::string const& text) { (void)read(text); }),
              test::linear_ratio_bound);
    EXPECT_LT(test::seconds_of([&] { (void)read(large); }), test::time_net_seconds(3.0));
}

} // namespace
} // namespace tarvex::mcp

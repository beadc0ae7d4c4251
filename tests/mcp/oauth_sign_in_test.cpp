// The browser sign-in of a remote plugin against a real OAuth-protected server
// (tests/fixtures/mcp/oauth_server.mjs) and its hostile variants: what is stored on success, what
// a refusal, a failure or a second run leaves, and that every check refuses before the browser
// opens where it can.

#include <atomic>

#include "mcp/oauth/mcp_oauth_sign_in.hpp"
#include "mcp_fixture.hpp"
#include "platform/credential_store.hpp"
#include "platform/opener.hpp"
#include "support/time_net.hpp"

namespace tarvex::mcp {
namespace {

namespace asio = boost::asio;
using namespace mcp::testing;
using namespace std::chrono_literals;
using nlohmann::json;

// Handed to the sign-in as its clock, so the stored receipt time can be compared exactly.
constexpr std::uint64_t now = 1'700'000'000;

// Runs the sign-in against a real database and an in-memory credential store. The tests steer it
// through declaration, the opener and the server's mode, then read back both stores through
// tokens(), secret() and row().
class OAuthSignInTest : public tarvex::testing::StorageTest {
protected:
    void SetUp() override { engine = open_engine(); }

    // Asks for no scopes; a test that wants some sets the field on the returned value. The
    // initialiser is positional, so its order must follow the struct's fields.
    McpOAuthAuthorizeRequest request(std::string url, std::optional<std::string> client_id = std::nullopt,
                                     std::optional<std::string> client_secret = std::nullopt)
    {
        return {"remote", std::move(url), std::move(client_id), std::move(client_secret), std::nullopt};
    }

    // Builds the services for one run and blocks until it ends, so the opener and the fixture
    // outlive the work that refers to them.
    Result<McpOAuthStatus> sign_in(McpOAuthAuthorizeRequest request, platform::Opener& opener,
                                                       std::chrono::milliseconds wait = 20s,
                                                       client::RemoteMcpResolver resolver = {})
    {
        // The captures of a coroutine lambda live in the function object, not in the coroutine
        // frame, so that object has to exist until its awaitable is done.
        McpOAuthPluginLookup lookup = [this](std::string id) -> asio::awaitable<Result<McpOAuthPluginDeclaration>> {
            // Counted before the id is examined, so lookups shows whether a run got as far as
            // asking for the plugin, even an unknown one.
            ++lookups;
            if (id != "remote")
                co_return std::unexpected(AppError::validation("MCP 插件不存在: " + id));
            // Read at the time of the lookup, so a test changes what the plugin declares by
            // assigning declaration before it calls sign_in.
            co_return declaration;
        };
        McpOAuthSignInServices services{runtime, *engine, secrets, opener, std::move(lookup), std::move(resolver),
                                        [] { return now; }, wait};
        return run(runtime, run_mcp_oauth_authorization(std::move(request), std::move(services)));
    }

    // Reads the memory store directly and gives an empty optional when there is no entry, which
    // lets the tests assert that nothing was stored.
    std::optional<std::string> secret(std::string const& account) const
    {
        return memory->entry(mcp_secret_service, account);
    }
    std::optional<json> tokens() const
    {
        auto text = secret(mcp_oauth_account_name("remote"));
        return text ? std::optional<json>(json::parse(*text)) : std::nullopt;
    }
    // The row's columns as texts (integers written out), or none.
    std::optional<std::map<std::string, std::string>> row()
    {
        using Row = std::optional<std::map<std::string, std::string>>;
        // An absent row is an empty optional, while a failed query makes value() throw and so
        // fails the test. The two cannot be confused in a check that no row exists.
        return run(runtime, engine->read<Row>([](storage::Connection& connection) -> Result<Row> {
                       std::vector<json> params{"remote"};
                       // The integers are cast because the columns are read back as text. A null
                       // receipt time becomes an empty string, so rows written without one can be
                       // read and compared as well.
                       auto found = TRY(connection.query_row(
                           "SELECT authorization_server_url, client_id, granted_scopes_json, "
                           "CAST(has_client_secret AS TEXT) AS has_client_secret, metadata_json, credential_id, "
                           "COALESCE(CAST(token_received_at AS TEXT), '') AS token_received_at, created_at, updated_at "
                           "FROM mcp_oauth_credentials WHERE plugin_id = ?1",
                           params));
                       if (!found)
                           return Row();
                       // Keeps the timestamps among the columns, so comparing two results of row()
                       // also covers created_at and updated_at.
                       std::map<std::string, std::string> columns;
                       for (auto const* name : {"authorization_server_url", "client_id", "granted_scopes_json",
                                                "has_client_secret", "metadata_json", "credential_id",
                                                "token_received_at", "created_at", "updated_at"})
                           columns[name] = TRY(found->text(name));
                       return Row(std::move(columns));
                   }))
            .value();
    }
    // Takes the same write path as the sign-in's helpers, without parameters, for preparing rows
    // and triggers.
    void exec(std::string sql)
    {
        auto done = run(runtime, execute_mcp_oauth_write(*engine, std::move(sql), {}));
        ASSERT_TRUE(done) << done.error().message();
    }

    std::shared_ptr<storage::StorageEngine> engine;
    // Must stay declared before secrets, whose initialiser uses it. Both refer to one store, which
    // is how the tests see what the sign-in wrote.
    std::shared_ptr<platform::MemoryCredentialStore> memory = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<SecretStore> secrets = std::make_shared<McpCredentialStore>(memory);
    // A plugin reached over http with OAuth that declares no address of its own, so any fixture
    // server is accepted. Tests of the checks replace it.
    McpOAuthPluginDeclaration declaration{"http", "oauth", std::nullopt};
    int lookups = 0;
};

TEST_F(OAuthSignInTest, SignInStoresTokensAndRowAndASecondRunUpdatesInPlace)
{
    HttpFixture server("normal", "oauth_server.mjs");
    auto const url = server.url("/mcp");
    {
        // A new opener for each run, so that opened() lists the pages of this run alone.
        platform::LoopbackBrowserOpener browser;
        auto signed_in = sign_in(request(url), browser);
        ASSERT_TRUE(signed_in) << signed_in.error().message();
        EXPECT_EQ(mcp_oauth_status_json(*signed_in).dump(), R"({"pluginId":"remote","status":"authorized","scopes":[]})");
        auto opened = browser.opened();
        ASSERT_EQ(opened.size(), 1U);
        // The client id comes from the server's registration and cannot be known beforehand, so
        // the link is compared up to that point and then by its parts.
        EXPECT_TRUE(opened[0].starts_with(server.url("/authorize?response_type=code&client_id="))) << opened[0];
        for (auto const* part : {"&code_challenge_method=S256&", "&state=", "&resource=http%3A%2F%2F127.0.0.1%3A"})
            EXPECT_NE(opened[0].find(part), std::string::npos) << part;
    }
    auto stored = tokens();
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["token_response"]["access_token"], "access-1");
    EXPECT_EQ((*stored)["token_response"]["refresh_token"], "refresh-1");
    EXPECT_EQ((*stored)["token_received_at"], now);
    EXPECT_EQ((*stored)["granted_scopes"], json::array());
    // Generated by the server, so it is taken from the stored tokens and then compared with the
    // row: both must name the same client.
    auto const registered_id = (*stored)["client_id"].get<std::string>();
    // This registration brought no client secret, so no entry may exist, and the row's flag below
    // must say 0.
    EXPECT_FALSE(secret(mcp_oauth_secret_account("remote")));
    auto first = row();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["authorization_server_url"], url);
    EXPECT_EQ((*first)["client_id"], registered_id);
    EXPECT_EQ((*first)["granted_scopes_json"], "[]");
    EXPECT_EQ((*first)["has_client_secret"], "0");
    EXPECT_EQ((*first)["credential_id"], "mcp-oauth:remote");
    EXPECT_EQ((*first)["token_received_at"], std::to_string(now));
    auto const origin = server.url("");
    EXPECT_EQ((*first)["metadata_json"],
              R"({"authorization_endpoint":")" + origin + R"(/authorize","token_endpoint":")" + origin +
                  R"(/token","registration_endpoint":")" + origin + R"(/register","issuer":")" + origin +
                  R"(/","jwks_uri":null,"scopes_supported":null,"response_types_supported":["code"],)"
                  R"("code_challenge_methods_supported":["S256"],"token_endpoint_auth_methods_supported":)"
                  R"(["client_secret_post","none"],"grant_types_supported":["authorization_code","refresh_token"]})");
    // The other members keep the server's order, not the alphabet's.
    // The code, the verifier and the tokens reach no row.
    for (auto const& [column, value] : *first)
        EXPECT_EQ(value.find("access-"), std::string::npos) << column;

    // A typed client with a secret: the same row, its first creation kept.
    exec("UPDATE mcp_oauth_credentials SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00'");
    {
        platform::LoopbackBrowserOpener browser;
        // The spaces around both values are deliberate input: they must be gone from the row and
        // from the stored secret.
        auto again = sign_in(request(url, " typed-client ", " typed-secret "), browser);
        ASSERT_TRUE(again) << again.error().message();
    }
    auto second = row();
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["client_id"], "typed-client");
    EXPECT_EQ((*second)["has_client_secret"], "1");
    EXPECT_EQ((*second)["created_at"], "2000-01-01 00:00:00");
    EXPECT_NE((*second)["updated_at"], "2000-01-01 00:00:00");
    EXPECT_EQ(secret(mcp_oauth_secret_account("remote")), "typed-secret");
    EXPECT_EQ((*tokens())["client_id"], "typed-client");

    // A typed client without a secret removes the stale one.
    {
        platform::LoopbackBrowserOpener browser;
        // A secret of spaces counts as none. The entry "typed-secret" from the run before must
        // then go, or it would be left beside a client it does not belong to.
        auto third = sign_in(request(url, "public", "  "), browser);
        ASSERT_TRUE(third) << third.error().message();
    }
    EXPECT_FALSE(secret(mcp_oauth_secret_account("remote")));
    EXPECT_EQ((*row())["has_client_secret"], "0");
    EXPECT_EQ(server.requests().size() > 0, true);
}

// Each server takes a client only by the method it registered it for: a registered client's
// method from the registration answer, a typed one's from the methods the metadata lists.
TEST_F(OAuthSignInTest, TheTokenRequestAuthenticatesTheClientAsItsServerTakesIt)
{
    // Without a client_id the sign-in registers a client; with one it uses the typed client.
    // method is what the server must have seen at its token endpoint.
    struct Case {
        std::string mode;
        std::optional<std::string> client_id;
        std::optional<std::string> client_secret;
        std::string method;
    };
    std::vector<Case> const cases = {
        {"basic-registration", std::nullopt, std::nullopt, "client_secret_basic"},
        {"post-registration", std::nullopt, std::nullopt, "client_secret_post"},
        {"basic-only", "confidential", "s3cret", "client_secret_basic"},
    };
    for (auto const& c : cases) {
        // Server and opener are new for each case, so the log holds this run alone. The fixture's
        // stores carry over, and each sign-in updates the same plugin's entries.
        HttpFixture server(c.mode, "oauth_server.mjs");
        platform::LoopbackBrowserOpener browser;
        auto signed_in = sign_in(request(server.url("/mcp"), c.client_id, c.client_secret), browser);
        ASSERT_TRUE(signed_in) << c.mode << ": " << signed_in.error().message();
        EXPECT_EQ((*tokens())["token_response"]["access_token"], "access-1") << c.mode;
        std::vector<std::string> used;
        for (auto const& entry : recorded(server.log()))
            if (entry.contains("tokenAuth"))
                used.push_back(entry["tokenAuth"].get<std::string>());
        // Compared as a whole list, so exactly one token request may have been made: trying one
        // method and then falling back to another would fail here.
        EXPECT_EQ(used, std::vector<std::string>{c.method}) << c.mode;
        // Holds for the registered clients as well: a secret handed out by the registration is
        // recorded just like a typed one.
        EXPECT_EQ((*row())["has_client_secret"], "1") << c.mode;
    }
}

// A refusal is an answer, not an error. The run succeeds and reports the status from before:
// "none" for a plugin never signed in, "authorized" for one that was.
TEST_F(OAuthSignInTest, ARefusalInTheBrowserAnswersThePreviousStatusAndStoresNothing)
{
    HttpFixture denying("deny", "oauth_server.mjs");
    {
        platform::LoopbackBrowserOpener browser;
        auto never = sign_in(request(denying.url("/mcp")), browser);
        ASSERT_TRUE(never) << never.error().message();
        EXPECT_EQ(never->status, "none");
    }
    EXPECT_FALSE(tokens());
    EXPECT_FALSE(row());

    HttpFixture server("normal", "oauth_server.mjs");
    {
        platform::LoopbackBrowserOpener browser;
        ASSERT_TRUE(sign_in(request(server.url("/mcp")), browser));
    }
    // Taken after the successful sign-in. The refused run that follows uses another server's
    // address, which must not reach the row either.
    auto const before_tokens = tokens();
    auto const before_row = row();
    {
        platform::LoopbackBrowserOpener browser;
        auto kept = sign_in(request(denying.url("/mcp")), browser);
        ASSERT_TRUE(kept) << kept.error().message();
        EXPECT_EQ(kept->status, "authorized");
    }
    EXPECT_EQ(tokens(), before_tokens);
    EXPECT_EQ(row(), before_row);
}

TEST_F(OAuthSignInTest, ChecksBeforeTheNetworkAndTheCallbackDeadline)
{
    // Records the pages but visits none, so a run that gets as far as the browser receives no
    // callback.
    platform::RecordingOpener opener;
    auto blank = sign_in(request("   "), opener);
    EXPECT_EQ(blank.error().message(), "请先填写远程 MCP 地址，再发起授权。");
    // The blank address is refused before the plugin is even looked up.
    EXPECT_EQ(lookups, 0);

    // A closed port: any network access would fail differently.
    declaration = {"stdio", "oauth", std::nullopt};
    EXPECT_EQ(sign_in(request("http://127.0.0.1:1/mcp"), opener).error().message(), "该插件目录项没有声明 HTTP OAuth，已拒绝发起授权。");
    // Differs from the requested address only in the case of the path and a trailing slash, and is
    // still refused as another address.
    declaration = {"http", "oauth", "http://127.0.0.1:1/MCP/"};
    EXPECT_EQ(sign_in(request("http://127.0.0.1:1/mcp"), opener).error().message(), "OAuth 地址与官方插件目录不一致，已拒绝授权。");
    // The error of the lookup comes back unchanged, with no sign-in text put in front.
    auto unknown = sign_in({"other", "http://127.0.0.1:1/mcp", {}, {}, {}}, opener);
    EXPECT_EQ(unknown.error().message(), "MCP 插件不存在: other");

    // The declarations assigned above stay in the fixture, so a usable one has to be restored
    // before the remaining runs.
    declaration = {"http", "oauth", std::nullopt};
    HttpFixture server("normal", "oauth_server.mjs");
    auto widened = request(server.url("/mcp"));
    // The blank entry does not hide the other one: "admin" remains as a real scope, and since the
    // plugin declares none, the request is refused.
    widened.scopes = std::vector<std::string>{"", "admin"};
    EXPECT_EQ(sign_in(widened, opener).error().message(), "当前插件目录没有声明机器可验证的 OAuth scope，已拒绝调用方自行扩大授权范围。");
    // The opener is shared by all runs of this test, so this covers every refusal above at once.
    EXPECT_TRUE(opener.opened().empty());

    // Blank scopes are no scopes; with nobody visiting the page the wait ends at its deadline.
    auto blank_scopes = request(server.url("/mcp"));
    blank_scopes.scopes = std::vector<std::string>{" "};
    auto began = std::chrono::steady_clock::now();
    // The 300 ms given here, not the helper's default of 20 s, must end the wait. The elapsed time
    // is checked below because the text alone would not show which deadline applied.
    auto timed_out = sign_in(blank_scopes, opener, 300ms);
    EXPECT_EQ(timed_out.error().message(), "OAuth 授权超时，请重试。");
    EXPECT_LT(std::chrono::steady_clock::now() - began, tarvex::test::time_net(10s));
    // The page was opened once: the run got through all the earlier checks with its blank scope
    // and failed only at the callback.
    EXPECT_EQ(opener.opened().size(), 1U);
    EXPECT_FALSE(tokens());
    EXPECT_FALSE(row());
}

TEST_F(OAuthSignInTest, AFailedRowWriteKeepsTheNewTokens)
{
    HttpFixture server("normal", "oauth_server.mjs");
    // Makes the database refuse the row while the credential store goes on working, which splits
    // the two writes of a successful sign-in.
    exec("CREATE TRIGGER refuse_oauth_rows BEFORE INSERT ON mcp_oauth_credentials "
         "BEGIN SELECT RAISE(ABORT, 'rows refused'); END");
    platform::LoopbackBrowserOpener browser;
    auto failed = sign_in(request(server.url("/mcp")), browser);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("rows refused"), std::string::npos) << failed.error().message();
    // The database error reaches the caller without one of the sign-in's own prefixes in front.
    EXPECT_FALSE(failed.error().message().starts_with("OAuth"));
    ASSERT_TRUE(tokens());
    // The tokens are saved before the row, and a failure of the row does not take them back.
    EXPECT_EQ((*tokens())["token_response"]["access_token"], "access-1");
}

TEST_F(OAuthSignInTest, HostileServersFailWithTheirTextAndLeaveTheEarlierSignInAlone)
{
    // An earlier sign-in of the plugin, which no failed run may touch.
    std::string const earlier_tokens =
        R"({"client_id":"old","token_response":{"access_token":"old-access","token_type":"bearer"},"granted_scopes":[],"token_received_at":1})";
    ASSERT_TRUE(secrets->set_secret(mcp_oauth_account_name("remote"), earlier_tokens));
    ASSERT_TRUE(secrets->set_secret(mcp_oauth_secret_account("remote"), "old-secret"));
    // Gives only the columns without which the sign-in would not be recognisable and leaves the
    // rest to the table's defaults. The credential_id matches the account name used for the tokens
    // above.
    exec("INSERT INTO mcp_oauth_credentials (plugin_id, authorization_server_url, client_id, credential_id) "
         "VALUES ('remote', 'http://127.0.0.1:1/mcp', 'old', 'mcp-oauth:remote')");
    // Read back rather than written out by hand, so the comparison includes the defaults and
    // timestamps the database filled in.
    auto const earlier_row = row();

    // Ends with an opening full-width bracket. The cases append the cause and, where the text is
    // exact, the closing bracket and full stop.
    std::string const no_registration = "该授权服务器不支持自动注册，请在配置里手填 client_id（";
    struct Case {
        std::string mode;
        std::string text; // exact, or a prefix when it ends with "…"
        // Whether the page had been opened when the run failed. Bad metadata and failed
        // registrations must stop before that; errors of the token exchange or the callback can
        // come only after it.
        bool browser;
        std::optional<std::string> client_id = std::nullopt;
    };
    std::vector<Case> const cases = {
        {"no-pkce", "生成授权链接失败: Metadata error: authorization server does not support PKCE S256", false},
        {"plain-pkce", "生成授权链接失败: Metadata error: authorization server does not support PKCE S256", false},
        {"remote-http-authorize", "生成授权链接失败: Metadata error: unsafe authorization endpoint", false},
        {"file-authorize", "生成授权链接失败: Metadata error: unsafe authorization endpoint", false},
        {"script-authorize", "生成授权链接失败: Metadata error: unsafe authorization endpoint", false},
        {"redirect-discovery", "该地址未发现 OAuth 授权服务器（HTTP error: 302）。请确认这是支持 OAuth 的远程 MCP。", false},
        {"no-registration", no_registration + "Registration failed: Dynamic client registration not supported）。", false},
        {"registration-redirect", no_registration + "Registration failed: redirect URI not accepted）。", false},
        {"private-registration", no_registration + "HTTP error: …", false},
        {"mixed-registration", no_registration + "HTTP error: …", false},
        {"private-token", "OAuth 换取令牌失败: HTTP error: …", true, "public"},
        {"redirect-token", "OAuth 换取令牌失败: HTTP error: 307", true},
        {"token-not-json", "OAuth 换取令牌失败: OAuth error: the token answer is not JSON", true},
        {"token-no-access", "OAuth 换取令牌失败: OAuth error: …", true},
        {"token-type-mac", "OAuth 换取令牌失败: Invalid token type: mac", true},
        {"server-error", "授权失败: server_error", true},
        {"other-resource", "该地址未发现 OAuth 授权服务器（Metadata error: the protected resource metadata is for "
                           "http://127.0.0.1:1/mcp, not for …", false},
    };
    // Names of the hostile metadata, answered by the stub: nothing is ever sent to them.
    client::RemoteMcpResolver resolver = [](std::string const& host, std::uint16_t) -> Result<std::vector<boost::asio::ip::address>> {
        if (host == "private.test")
            return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("10.0.0.5")};
        // Answers with a loopback and a public address for the same name. Its case expects the
        // registration request to fail, as it does for the purely private name.
        if (host == "mixed.test")
            return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1"),
                                                         boost::asio::ip::make_address("93.184.216.34")};
        // Names outside the table fail to resolve here, so no case depends on the machine's own
        // name service.
        return std::unexpected(AppError::validation("Name or service not known"));
    };
    // The earlier sign-in is set up once and not restored between cases, so damage done by one
    // case would also show in those after it.
    for (auto const& c : cases) {
        HttpFixture server(c.mode, "oauth_server.mjs");
        platform::LoopbackBrowserOpener browser;
        // The wait repeats the default because the resolver is the parameter behind it.
        auto failed = sign_in(request(server.url("/mcp"), c.client_id), browser, 20s, resolver);
        ASSERT_FALSE(failed) << c.mode;
        // The mark takes several bytes in UTF-8, so its length is computed rather than taken as
        // one; cutting a single byte would leave part of it in the prefix.
        if (c.text.ends_with("…"))
            EXPECT_TRUE(failed.error().message().starts_with(c.text.substr(0, c.text.size() - std::string("…").size())))
                << c.mode << ": " << failed.error().message();
        else
            EXPECT_EQ(failed.error().message(), c.text) << c.mode;
        EXPECT_EQ(browser.opened().size(), c.browser ? 1U : 0U) << c.mode;
        // Tokens, client secret and row are compared separately, since they are written separately
        // and a failed run could replace one and leave the others.
        EXPECT_EQ(secret(mcp_oauth_account_name("remote")), earlier_tokens) << c.mode;
        EXPECT_EQ(secret(mcp_oauth_secret_account("remote")), "old-secret") << c.mode;
        EXPECT_EQ(row(), earlier_row) << c.mode;
    }
}

} // namespace
} // namespace tarvex::mcp

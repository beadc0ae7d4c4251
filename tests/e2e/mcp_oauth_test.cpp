// The MCP OAuth commands through tarvex-invoke with the real Secret Service (this program runs
// inside run_with_keyring.sh) against the local OAuth-protected MCP server: tarvex-invoke's
// browser double visits the authorization address and follows the redirect to the callback.
// No token, code or verifier may show in a row, an answer or a log line.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "mcp/mcp_fixture.hpp"
#include "platform/credential_store.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;
using mcp::testing::HttpFixture;

// The id that seed(), authorize() and status() use. The keyring accounts and several SQL literals
// below spell it out again, so they have to change with it.
constexpr std::string_view plugin = "remote-docs";

// Each run() is a new start of the program on the same data directory, so what one run stored is
// what the next one finds. The directory is new for each case, but the keyring is shared between
// cases, which is why the constructor has to clean it.
class McpOAuthEndToEnd : public ::testing::Test {
protected:
    McpOAuthEndToEnd()
    {
        // The keyring lives as long as this program: each case starts without the plugin's entries.
        auto keyring_store = platform::make_secret_service_store();
        // An absent entry has to count as removed, since a case may start with neither account
        // stored.
        for (auto const* account : {"mcp-oauth:remote-docs", "mcp-oauth-secret:remote-docs"})
            EXPECT_TRUE(keyring_store->remove("tarvex.mcp", account));
        // This run leaves tarvex.db with its tables; without it seed() would have nothing to
        // insert into. A constructor cannot use the ASSERT macros, because they return from the
        // function, hence EXPECT here.
        auto first = run({command("get_settings")});
        EXPECT_EQ(first.exit_code, 0) << first.err;
    }
    // The installed plugin: a remote "http" server signed in with OAuth, at `url` when given.
    void seed(std::optional<std::string> url)
    {
        json inputs = json::object();
        // Without a url the column holds {}, so the row names no remote address at all.
        if (url)
            inputs["remote_url"] = *url;
        execute_sql(database(), "INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, auth_type, "
                                "transport, non_secret_inputs_json, approval_policy, risk_level) VALUES ('" +
                                    std::string(plugin) + "', 'docs', 'Docs', 'oauth', 'http', '" + inputs.dump() +
                                    "', 'all_ask', 'low')");
    }

    InvokeRun run(std::vector<json> const& commands)
    {
        // The log directory lies under data, so the walk in everything_written() reads the logs
        // along with the database.
        auto ran = invoke(data, commands, {{"TARVEX_DIAGNOSTIC_LOG_DIR", (data / "logs").string()}});
        // The text grows over all runs of a case, so one search at the end covers the earlier runs
        // too. dump() escapes quotes and backslashes, so a secret used with this search must
        // contain neither.
        transcript += ran.err;
        for (auto const& answer : ran.answers)
            transcript += answer.dump();
        return ran;
    }
    std::filesystem::path database() const { return data / "tarvex.db"; }
    std::optional<std::string> keyring(std::string const& account)
    {
        // The result has two layers: the outer one tells whether the lookup worked, the inner
        // optional whether the entry exists. A failed lookup also comes back as nullopt, but it
        // has already failed the case here, so EXPECT_FALSE(keyring(...)) cannot pass on a keyring
        // error unnoticed.
        auto found = platform::make_secret_service_store()->lookup("tarvex.mcp", account);
        EXPECT_TRUE(found) << found.error().message();
        return found ? *found : std::nullopt;
    }
    // Everything the runs left in the data directory (logs, database) and said.
    std::string everything_written()
    {
        std::string all = transcript;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(data))
            if (entry.is_regular_file()) {
                // The database is a binary file, so its raw bytes are searched. For an empty file
                // the insertion below sets the failbit on text, and str() still gives an empty
                // string.
                std::ifstream in(entry.path(), std::ios::binary);
                std::stringstream text;
                text << in.rdbuf();
                all += text.str();
            }
        return all;
    }
    static json authorize(std::string url, json extra = json::object())
    {
        json request = {{"pluginId", plugin}, {"remoteUrl", std::move(url)}};
        // Keys in extra are added, or replace those of the same name. With {"clientId":
        // "typed-client"} the request holds pluginId, remoteUrl and clientId.
        request.update(extra);
        return command("mcp_oauth_authorize", {{"request", request}});
    }
    // pluginId stands at the top level here, not inside a request object as in authorize().
    static json status() { return command("mcp_oauth_status", {{"pluginId", plugin}}); }

    // dir must stay declared before data: members are initialized in the order of declaration, and
    // data reads dir.path().
    TempDir dir;
    std::filesystem::path data = dir.path() / "data";
    std::string transcript;
};

TEST_F(McpOAuthEndToEnd, AuthorizeStoresTheSignInAndStatusReportsIt)
{
    HttpFixture server("normal", "oauth_server.mjs");
    seed(server.url("/mcp"));
    // Both commands go to one run, in this order, so the status is asked after the sign-in has
    // been stored.
    auto ran = run({authorize(server.url("/mcp")), status()});
    ASSERT_EQ(ran.answers.size(), 2U) << ran.err;
    // Whole answers are compared, so an additional member in either of them fails the case, and
    // the two commands have to share one shape.
    auto const authorized = json::parse(R"({"ok":{"pluginId":"remote-docs","status":"authorized","scopes":[]}})");
    EXPECT_EQ(ran.answers[0], authorized);
    EXPECT_EQ(ran.answers[1], authorized);

    auto tokens = keyring("mcp-oauth:remote-docs");
    ASSERT_TRUE(tokens);
    auto stored = json::parse(*tokens);
    // If a member is missing, get<std::string>() throws on the null value and the case fails here,
    // before an empty string could be searched for below.
    auto const access = stored["token_response"]["access_token"].get<std::string>();
    auto const refresh = stored["token_response"]["refresh_token"].get<std::string>();
    // No client secret was given in this sign-in, so no entry may exist for one; has_client_secret
    // = 0 in the row says the same.
    EXPECT_FALSE(keyring("mcp-oauth-secret:remote-docs"));
    // The LIKE pattern fixes how the metadata text begins and which member comes second; % stands
    // in for the endpoint, whose port belongs to the fixture. An underscore in LIKE matches any
    // one character, itself included.
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM mcp_oauth_credentials WHERE plugin_id = 'remote-docs' "
                                     "AND client_id = '" + stored["client_id"].get<std::string>() +
                                         "' AND granted_scopes_json = '[]' AND has_client_secret = 0 "
                                         "AND credential_id = 'mcp-oauth:remote-docs' AND metadata_json LIKE "
                                         "'{\"authorization_endpoint\":%,\"code_challenge_methods_supported\":[\"S256\"],%'"),
              1);

    // A client id and secret of the user's own: the secret goes beside the tokens.
    auto typed = run({authorize(server.url("/mcp"), {{"clientId", "typed-client"}, {"clientSecret", "typed-secret"}})});
    ASSERT_EQ(typed.answers.size(), 1U) << typed.err;
    EXPECT_TRUE(typed.answers[0].contains("ok")) << typed.answers[0].dump();
    // The row only has a flag for the secret; its text is found in the keyring alone.
    EXPECT_EQ(keyring("mcp-oauth-secret:remote-docs"), "typed-secret");
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM mcp_oauth_credentials WHERE client_id = 'typed-client' "
                                     "AND has_client_secret = 1"),
              1);

    // Read after both runs. access and refresh are from the first sign-in, which the second one
    // has followed, so traces of either run are found.
    auto written = everything_written();
    // The last entry is a mere prefix, so any text that contains it fails the case, whatever comes
    // after it.
    for (auto const& secret : {access, refresh, std::string("typed-secret"), std::string("code-")})
        EXPECT_EQ(written.find(secret), std::string::npos) << secret;
    // The fixture saw the authorization and the token request for this very resource.
    bool resource_sent = false;
    // value() falls back to "" when a request lacks a member, so requests of other kinds do not
    // throw. One matching request is enough, but its resource must equal the full address, port
    // and path included.
    for (auto const& request : server.requests())
        resource_sent = resource_sent || (request.value("path", "") == "/authorize" &&
                                          request.value("resource", "") == server.url("/mcp"));
    EXPECT_TRUE(resource_sent);
}

TEST_F(McpOAuthEndToEnd, TheSignedInPluginEnablesWithItsBearerAndRevokeUndoesEverything)
{
    HttpFixture server("normal", "oauth_server.mjs");
    seed(server.url("/mcp"));
    // inputValues is empty, so the request itself carries no credential. The same object is sent
    // before and after the sign-in, which leaves the sign-in as the one thing that can turn the
    // refusal into a success.
    auto enable = command("mcp_plugin_enable",
                          {{"request", {{"pluginId", plugin}, {"inputValues", json::object()}, {"autoConnect", false}}}});
    // The order is the test: enable (0), sign in (1), enable (2), revoke (3), status (4). The
    // indexes below depend on it.
    auto ran = run({enable, authorize(server.url("/mcp"), {{"clientId", "typed-client"}, {"clientSecret", "typed-secret"}}),
                    enable, command("mcp_oauth_revoke", {{"pluginId", plugin}}), status()});
    ASSERT_EQ(ran.answers.size(), 5U) << ran.err;
    // Before the sign-in the OAuth gate holds the plugin back.
    EXPECT_TRUE(ran.answers[0].contains("err")) << ran.answers[0].dump();
    EXPECT_TRUE(ran.answers[1].contains("ok")) << ran.answers[1].dump();
    ASSERT_TRUE(ran.answers[2].contains("ok")) << ran.answers[2].dump();
    EXPECT_GT(ran.answers[2]["ok"]["toolCount"].get<int>(), 0) << ran.answers[2].dump();
    // The recorded header is compared with the word "present", so this shows that an authorization
    // header arrived with a POST to /mcp, not which token it held.
    bool bearer_reached = false;
    for (auto const& request : server.requests())
        bearer_reached = bearer_reached || (request.value("path", "") == "/mcp" && request.value("method", "") == "POST" &&
                                            request.value("authorization", "") == "present");
    EXPECT_TRUE(bearer_reached);

    auto const none = json::parse(R"({"ok":{"pluginId":"remote-docs","status":"none","scopes":[]}})");
    // Revoke answers in the shape of a status, so the same record is expected from both.
    EXPECT_EQ(ran.answers[3], none);
    EXPECT_EQ(ran.answers[4], none);
    EXPECT_FALSE(keyring("mcp-oauth:remote-docs"));
    EXPECT_FALSE(keyring("mcp-oauth-secret:remote-docs"));
    // No plugin id in the query: the whole table has to be empty.
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM mcp_oauth_credentials"), 0);
    // Revoking takes the plugin's configuration row away too, not just its sign-in.
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM mcp_plugin_configs WHERE plugin_id = 'remote-docs'"), 0);
    // SQLite can leave the bytes of deleted rows in its file, so this search may also find a
    // secret that was written and removed later.
    EXPECT_EQ(everything_written().find("typed-secret"), std::string::npos);
}

TEST_F(McpOAuthEndToEnd, FailuresAnswerTheirTextAsAJsonString)
{
    // In this mode the server does not offer S256, which is what answer 1 complains about.
    HttpFixture server("no-pkce", "oauth_server.mjs");
    // Seeded without an address, so there is no stored one that could take the place of the blank
    // address in the first command.
    seed(std::nullopt);
    // In order: a blank address, a server without S256, a plugin that does not exist, a request
    // without pluginId, and no arguments at all.
    auto ran = run({authorize("   "), authorize(server.url("/mcp")), command("mcp_oauth_status", {{"pluginId", "nobody"}}),
                    command("mcp_oauth_authorize", {{"request", {{"remoteUrl", "x"}}}}),
                    command("mcp_oauth_status", json::object())});
    ASSERT_EQ(ran.answers.size(), 5U) << ran.err;
    // Comparing the dumped text also proves that err is a plain string with no other member beside
    // it.
    EXPECT_EQ(ran.answers[0].dump(), R"({"err":"请先填写远程 MCP 地址，再发起授权。"})");
    EXPECT_EQ(ran.answers[1].dump(),
              R"({"err":"生成授权链接失败: Metadata error: authorization server does not support PKCE S256"})");
    // An unknown plugin is no failure for the status command; it reads as not signed in.
    EXPECT_EQ(ran.answers[2], json::parse(R"({"ok":{"pluginId":"nobody","status":"none","scopes":[]}})"));
    for (std::size_t i : {3U, 4U}) {
        ASSERT_TRUE(ran.answers[i].contains("err")) << ran.answers[i].dump();
        EXPECT_TRUE(ran.answers[i]["err"].is_string()) << ran.answers[i].dump();
        // Only a part of the text is checked, which leaves the rest of the wording open.
        EXPECT_NE(ran.answers[i]["err"].get<std::string>().find("invalid args"), std::string::npos) << ran.answers[i].dump();
    }
    // Neither of the refused sign-ins may leave tokens or a row behind.
    EXPECT_FALSE(keyring("mcp-oauth:remote-docs"));
    EXPECT_EQ(count_rows(database(), "SELECT COUNT(*) FROM mcp_oauth_credentials"), 0);
}

} // namespace
} // namespace tarvex::testing

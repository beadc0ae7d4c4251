// The checks and pieces of the MCP OAuth sign-in that need no network: catalogue and scope
// checks, what the metadata must offer, where a browser may be sent, registration, the
// authorization address and the token type.

#include <gtest/gtest.h>

#include <set>

#include "core/crypto.hpp"
#include "mcp/oauth/mcp_oauth_authorization.hpp"
#include "mcp/oauth/mcp_oauth_callback.hpp"
#include "mcp/oauth/mcp_oauth_client.hpp"

namespace tarvex::mcp {
namespace {

using Texts = std::optional<std::vector<std::string>>;
// The failure text, or nothing when it succeeded (libstdc++ 12 has no error_or).
template <class T>
std::string failure_of(Result<T> const& result)
{
    return result ? std::string() : result.error().message();
}

std::string const no_http_oauth = "该插件目录项没有声明 HTTP OAuth，已拒绝发起授权。";
std::string const url_differs = "OAuth 地址与官方插件目录不一致，已拒绝授权。";

TEST(McpOAuthAuthorizationChecks, TheCatalogueDeclarationMustMatch)
{
    struct Case {
        std::string transport, auth_type;
        std::optional<std::string> catalog_url;
        std::string requested;
        std::optional<std::string> failure;
    };
    std::vector<Case> const cases = {
        {"http", "oauth", "https://mcp.example.com/mcp", "https://mcp.example.com/mcp", std::nullopt},
        {"http", "oauth", "https://mcp.example.com/mcp/", "https://mcp.example.com/mcp", std::nullopt},
        {"http", "oauth", "https://mcp.example.com/mcp", "https://mcp.example.com/mcp///", std::nullopt},
        {"http", "oauth", "https://mcp.example.com/mcp", "https://MCP.example.com/mcp", url_differs},
        {"http", "oauth", "https://mcp.example.com/mcp", "https://mcp.example.com/other", url_differs},
        {"http", "oauth", std::nullopt, "https://anything.example/", std::nullopt},
        {"stdio", "oauth", std::nullopt, "https://mcp.example.com/mcp", no_http_oauth},
        {"http", "api_key", std::nullopt, "https://mcp.example.com/mcp", no_http_oauth},
        {"HTTP", "oauth", std::nullopt, "https://mcp.example.com/mcp", no_http_oauth},
    };
    for (auto const& c : cases) {
        std::optional<std::string_view> catalog;
        if (c.catalog_url)
            catalog = *c.catalog_url;
        auto checked = check_mcp_oauth_catalog_declaration(c.transport, c.auth_type, catalog, c.requested);
        if (c.failure)
            EXPECT_EQ(failure_of(checked), *c.failure) << c.transport << " " << c.requested;
        else
            EXPECT_TRUE(checked) << c.transport << " " << c.requested;
    }
}

TEST(McpOAuthAuthorizationChecks, OnlyNoScopeAtAllIsAccepted)
{
    EXPECT_TRUE(check_mcp_oauth_requested_scopes(std::nullopt));
    EXPECT_TRUE(check_mcp_oauth_requested_scopes(std::vector<std::string>{}));
    EXPECT_TRUE(check_mcp_oauth_requested_scopes(std::vector<std::string>{"", "  ", "\u3000"}));
    auto widened = check_mcp_oauth_requested_scopes(std::vector<std::string>{" ", "read"});
    EXPECT_EQ(failure_of(widened), "当前插件目录没有声明机器可验证的 OAuth scope，已拒绝调用方自行扩大授权范围。");
}

TEST(McpOAuthAuthorizationChecks, TheServerMustOfferCodeAndS256)
{
    std::string const no_pkce = "Metadata error: authorization server does not support PKCE S256";
    struct Case {
        Texts response_types, methods;
        std::optional<std::string> failure;
    };
    std::vector<Case> const cases = {
        {std::vector<std::string>{"code"}, std::vector<std::string>{"S256"}, std::nullopt},
        {std::nullopt, std::vector<std::string>{"plain", "S256"}, std::nullopt},
        {std::vector<std::string>{"code"}, std::nullopt, no_pkce},
        {std::vector<std::string>{"code"}, std::vector<std::string>{"plain"}, no_pkce},
        {std::vector<std::string>{"code"}, std::vector<std::string>{}, no_pkce},
        {std::vector<std::string>{"code"}, std::vector<std::string>{"s256"}, no_pkce},
        {std::vector<std::string>{"token"}, std::vector<std::string>{"S256"},
         "Metadata error: authorization server does not support response type code"},
    };
    for (auto const& c : cases) {
        auto checked = check_mcp_oauth_authorization_support(c.response_types, c.methods);
        if (c.failure)
            EXPECT_EQ(failure_of(checked), *c.failure);
        else
            EXPECT_TRUE(checked);
    }
}

TEST(McpOAuthAuthorizationChecks, TheBrowserIsSentOnlyToHttpsOrLoopbackHttp)
{
    struct Case {
        std::string url;
        bool allowed;
    };
    std::vector<Case> const cases = {
        {"https://auth.example.com/authorize", true},
        {"https://auth.example.com/authorize?tenant=a", true},
        {"http://127.0.0.1:4000/authorize", true},
        {"http://127.9.9.9/authorize", true},
        {"http://localhost:4000/authorize", true},
        {"http://[::1]:4000/authorize", true},
        {"http://auth.example.test/authorize", false},
        {"http://10.0.0.1/authorize", false},
        {"http://127.0.0.1.evil.example/authorize", false},
        {"https://user:pass@auth.example.com/authorize", false},
        {"https://user@auth.example.com/authorize", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"/authorize", false},
        {"", false},
    };
    for (auto const& c : cases) {
        auto checked = check_mcp_oauth_browser_endpoint(c.url);
        EXPECT_EQ(checked.has_value(), c.allowed) << c.url;
        if (!c.allowed) {
            EXPECT_EQ(failure_of(checked), "Metadata error: unsafe authorization endpoint");
        }
    }
}

TEST(McpOAuthAuthorizationPieces, RegistrationAsksForAPublicClientAndKeepsOurRedirect)
{
    std::string const redirect = "http://127.0.0.1:5000/oauth/mcp";
    EXPECT_EQ(mcp_oauth_registration_body(redirect),
              R"({"client_name":"Tarvex","redirect_uris":["http://127.0.0.1:5000/oauth/mcp"],)"
              R"("grant_types":["authorization_code","refresh_token"],"token_endpoint_auth_method":"none",)"
              R"("response_types":["code"]})");

    struct Case {
        long status;
        std::string body;
        std::optional<std::string> failure;
    };
    std::string const ours = R"("redirect_uris":["http://127.0.0.1:5000/oauth/mcp"])";
    std::vector<Case> const cases = {
        {201, R"({"client_id":"c1",)" + ours + "}", std::nullopt},
        {200, R"({"client_id":"c1","client_secret":"s1",)" + ours + "}", std::nullopt},
        {201, R"({"client_id":"c1","client_secret":"s1","token_endpoint_auth_method":"client_secret_basic",)" + ours + "}",
         std::nullopt},
        {400, R"({"error":"invalid_client_metadata"})", "Registration failed: HTTP 400"},
        {201, "not json", "Registration failed: the answer is not a JSON object"},
        {201, R"({)" + ours + "}", "Registration failed: the answer has no client_id"},
        {201, R"({"client_id":"",)" + ours + "}", "Registration failed: the answer has no client_id"},
        {201, R"({"client_id":"c1","redirect_uris":["http://127.0.0.1:1/elsewhere"]})",
         "Registration failed: redirect URI not accepted"},
        {201, R"({"client_id":"c1"})", "Registration failed: redirect URI not accepted"},
    };
    for (auto const& c : cases) {
        auto read = read_mcp_oauth_registration(c.status, c.body, redirect);
        if (c.failure) {
            EXPECT_EQ(failure_of(read), *c.failure) << c.body;
            continue;
        }
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->client_id, "c1");
        EXPECT_EQ(read->client_secret.has_value(), c.body.find("client_secret\"") != std::string::npos);
        if (c.body.find("token_endpoint_auth_method") != std::string::npos)
            EXPECT_EQ(read->token_endpoint_auth_method, "client_secret_basic");
        else
            EXPECT_FALSE(read->token_endpoint_auth_method) << c.body;
    }
}

TEST(McpOAuthAuthorizationPieces, TheTokenRequestAuthenticatesAsRegisteredOrAsTheServerLists)
{
    using Methods = std::optional<std::vector<std::string>>;
    struct Case {
        std::optional<std::string> secret;
        std::optional<std::string> registered;
        Methods supported;
        std::string method;
    };
    Methods const both = std::vector<std::string>{"client_secret_post", "client_secret_basic"};
    std::vector<Case> const cases = {
        {std::nullopt, "client_secret_basic", both, "none"},
        {"s", "client_secret_post", both, "client_secret_post"},
        {"s", "client_secret_basic", std::vector<std::string>{"client_secret_post"}, "client_secret_basic"},
        {"s", "none", both, "none"},
        {"s", "private_key_jwt", both, "client_secret_basic"},
        {"s", std::nullopt, both, "client_secret_basic"},
        {"s", std::nullopt, std::vector<std::string>{"client_secret_post", "none"}, "client_secret_post"},
        {"s", std::nullopt, std::vector<std::string>{"none"}, "none"},
        {"s", std::nullopt, std::vector<std::string>{"private_key_jwt"}, "client_secret_basic"},
        {"s", std::nullopt, std::nullopt, "client_secret_basic"},
    };
    for (auto const& c : cases) {
        McpOAuthServerMetadata metadata;
        if (c.supported)
            metadata.other["token_endpoint_auth_methods_supported"] = *c.supported;
        McpOAuthClientConfig const config{"id", c.secret, {}, "http://127.0.0.1:1/oauth/mcp", c.registered};
        EXPECT_EQ(mcp_oauth_token_auth_method(config, metadata), c.method)
            << c.registered.value_or("-") << " " << nlohmann::json(c.supported.value_or(std::vector<std::string>{})).dump();
    }
}

TEST(McpOAuthAuthorizationPieces, ResourceMetadataMustNameTheServersOwnResource)
{
    std::string const server = "https://mcp.example.com/api/mcp";
    struct Case {
        nlohmann::json resource;
        bool accepted;
    };
    std::vector<Case> const cases = {
        {"https://mcp.example.com/api/mcp", true},
        {"https://MCP.example.com:443/api/mcp/", true},
        {"https://mcp.example.com/api", true},
        {"https://mcp.example.com", true},
        {"https://mcp.example.com/api/mcp/tools", false},
        {"https://mcp.example.com/ap", false},
        {"https://mcp.example.com/other/mcp", false},
        {"http://mcp.example.com/api/mcp", false},
        {"https://mcp.example.com:8443/api/mcp", false},
        {"https://evil.example/api/mcp", false},
        {"not a url", false},
        {nlohmann::json::array({"https://mcp.example.com/api/mcp"}), false},
    };
    for (auto const& c : cases) {
        auto checked = check_mcp_oauth_protected_resource(server, c.resource);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.resource.dump();
        if (!c.accepted && c.resource.is_string()) {
            EXPECT_EQ(failure_of(checked), "Metadata error: the protected resource metadata is for " +
                                               c.resource.get<std::string>() + ", not for " + server);
        }
    }
}

TEST(McpOAuthAuthorizationPieces, TheAuthorizationAddressCarriesEveryParameterEncoded)
{
    McpOAuthAuthorizationParams params{"https://auth.example.com/authorize?tenant=a b",
                                       "client id&x",
                                       "http://127.0.0.1:5000/oauth/mcp",
                                       "challenge-_",
                                       "st+ate/=",
                                       "https://mcp.example.com/mcp"};
    auto const url = mcp_oauth_authorization_url(params);
    EXPECT_EQ(url, "https://auth.example.com/authorize?tenant=a b&response_type=code&client_id=client%20id%26x"
                   "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Foauth%2Fmcp&code_challenge=challenge-_"
                   "&code_challenge_method=S256&state=st%2Bate%2F%3D&resource=https%3A%2F%2Fmcp.example.com%2Fmcp");
    // The state read back from the address is the one the callback compares.
    EXPECT_EQ(find_query_parameter(url, "state"), "st+ate/=");
    params.endpoint = "https://auth.example.com/authorize";
    EXPECT_TRUE(mcp_oauth_authorization_url(params).starts_with("https://auth.example.com/authorize?response_type=code&"));
}

TEST(McpOAuthAuthorizationPieces, VerifiersAndStatesAreFreshFullStrengthBase64url)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        for (auto const& value : {new_mcp_oauth_pkce_verifier(), new_mcp_oauth_state()}) {
            EXPECT_EQ(value.size(), 43U) << value;
            EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                      std::string::npos)
                << value;
            EXPECT_TRUE(seen.insert(value).second) << value;
        }
    }
    EXPECT_TRUE(pkce_challenge(new_mcp_oauth_pkce_verifier()));
}

TEST(McpOAuthAuthorizationPieces, OnlyBearerTokensAreTakenAndScopesSplitAtBlanks)
{
    EXPECT_TRUE(check_mcp_oauth_token_type("bearer"));
    EXPECT_TRUE(check_mcp_oauth_token_type("Bearer"));
    EXPECT_EQ(failure_of(check_mcp_oauth_token_type("mac")), "Invalid token type: mac");
    EXPECT_EQ(failure_of(check_mcp_oauth_token_type("")), "Invalid token type: ");
    EXPECT_TRUE(mcp_oauth_granted_scopes(std::nullopt).empty());
    EXPECT_TRUE(mcp_oauth_granted_scopes("").empty());
    EXPECT_EQ(mcp_oauth_granted_scopes(" read  write "), (std::vector<std::string>{"read", "write"}));
}

} // namespace
} // namespace tarvex::mcp

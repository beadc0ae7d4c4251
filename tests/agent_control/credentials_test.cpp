// Credentials: the adapter over the provider accounts and their secret payloads (a real
// database and the in-memory store), the managed route through the account layer's refresh
// against a local stand-in for the cloud, and the lease rules of the credential methods.

#include "agent_control/control_fixture.hpp"
#include "agent_control/credential_adapter.hpp"
#include "auth/auth_credential_store.hpp"
#include "auth/cloud_session.hpp"
#include "auth/fake_cloud.hpp"
#include "bug_report/bug_reporter.hpp"
#include "config/settings_store.hpp"
#include "llm/provider_fixture.hpp"

namespace tarvex::agent_control::test {
namespace {

using tarvex::testing::CloudAnswer;
using tarvex::testing::CloudRequest;
using tarvex::testing::FakeCloud;
using tarvex::testing::json_answer;
using tarvex::testing::make_jwt;
using tarvex::testing::now_seconds;
using tarvex::testing::session_answer;

CredentialRoute route(std::string provider, std::string account) { return {std::move(provider), std::move(account)}; }
CredentialRoute const managed{"tarvex", "__tarvex_managed__"};

class CredentialAdapterTest : public tarvex::testing::ProviderServiceTest {
protected:
    std::shared_ptr<ProviderCredentialAdapter> adapter(std::set<CredentialRoute> allowed, std::string model = "gpt-x")
    {
        return std::make_shared<ProviderCredentialAdapter>(runtime, service, cloud_session,
                                                           CredentialAdapterOptions{std::move(model), std::move(allowed)});
    }
    void store_payload(std::string const& id, std::string const& payload)
    {
        ASSERT_TRUE(keyring->store("tarvex.llm.v1", "provider-account:" + id, payload));
    }
    std::optional<std::string> payload(std::string const& id) { return keyring->entry("tarvex.llm.v1", "provider-account:" + id); }
    Result<std::optional<json>> read(ProviderCredentialAdapter& a, CredentialRoute r) { return run(a.read_credential(std::move(r))); }

    // A signed-in session whose access token expires in the given seconds.
    void sign_in(std::int64_t expires_in, FakeCloud::Handler handler)
    {
        cloud = std::make_unique<FakeCloud>(std::move(handler));
        config::AppSettings settings;
        settings.tarvex_proxy_url = cloud->base();
        settings.device_token = make_jwt({{"exp", now_seconds() + expires_in}, {"sub", "u-1"}});
        settings.refresh_token = "refresh-0";
        settings.access_token_expires_at = now_seconds() + expires_in;
        settings.user_id = "u-1";
        settings_store = std::make_shared<config::SettingsStore>(runtime, service.storage->writer(), tokens, settings);
        cloud_session = std::make_shared<auth::CloudSession>(runtime, settings_store, reporter);
    }

    std::shared_ptr<auth::AuthCredentialStore const> tokens = std::make_shared<auth::AuthCredentialStore>(keyring);
    std::shared_ptr<bug_report::BugReporter> reporter = bug_report::create_bug_reporter("test");
    std::unique_ptr<FakeCloud> cloud;
    std::shared_ptr<config::SettingsStore> settings_store;
    std::shared_ptr<auth::CloudSession> cloud_session;
};

TEST_F(CredentialAdapterTest, TheManagedRouteGoesThroughTheRefreshEveryTime)
{
    sign_in(3600, [](CloudRequest const&) { return json_answer(200, session_answer("u-1", 3600, "refresh-1")); });
    auto a = adapter({managed});
    auto fresh_token = *settings_store->read_app_settings().device_token;
    EXPECT_EQ(*read(*a, managed), (json{{"type", "api_key"}, {"key", fresh_token}}));
    EXPECT_EQ(cloud->count("/auth/refresh"), 0u);

    // The same adapter, later: the token is near its end, so the read renews it first.
    sign_in(100, [](CloudRequest const&) { return json_answer(200, session_answer("u-1", 3600, "refresh-1")); });
    a = adapter({managed});
    auto first = read(*a, managed);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(cloud->count("/auth/refresh"), 1u);
    EXPECT_EQ((**first)["key"], *settings_store->read_app_settings().device_token);
    auto stored = settings_store->read_app_settings();
    stored.device_token = "  replaced-token ";
    stored.access_token_expires_at = now_seconds() + 3600;
    ASSERT_TRUE(run(settings_store->persist_app_settings(stored)));
    EXPECT_EQ((**read(*a, managed))["key"], "  replaced-token ") << "never cached, handed out untrimmed";
}

TEST_F(CredentialAdapterTest, TheManagedRouteWithoutATokenOrWithAFailedRefresh)
{
    sign_in(3600, [](CloudRequest const&) { return json_answer(200, json::object()); });
    auto stored = settings_store->read_app_settings();
    stored.device_token = "   ";
    ASSERT_TRUE(run(settings_store->persist_app_settings(stored)));
    auto a = adapter({managed});
    auto none = read(*a, managed);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    sign_in(10, [](CloudRequest const&) { return json_answer(401, json{{"error", "expired"}}); });
    auto direct = run(cloud_session->ensure_fresh_token(300));
    ASSERT_FALSE(direct);
    sign_in(10, [](CloudRequest const&) { return json_answer(401, json{{"error", "expired"}}); });
    auto failed = read(*adapter({managed}), managed);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), direct.error().kind()) << "the refresh failure passes through unchanged";
}

TEST_F(CredentialAdapterTest, AccountRoutesBuildTheirCredential)
{
    account("key", "verified");
    store_payload("key", R"({"version":1,"values":{"accessToken":"at","bearerToken":"bt"}})");
    account("oauth", "verified", 1, "anthropic", "{}", "oauth");
    store_payload("oauth", R"({"version":1,"values":{"accessToken":"a","refreshToken":"r","expires":"1712345678901"}})");
    account("bad-expiry", "verified", 1, "anthropic", "{}", "oauth");
    store_payload("bad-expiry", R"({"version":1,"values":{"access":"a","refresh":"r","expires":"12x"}})");
    account("negative", "verified", 1, "anthropic", "{}", "oauth");
    store_payload("negative", R"({"version":1,"values":{"access":"a","refresh":"r","expires":"-5"}})");
    account("no-refresh", "verified", 1, "anthropic", "{}", "oauth");
    store_payload("no-refresh", R"({"version":1,"values":{"access":"a"}})");
    account("committed", "verified", 1, "gemini");
    store_payload("committed", R"({"version":1,"credential":{"type":"oauth","access":"x","extra":1},"values":{"apiKey":"k"}})");
    account("azure", "verified", 1, "azure_openai", R"({"deployment":"dep-1"})");
    store_payload("azure", R"({"version":1,"values":{"apiKey":"az"}})");
    account("azure-off", "verified", 0, "azure_openai", R"({"deployment":"dep-1"})");
    store_payload("azure-off", R"({"version":1,"values":{"apiKey":"az"}})");
    account("empty", "verified");
    account("off", "verified", 0);
    store_payload("off", R"({"version":1,"values":{"apiKey":"k"}})");
    account("vertex", "verified", 1, "vertex", "{}", "google_cloud");
    store_payload("vertex", "not json");

    struct Case {
        CredentialRoute r;
        std::optional<json> credential; // none: no credential
        std::string error;               // non-empty: the failure's text
    };
    Case const cases[] = {
        {route("openai", "key"), json{{"type", "api_key"}, {"key", "at"}}, ""},
        {route("anthropic", "oauth"), json{{"type", "oauth"}, {"access", "a"}, {"refresh", "r"}, {"expires", 1712345678901}}, ""},
        {route("anthropic", "bad-expiry"), json{{"type", "oauth"}, {"access", "a"}, {"refresh", "r"}, {"expires", 0}}, ""},
        {route("anthropic", "negative"), json{{"type", "oauth"}, {"access", "a"}, {"refresh", "r"}, {"expires", -5}}, ""},
        {route("anthropic", "no-refresh"), std::nullopt, "OAuth refresh token 不存在"},
        {route("google", "committed"), json{{"type", "oauth"}, {"access", "x"}, {"extra", 1}}, ""},
        {route("azure-openai-responses", "azure"),
         json{{"type", "api_key"}, {"key", "az"}, {"env", {{"AZURE_OPENAI_DEPLOYMENT_NAME_MAP", "gpt-x=dep-1"}}}}, ""},
        {route("azure-openai-responses", "azure-off"),
         json{{"type", "api_key"}, {"env", {{"AZURE_OPENAI_DEPLOYMENT_NAME_MAP", "gpt-x=dep-1"}}}}, ""},
        {route("openai", "empty"), std::nullopt, ""},
        {route("openai", "off"), std::nullopt, ""},
        {route("google", "vertex"), std::nullopt, "LLM Provider 账号与 Pi Provider 路由不匹配"},
        {route("openai", "missing"), std::nullopt, "LLM Provider 账号不存在"},
    };
    std::set<CredentialRoute> allowed;
    for (auto const& c : cases)
        allowed.insert(c.r);
    allowed.insert(route("google-vertex", "vertex"));
    auto a = adapter(allowed);
    for (auto const& c : cases) {
        auto got = read(*a, c.r);
        if (!c.error.empty()) {
            EXPECT_EQ(got ? std::string("success") : got.error().message(), c.error) << c.r.account_id;
            continue;
        }
        ASSERT_TRUE(got) << c.r.account_id << ": " << got.error().message();
        EXPECT_EQ(*got, c.credential) << c.r.account_id;
    }
    // A kind that needs no stored secret reads on with empty values when the payload is unusable.
    auto vertex = read(*a, route("google-vertex", "vertex"));
    ASSERT_TRUE(vertex && *vertex);
    EXPECT_EQ((**vertex)["type"], "api_key");
    EXPECT_FALSE((**vertex).contains("key"));

    // Account routes are cached: a changed store does not change the second answer.
    store_payload("key", R"({"version":1,"values":{"apiKey":"changed"}})");
    EXPECT_EQ((**read(*a, route("openai", "key")))["key"], "at");
}

TEST_F(CredentialAdapterTest, RoutesOutsideTheLaunchAreRefusedAndNotListed)
{
    account("mine", "verified");
    store_key("mine", "k1");
    account("other", "verified");
    store_key("other", "k2");
    auto a = adapter({route("openai", "mine")});
    auto refused = read(*a, route("openai", "other"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppErrorKind::SecurityViolation);
    auto managed_refused = read(*a, managed);
    ASSERT_FALSE(managed_refused);
    EXPECT_EQ(managed_refused.error().kind(), AppErrorKind::SecurityViolation);
    auto listed = run(a->list_credentials({route("openai", "other"), route("openai", "mine"), managed}));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].provider_id, "openai");
    for (auto outcome : {run(a->commit_credential(route("openai", "other"), json{{"type", "api_key"}})),
                         run(a->delete_credential(route("openai", "other")))}) {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind(), AppErrorKind::SecurityViolation);
    }
    EXPECT_TRUE(payload("other"));
}

TEST_F(CredentialAdapterTest, CommitsKeepValuesAndRefuseWhatReadsWouldIgnore)
{
    account("key", "verified");
    store_payload("key", R"({"version":1,"values":{"apiKey":"k"}})");
    account("fresh", "verified", 1, "anthropic", "{}", "oauth");
    account("aws", "verified", 1, "bedrock_sigv4", "{}", "aws_default_chain");
    auto a = adapter({route("openai", "key"), route("anthropic", "fresh"), route("amazon-bedrock", "aws"), managed,
                      route("openai", "nobody"), route("deepseek", "key")});
    EXPECT_EQ((**read(*a, route("openai", "key")))["key"], "k");

    json oauth{{"type", "oauth"}, {"access", "new"}, {"refresh", "r"}, {"expires", 5}};
    ASSERT_TRUE(run(a->commit_credential(route("openai", "key"), oauth)));
    EXPECT_EQ(payload("key"), R"({"version":1,"credential":{"access":"new","expires":5,"refresh":"r","type":"oauth"},"values":{"apiKey":"k"}})");
    EXPECT_EQ(*read(*a, route("openai", "key")), oauth) << "the cache entry went with the commit";
    ASSERT_TRUE(run(a->commit_credential(route("anthropic", "fresh"), oauth)));
    EXPECT_TRUE(payload("fresh")->starts_with(R"({"version":1,"credential":)"));

    struct Case {
        CredentialRoute r;
        json credential;
        AppErrorKind kind;
        std::string message;
    };
    Case const cases[] = {
        {managed, "text", AppErrorKind::SecurityViolation, "Tarvex managed token is host-owned"},
        {route("openai", "nobody"), "text", AppErrorKind::InvalidInput, "Pi Provider 凭证必须是对象"},
        {route("openai", "nobody"), json{{"type", "key"}}, AppErrorKind::InvalidInput, "Pi Provider 凭证类型无效"},
        {route("openai", "nobody"), oauth, AppErrorKind::InvalidInput, "LLM Provider 账号不存在"},
        {route("deepseek", "key"), oauth, AppErrorKind::SecurityViolation, "LLM Provider 凭证写入路由不匹配"},
        {route("amazon-bedrock", "aws"), oauth, AppErrorKind::Validation,
         "credential commit is not used by this account's sign-in kind"},
    };
    for (auto const& c : cases) {
        auto committed = run(a->commit_credential(c.r, c.credential));
        ASSERT_FALSE(committed) << c.message;
        EXPECT_EQ(committed.error().kind(), c.kind) << c.message;
        EXPECT_EQ(committed.error().message(), c.message);
    }
    EXPECT_FALSE(payload("aws")) << "nothing is stored for a kind whose reads ignore it";
}

TEST_F(CredentialAdapterTest, DeletesMarkTheAccountFailed)
{
    account("key", "verified");
    store_key("key", "k");
    account("gone", "verified");
    account("ds", "verified", 1, "deepseek");
    store_key("ds", "k");
    auto a = adapter({route("openai", "key"), route("openai", "gone"), route("openai", "ds"), managed});
    ASSERT_TRUE(read(*a, route("openai", "key")));
    ASSERT_TRUE(run(a->delete_credential(route("openai", "key"))));
    EXPECT_FALSE(payload("key"));
    auto none = read(*a, route("openai", "key"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(run(a->delete_credential(route("openai", "gone"))));
    for (auto id : {"key", "gone"}) {
        auto loaded = run(llm::provider::get_provider_account(service, id));
        EXPECT_EQ(loaded->verification_status, "failed");
        EXPECT_EQ(loaded->last_test_error_code, "credential_missing");
        EXPECT_TRUE(loaded->last_tested_at);
    }
    auto mismatch = run(a->delete_credential(route("openai", "ds")));
    EXPECT_EQ(mismatch.error().message(), "LLM Provider 凭证删除路由不匹配");
    EXPECT_TRUE(payload("ds"));
    auto host = run(a->delete_credential(managed));
    EXPECT_EQ(host.error().message(), "Tarvex managed token cannot be removed by the runtime");
}

TEST(PiProviderIds, TheMappingTable)
{
    struct Case {
        std::string kind, id;
    };
    Case const cases[] = {{"gemini", "google"},          {"vertex", "google-vertex"}, {"open_router", "openrouter"},
                          {"bedrock_api", "amazon-bedrock"}, {"bedrock_sigv4", "amazon-bedrock"},
                          {"azure_openai", "azure-openai-responses"}, {"openai", "openai"}, {"Gemini", "Gemini"}};
    for (auto const& c : cases)
        EXPECT_EQ(map_pi_provider_id(c.kind), c.id);
}

// The lease rules of the credential methods, over a server with credentials kept in a map.
TEST_F(ControlServerTest, LeasesGuardChangesToOneRoute)
{
    credentials->stored[route("openai", "a")] = json{{"type", "api_key"}, {"key", "k"}};
    json r{{"providerId", "openai"}, {"accountId", "a"}};
    auto one = start();
    auto two = start();
    LineClient client(one.endpoint()), elsewhere(two.endpoint());

    auto begun = *client.call(request("credential.modify.begin", r));
    ASSERT_EQ(begun["ok"], true);
    auto lease = begun["result"]["leaseId"].get<std::string>();
    EXPECT_EQ(lease.size(), 36u);
    EXPECT_EQ((*client.call(request("credential.modify.begin", r)))["error"], "invalid_request");
    EXPECT_EQ((*elsewhere.call(request("credential.modify.begin", r)))["error"], "invalid_request") << "process-wide";
    EXPECT_EQ((*client.call(request("credential.delete", r)))["error"], "invalid_request");
    EXPECT_EQ((*elsewhere.call(request("credential.modify.commit",
                                       {{"providerId", "openai"}, {"accountId", "a"}, {"leaseId", lease}, {"changed", false}})))["error"],
              "invalid_request")
        << "a lease is known only to its own server";

    auto mismatch = *client.call(request("credential.modify.commit",
                                         {{"providerId", "openai"}, {"accountId", "b"}, {"leaseId", lease}, {"changed", false}}));
    EXPECT_EQ(mismatch["error"], "forbidden");
    EXPECT_EQ((*client.call(request("credential.modify.abort", {{"leaseId", lease}, {"accountId", "b"}})))["error"], "forbidden");
    json changed{{"providerId", "openai"}, {"accountId", "a"}, {"leaseId", lease}, {"changed", true},
                 {"credential", {{"type", "oauth"}, {"access", "x"}}}};
    EXPECT_EQ((*client.call(request("credential.modify.commit", changed)))["result"],
              (json{{"credential", {{"type", "oauth"}, {"access", "x"}}}}));
    EXPECT_EQ(credentials->stored[route("openai", "a")]["access"], "x");
    EXPECT_EQ((*client.call(request("credential.modify.commit", changed)))["error"], "invalid_request") << "used";

    // Unchanged: the given credential is ignored and the stored one comes back.
    auto second = (*client.call(request("credential.modify.begin", r)))["result"]["leaseId"];
    json unchanged{{"providerId", "openai"}, {"accountId", "a"}, {"leaseId", second}, {"changed", false},
                   {"credential", {{"type", "api_key"}, {"key", "ignored"}}}};
    EXPECT_EQ((*client.call(request("credential.modify.commit", unchanged)))["result"]["credential"]["access"], "x");
    EXPECT_EQ(credentials->commits, 1);

    // Changed without a payload consumes the lease all the same.
    auto third = (*client.call(request("credential.modify.begin", r)))["result"]["leaseId"];
    json missing{{"providerId", "openai"}, {"accountId", "a"}, {"leaseId", third}, {"changed", true}};
    EXPECT_EQ((*client.call(request("credential.modify.commit", missing)))["error"], "invalid_request");
    EXPECT_EQ((*client.call(request("credential.modify.commit", missing)))["error"], "invalid_request");

    auto fourth = (*client.call(request("credential.modify.begin", r)))["result"]["leaseId"];
    EXPECT_EQ((*client.call(request("credential.modify.abort", {{"leaseId", "never-issued"}})))["result"], json::object());
    EXPECT_EQ((*client.call(request("credential.modify.abort", {{"leaseId", fourth}})))["result"], json::object());
    EXPECT_EQ((*client.call(request("credential.delete", r)))["result"], json::object());
    EXPECT_FALSE(credentials->stored.contains(route("openai", "a")));

    auto empty = *client.call(request("credential.modify.begin", r));
    EXPECT_EQ(empty["result"]["credential"], nullptr);
    EXPECT_EQ((*client.call(request("credential.list", {{"routes", json::array()}})))["result"], (json{{"credentials", json::array()}}));
    EXPECT_EQ((*client.call(request("credential.read", {{"providerId", " "}, {"accountId", "a"}})))["error"], "invalid_request");
}

} // namespace
} // namespace tarvex::agent_control::test

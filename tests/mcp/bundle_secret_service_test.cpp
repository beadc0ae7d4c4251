// A bundle's declared secret through the real Secret Service (run inside run_with_keyring.sh):
// stored at activation, overwritten under the same key, gone after removal.

#include "lifecycle_fixture.hpp"
#include "mcp/lifecycle/bundle_mcp.hpp"

namespace tarvex::mcp {
namespace {

using namespace mcp::testing;

class BundleSecretServiceTest : public McpLifecycleFixture {
protected:
    void SetUp() override
    {
        McpLifecycleFixture::SetUp();
        secrets = std::make_shared<McpCredentialStore>(platform::make_secret_service_store());
        services.secrets = secrets;
    }
    Result<std::vector<std::string>> activate(std::string value)
    {
        installed_plugins::BundleMcpServer server;
        server.owner_plugin_id = "owner";
        server.declared_name = "keyring";
        server.mcp_plugin_id = "bundle-k";
        server.command = python();
        server.args = {(fixtures_dir / "scripted_server.py").string(), "normal"};
        server.env = {{"API_KEY", std::move(value)}};
        return run(runtime, activate_bundle_mcp(services, {}, {server}, {"bundle-k"}));
    }
};

TEST_F(BundleSecretServiceTest, TheDeclaredSecretLivesInTheSecretServiceUntilRemoval)
{
    auto const account = "mcp:bundle-k:" + bundle_env_credential_key("API_KEY");
    auto first = activate("first value");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, std::vector<std::string>{"mcp:bundle-k"});
    EXPECT_EQ(secrets->get_secret(account).value_or("<missing>"), "first value");
    EXPECT_TRUE(live("bundle-k"));

    ASSERT_TRUE(activate("second value \xF0\x9F\x94\x91"));
    EXPECT_EQ(secrets->get_secret(account).value_or("<missing>"), "second value \xF0\x9F\x94\x91");

    ASSERT_TRUE(run(runtime, remove_bundle_mcp(services, {"bundle-k"})));
    auto gone = secrets->get_secret(account);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), AppErrorKind::InvalidInput);
    EXPECT_FALSE(live("bundle-k"));
    EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) AS v FROM mcp_plugin_configs"), "0");
}

} // namespace
} // namespace tarvex::mcp

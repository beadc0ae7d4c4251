// The credential adapter against the real Secret Service (a private D-Bus session and keyring
// started by run_with_keyring.sh): a stored payload is read, a commit rewrites it with its
// values kept, and a delete removes it.

#include "agent_control/credential_adapter.hpp"
#include "llm/provider_fixture.hpp"

namespace tarvex::agent_control::test {
namespace {

class SecretServiceCredentials : public tarvex::testing::ProviderServiceTest {
protected:
    SecretServiceCredentials() { service.secrets = llm::provider::make_llm_secret_store(system_store); }
    std::shared_ptr<platform::CredentialStore> system_store = platform::make_secret_service_store();
};

TEST_F(SecretServiceCredentials, ReadCommitAndDeleteThroughTheKeyring)
{
    account("ss-1", "verified");
    ASSERT_TRUE(system_store->store("tarvex.llm.v1", "provider-account:ss-1",
                                    R"({"version":1,"values":{"apiKey":"sk-keyring","region":"eu"}})"));
    CredentialRoute route{"openai", "ss-1"};
    auto adapter = std::make_shared<ProviderCredentialAdapter>(runtime, service, nullptr,
                                                               CredentialAdapterOptions{"", {route}});
    auto read = run(adapter->read_credential(route));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(**read, (json{{"type", "api_key"}, {"key", "sk-keyring"}}));

    json oauth{{"type", "oauth"}, {"access", "a"}, {"refresh", "r"}, {"expires", 1}};
    ASSERT_TRUE(run(adapter->commit_credential(route, oauth)));
    auto stored = system_store->lookup("tarvex.llm.v1", "provider-account:ss-1");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, R"({"version":1,"credential":{"access":"a","expires":1,"refresh":"r","type":"oauth"},"values":{"apiKey":"sk-keyring","region":"eu"}})");
    EXPECT_EQ(**run(adapter->read_credential(route)), oauth);

    ASSERT_TRUE(run(adapter->delete_credential(route)));
    auto gone = system_store->lookup("tarvex.llm.v1", "provider-account:ss-1");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

} // namespace
} // namespace tarvex::agent_control::test

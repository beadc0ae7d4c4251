// The remembered password and the session tokens in the real Secret Service (run inside
// tests/config/run_with_keyring.sh).

#include <gtest/gtest.h>

#include "auth/auth_credential_store.hpp"
#include "auth/cloud_session.hpp"
#include "support/fake_cloud.hpp"
#include "auth/remembered_password.hpp"
#include "config/settings_fixture.hpp"
#include "platform/credential_store.hpp"

namespace tarvex::auth {
namespace {

// Drives the credential store against a live keyring in two ways: directly, through one password's
// write, read, overwrite and delete, and indirectly, through a cloud session that persists a
// sign-in answer. The second path then reads the keyring and the settings row separately, to tell
// where the tokens went.
TEST(RememberedPasswordKeyring, SavesReadsReplacesAndForgets)
{
    AuthCredentialStore store(platform::make_secret_service_store());
    auto account = remembered_password_account("  Ada@Example.com ");
    ASSERT_TRUE(account);
    ASSERT_TRUE(write_remembered_password(store, *account, " secret 1 "));
    EXPECT_EQ(read_remembered_password(store, *remembered_password_account("ada@example.com")), " secret 1 ");
    ASSERT_TRUE(write_remembered_password(store, *account, "secret 2"));
    EXPECT_EQ(read_remembered_password(store, *account), "secret 2");
    delete_remembered_password(store, *account);
    EXPECT_FALSE(read_remembered_password(store, *account));
    delete_remembered_password(store, *account); // a missing entry is no failure
}

class KeyringSession : public testing::SettingsTest {};

TEST_F(KeyringSession, ASignInPutsBothTokensInTheKeyringOnly)
{
    auto keyring = std::make_shared<AuthCredentialStore const>(platform::make_secret_service_store());
    // Shares the keyring object with the settings store, so the lookups below query the store the
    // session was given.
    auto store = std::make_shared<config::SettingsStore>(runtime, engine->writer(), keyring, config::AppSettings{});
    CloudSession session(runtime, store, nullptr);
    auto answer = testing::session_answer("u-7", 3600, "refresh-7");
    ASSERT_TRUE(testing::run(runtime, session.persist_login_session(testing::now_seconds() + 100, answer)));
    EXPECT_EQ(keyring->lookup("refresh_token"), "refresh-7");
    EXPECT_EQ(keyring->lookup("device_token"), answer["tokens"]["access_token"].get<std::string>());
    // A row must exist first, or finding no token in it would prove nothing.
    auto row = stored_row();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->find("refresh-7"), std::string::npos);
}

} // namespace
} // namespace tarvex::auth

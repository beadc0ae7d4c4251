// Runs only under run_with_keyring.sh: a private session bus with a real, unlocked keyring.
#include <gtest/gtest.h>

#include "auth/auth_credential_store.hpp"
#include "platform/credential_store.hpp"
#include "settings_fixture.hpp"

namespace tarvex {
namespace {

TEST(SecretService, TokensRoundTripThroughTheAuthAdapter)
{
    auto system_store = platform::make_secret_service_store();
    auth::AuthCredentialStore tokens(system_store);

    EXPECT_EQ(tokens.lookup("device_token"), std::nullopt);

    auto stored = tokens.store("device_token", "access-1");
    ASSERT_TRUE(stored) << format_app_error(stored.error());
    EXPECT_EQ(tokens.lookup("device_token"), "access-1");

    // Storing again replaces the one entry rather than adding a second.
    ASSERT_TRUE(tokens.store("device_token", "access-2"));
    EXPECT_EQ(tokens.lookup("device_token"), "access-2");

    // The entry is addressed by service and account: neither a sibling account nor another
    // service sees it.
    ASSERT_TRUE(tokens.store("refresh_token", "refresh-1"));
    EXPECT_EQ(tokens.lookup("refresh_token"), "refresh-1");
    auto other_service = system_store->lookup("tarvex.llm.v1", "device_token");
    ASSERT_TRUE(other_service);
    EXPECT_EQ(*other_service, std::nullopt);
    auto raw = system_store->lookup(auth::auth_credential_service, "device_token");
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, "access-2");
    // Several entries in one request, as start-up reads both tokens; a missing one is left out.
    std::string_view const keys[] = {"device_token", "refresh_token", "missing"};
    using Entries = std::map<std::string, std::string, std::less<>>;
    auto many = tokens.lookup_many(keys);
    ASSERT_TRUE(many) << format_app_error(many.error());
    EXPECT_EQ(*many, (Entries{{"device_token", "access-2"}, {"refresh_token", "refresh-1"}}));
    // A third account of the service is stored, and not asked for: it is not given.
    ASSERT_TRUE(tokens.store("remembered_login_password:x", "password-1"));
    std::string_view const two_keys[] = {"device_token", "refresh_token"};
    auto two = tokens.lookup_many(two_keys);
    ASSERT_TRUE(two) << format_app_error(two.error());
    EXPECT_EQ(*two, (Entries{{"device_token", "access-2"}, {"refresh_token", "refresh-1"}}));
    ASSERT_TRUE(tokens.remove("remembered_login_password:x"));
    std::string_view const other_keys[] = {"device_token"};
    auto other_many = system_store->lookup_many("tarvex.llm.v1", other_keys);
    ASSERT_TRUE(other_many) << format_app_error(other_many.error());
    EXPECT_TRUE(other_many->empty());

    EXPECT_TRUE(tokens.remove("device_token"));
    EXPECT_EQ(tokens.lookup("device_token"), std::nullopt);
    EXPECT_EQ(tokens.lookup("refresh_token"), "refresh-1");
    // Removing what is gone is not an error.
    EXPECT_TRUE(tokens.remove("device_token"));
    EXPECT_TRUE(system_store->remove(auth::auth_credential_service, "device_token"));

    // An entry holding the empty text counts as missing.
    ASSERT_TRUE(tokens.store("refresh_token", ""));
    EXPECT_EQ(tokens.lookup("refresh_token"), std::nullopt);
    auto none = tokens.lookup_many(keys);
    ASSERT_TRUE(none) << format_app_error(none.error());
    EXPECT_EQ(*none, Entries{});
    EXPECT_TRUE(tokens.remove("refresh_token"));
}

TEST(SecretService, NonAsciiSecretsSurvive)
{
    auto system_store = platform::make_secret_service_store();
    std::string const secret = "令牌-\"quoted\"-\\-end";
    ASSERT_TRUE(system_store->store("tarvex.test", "unicode", secret));
    auto read = system_store->lookup("tarvex.test", "unicode");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, secret);
    EXPECT_TRUE(system_store->remove("tarvex.test", "unicode"));
}

// The settings store's whole token path on the real keyring: start-up moves a token found in
// the row, a sign-out removes both entries.
class SecretServiceSettings : public testing::SettingsTest {
protected:
    SecretServiceSettings() { tokens = std::make_shared<auth::AuthCredentialStore>(platform::make_secret_service_store()); }
};

TEST_F(SecretServiceSettings, StartUpAndSignOutMoveTokensThroughTheKeyring)
{
    auto row_record = config::default_app_settings();
    row_record.device_token = "row-access";
    row_record.refresh_token = "row-refresh";
    auto loaded = testing::run(runtime, config::load_settings_store(runtime, engine->writer(), tokens,
                                                                    config::serialize_app_settings(row_record)));
    ASSERT_TRUE(loaded) << format_app_error(loaded.error());
    auto store = *loaded;

    EXPECT_EQ(tokens->lookup("device_token"), "row-access");
    EXPECT_EQ(tokens->lookup("refresh_token"), "row-refresh");
    EXPECT_EQ(store->read_app_settings().device_token, "row-access");
    auto row = stored_row();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->find("row-"), std::string::npos);

    auto signed_out = store->read_app_settings();
    signed_out.device_token.reset();
    signed_out.refresh_token.reset();
    auto saved = testing::run(runtime, store->persist_app_settings(signed_out));
    ASSERT_TRUE(saved) << format_app_error(saved.error());
    EXPECT_EQ(tokens->lookup("device_token"), std::nullopt);
    EXPECT_EQ(tokens->lookup("refresh_token"), std::nullopt);
}

} // namespace
} // namespace tarvex

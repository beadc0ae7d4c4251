// Without a reachable Secret Service every operation fails; nothing lands anywhere else.
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/auth_credential_store.hpp"
#include "platform/credential_store.hpp"

namespace tarvex {
namespace {

TEST(SecretServiceUnreachable, OperationsFailWithAClearError)
{
    // A bus address that cannot be reached, and no display to auto-launch a bus on. Set before
    // the first GLib call of this process, which caches the session bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvex-test-bus", 1);
    ::unsetenv("DISPLAY");

    auto system_store = platform::make_secret_service_store();
    auto stored = system_store->store("tarvex.auth.v2", "device_token", "secret");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), AppErrorKind::Adapter);
    EXPECT_NE(stored.error().message().find("secret service store failed"), std::string::npos)
        << stored.error().message();
    EXPECT_EQ(stored.error().message().find("secret\""), std::string::npos);

    EXPECT_FALSE(system_store->lookup("tarvex.auth.v2", "device_token"));
    EXPECT_FALSE(system_store->remove("tarvex.auth.v2", "device_token"));

    // The adapter reports a failed write and a failed look-up of the tokens; a single read (a
    // remembered password, only shown) counts as no entry.
    auth::AuthCredentialStore tokens(system_store);
    EXPECT_FALSE(tokens.store("device_token", "secret"));
    std::string_view const keys[] = {"device_token", "refresh_token"};
    EXPECT_FALSE(tokens.lookup_many(keys));
    EXPECT_EQ(tokens.lookup("device_token"), std::nullopt);
    EXPECT_FALSE(tokens.remove("device_token"));
}

} // namespace
} // namespace tarvex

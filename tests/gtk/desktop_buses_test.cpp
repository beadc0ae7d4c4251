// The bus look-ups made beside GTK's start, on a private session bus (dbus-run-session) that
// starts the real accessibility bus launcher when it is asked for it. A process has one session
// connection and a session bus keeps the launcher it started, so each case runs in a process and
// a session of its own (CMakeLists.txt).

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/gtk/desktop_buses.hpp"
#include "support/time_net.hpp"

namespace tarvex::gtk {
namespace {

using namespace std::chrono_literals;

char const* const accessibility_name = "org.a11y.Bus";

// The process's shared session connection, the one GTK and WebKit get.
struct SharedSession {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ~SharedSession()
    {
        if (bus != nullptr)
            g_object_unref(bus);
    }
};

GVariant* call_bus(GDBusConnection* bus, char const* method, GVariant* arguments, GVariantType const* answer)
{
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, arguments, answer, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

bool has_owner(GDBusConnection* bus, char const* name)
{
    GVariant* reply = call_bus(bus, "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"));
    if (reply == nullptr)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

void expect_private_session()
{
    char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(address != nullptr && *address != '\0') << "run inside dbus-run-session (CMakeLists.txt)";
    // Without a display GDBus never starts a bus of its own through dbus-launch.
    ::unsetenv("DISPLAY");
}

TEST(DesktopBuses, TheSessionConnectionIsSharedAndTheAccessibilityBusRuns)
{
    expect_private_session();
    DesktopBuses const buses;
    buses.wait();
    auto const name = buses.session_bus_name();
    ASSERT_TRUE(name);

    SharedSession const shared;
    ASSERT_NE(shared.bus, nullptr);
    EXPECT_EQ(g_dbus_connection_get_unique_name(shared.bus), *name) << "GTK and WebKit would connect again";
    EXPECT_TRUE(has_owner(shared.bus, accessibility_name)) << "the accessibility bus was not started";
}

TEST(DesktopBuses, AGivenAccessibilityAddressAsksNoBusForIt)
{
    expect_private_session();
    ::setenv("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/tarvex-accessibility-bus", 1);
    DesktopBuses const buses;
    buses.wait();
    ASSERT_TRUE(buses.session_bus_name());

    SharedSession const shared;
    ASSERT_NE(shared.bus, nullptr);
    EXPECT_FALSE(has_owner(shared.bus, accessibility_name));
}

// Takes every call made to its connection and answers none. Runs on GDBus's own thread.
GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer asked)
{
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        static_cast<std::atomic<bool>*>(asked)->store(true);
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

TEST(DesktopBuses, ASilentAccessibilityBusDoesNotHoldUpTheEnd)
{
    expect_private_session();
    GDBusConnection* peer = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(peer, nullptr);
    constexpr guint32 do_not_queue = 4;
    constexpr guint32 primary_owner = 1;
    GVariant* requested = call_bus(peer, "RequestName", g_variant_new("(su)", accessibility_name, do_not_queue),
                                   G_VARIANT_TYPE("(u)"));
    ASSERT_NE(requested, nullptr);
    guint32 outcome = 0;
    g_variant_get(requested, "(u)", &outcome);
    g_variant_unref(requested);
    ASSERT_EQ(outcome, primary_owner);
    static std::atomic<bool> asked{false};
    guint const filter = g_dbus_connection_add_filter(peer, swallow_calls, &asked, nullptr);

    auto const started = std::chrono::steady_clock::now();
    {
        DesktopBuses const buses;
        while (!asked.load() && std::chrono::steady_clock::now() - started < 5s)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(asked.load()) << "the accessibility bus's address was not asked for";
    }
    // The look-up itself would wait five seconds for its answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(2s));
    g_dbus_connection_remove_filter(peer, filter);
    g_object_unref(peer);
}

TEST(DesktopBuses, NoSessionBusIsNoFault)
{
    ::unsetenv("DISPLAY");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvex-session-bus", 1);
    DesktopBuses const buses;
    buses.wait();
    EXPECT_FALSE(buses.session_bus_name());
}

} // namespace
} // namespace tarvex::gtk

#include "platform/gtk/desktop_buses.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <latch>
#include <string>
#include <thread>

#include "core/log.hpp"

namespace tarvex::gtk {

namespace {

constexpr std::string_view buses_log_target = "tarvex::platform::gtk";

// Starting the accessibility bus takes a few tenths of a second at worst; a bus slower than
// this is left to WebKit's own look-up.
constexpr int accessibility_lookup_ms = 5000;

// WebKit takes the accessibility bus's address from either variable when one is set, and then
// asks no bus for it.
bool accessibility_address_given()
{
    for (char const* name : {"WEBKIT_A11Y_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"}) {
        char const* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return true;
    }
    return false;
}

std::string error_text(GError* error) { return error != nullptr && error->message != nullptr ? error->message : "unknown"; }

} // namespace

struct DesktopBuses::State {
    GCancellable* cancel = g_cancellable_new();
    // Written by the look-up thread before `session_done` counts down; read after.
    GDBusConnection* session = nullptr;
    std::latch session_done{1};
    std::latch done{1};
    std::thread thread;

    void look_up(bool ask_accessibility)
    {
        GError* error = nullptr;
        session = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &error);
        session_done.count_down();
        if (session == nullptr) {
            log::debug(buses_log_target, "no session bus", {{"error", error_text(error)}});
            g_clear_error(&error);
        } else if (ask_accessibility) {
            GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                          "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                          G_DBUS_CALL_FLAGS_NONE, accessibility_lookup_ms, cancel, &error);
            if (reply != nullptr) {
                g_variant_unref(reply);
            } else {
                log::debug(buses_log_target, "no accessibility bus", {{"error", error_text(error)}});
                g_clear_error(&error);
            }
        }
        done.count_down();
    }
};

DesktopBuses::DesktopBuses() : state_(std::make_unique<State>())
{
    bool const ask_accessibility = !accessibility_address_given();
    state_->thread = std::thread([state = state_.get(), ask_accessibility] { state->look_up(ask_accessibility); });
}

DesktopBuses::~DesktopBuses()
{
    g_cancellable_cancel(state_->cancel);
    state_->thread.join();
    if (state_->session != nullptr)
        g_object_unref(state_->session);
    g_object_unref(state_->cancel);
}

void DesktopBuses::wait_for_session() const { state_->session_done.wait(); }

void DesktopBuses::wait() const { state_->done.wait(); }

std::optional<std::string> DesktopBuses::session_bus_name() const
{
    if (state_->session == nullptr)
        return std::nullopt;
    char const* name = g_dbus_connection_get_unique_name(state_->session);
    return name != nullptr ? std::optional<std::string>(name) : std::nullopt;
}

} // namespace tarvex::gtk

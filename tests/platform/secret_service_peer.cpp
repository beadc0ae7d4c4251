// What one case of the Secret Service table runs on its private session bus:
//   probe   asks the credential store as the program does, one line per call:
//           "<call> <milliseconds> ok <found>" or "<call> <milliseconds> error <text>"
//   silent  takes the Secret Service's name and never answers a call
//   empty   takes the name and answers every call with a reply that holds nothing
// The two peers are started by the bus, as the keyring daemon is.

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"

namespace {

constexpr char const* secret_service_name = "org.freedesktop.secrets";

enum class Answer { Never, Empty };

GDBusMessage* on_incoming(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data)
{
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    if (*static_cast<Answer*>(data) == Answer::Empty) {
        GDBusMessage* reply = g_dbus_message_new_method_reply(message);
        g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(reply);
    }
    // Dropped, so that GDBus does not answer it either.
    g_object_unref(message);
    return nullptr;
}

int serve(Answer answer)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_STARTER, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "peer: no bus: %s\n", error->message);
        return 1;
    }
    g_dbus_connection_add_filter(bus, &on_incoming, &answer, nullptr);
    g_bus_own_name_on_connection(bus, secret_service_name, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                 nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}

template <class Call>
void report(char const* name, Call call)
{
    auto started = std::chrono::steady_clock::now();
    auto answer = call();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (answer)
        std::printf("%s %lld ok\n", name, static_cast<long long>(ms));
    else
        std::printf("%s %lld error %s\n", name, static_cast<long long>(ms), answer.error().message().c_str());
    std::fflush(stdout);
}

int probe()
{
    auto store = tarvex::platform::make_secret_service_store();
    report("lookup", [&] { return store->lookup("tarvex.test", "account"); });
    std::string_view const accounts[] = {"account", "other"};
    report("lookup_many", [&] { return store->lookup_many("tarvex.test", accounts); });
    report("store", [&] { return store->store("tarvex.test", "account", "secret"); });
    report("remove", [&] { return store->remove("tarvex.test", "account"); });
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "probe")
        return probe();
    if (mode == "silent")
        return serve(Answer::Never);
    if (mode == "empty")
        return serve(Answer::Empty);
    std::fprintf(stderr, "usage: %s probe|silent|empty\n", argv[0]);
    return 2;
}

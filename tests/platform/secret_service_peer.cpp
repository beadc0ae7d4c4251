// What one case of the Secret Service table runs on its private session bus:
//   probe REST_MS [DIR]
//                  asks the credential store as the program does, one line per call:
//                  "<call> <milliseconds> ok" or "<call> <milliseconds> error <text>"; four calls,
//                  then one more once the store's rest (REST_MS) has passed; last the line
//                  "warnings <n>", the store's warnings logged. With DIR, for a first call left
//                  behind: once it returned, the file DIR/go lets the stand-in that holds it end;
//                  once that one wrote DIR/ended, the call "after_end", still within the rest
//   silent         takes the Secret Service's name and never answers a call
//   empty          takes the name and answers every call with a reply that holds nothing
//   late MS        the same, each reply MS milliseconds after its call
// The peers are started by the bus, as the keyring daemon is.

#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/credential_store.hpp"
#include "support/capture_log.hpp"

namespace {

constexpr char const* secret_service_name = "org.freedesktop.secrets";

enum class Answer { Never, Empty };

struct Serving {
    Answer answer;
    guint delay_ms; // before each reply
};

struct LateReply {
    GDBusConnection* connection;
    GDBusMessage* reply;
};

gboolean send_late_reply(gpointer data)
{
    auto* late = static_cast<LateReply*>(data);
    g_dbus_connection_send_message(late->connection, late->reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(late->reply);
    g_object_unref(late->connection);
    delete late;
    return G_SOURCE_REMOVE;
}

GDBusMessage* on_incoming(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data)
{
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    auto const& serving = *static_cast<Serving*>(data);
    if (serving.answer == Answer::Empty) {
        // Sent from the main loop (the filter runs on GDBus's worker thread), after the delay.
        auto* late = new LateReply{G_DBUS_CONNECTION(g_object_ref(connection)), g_dbus_message_new_method_reply(message)};
        g_timeout_add(serving.delay_ms, &send_late_reply, late);
    }
    // Dropped, so that GDBus does not answer it either.
    g_object_unref(message);
    return nullptr;
}

int serve(Serving serving)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_STARTER, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "peer: no bus: %s\n", error->message);
        return 1;
    }
    g_dbus_connection_add_filter(bus, &on_incoming, &serving, nullptr);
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

int probe(std::chrono::milliseconds rest, std::optional<std::filesystem::path> const& signals)
{
    tarvex::testing::CaptureLog log;
    auto store = tarvex::platform::make_secret_service_store(rest);
    report("lookup", [&] { return store->lookup("tarvex.test", "account"); });
    if (signals)
        std::ofstream(*signals / "go").put('\n');
    std::string_view const accounts[] = {"account", "other"};
    report("lookup_many", [&] { return store->lookup_many("tarvex.test", accounts); });
    report("store", [&] { return store->store("tarvex.test", "account", "secret"); });
    report("remove", [&] { return store->remove("tarvex.test", "account"); });
    if (signals) {
        while (!std::filesystem::exists(*signals / "ended"))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The stand-in has gone; its call ends with it, a moment later.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        report("after_end", [&] { return store->lookup("tarvex.test", "account"); });
    }
    std::this_thread::sleep_for(rest + std::chrono::milliseconds(200));
    report("after_rest", [&] { return store->lookup("tarvex.test", "account"); });
    std::printf("warnings %zu\n", log.with_target("tarvex::platform").size());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "probe" && argc > 2)
        return probe(std::chrono::milliseconds(std::atoll(argv[2])),
                     argc > 3 ? std::optional<std::filesystem::path>(argv[3]) : std::nullopt);
    if (mode == "silent")
        return serve({Answer::Never, 0});
    if (mode == "empty")
        return serve({Answer::Empty, 0});
    if (mode == "late" && argc > 2)
        return serve({Answer::Empty, static_cast<guint>(std::atoll(argv[2]))});
    std::fprintf(stderr, "usage: %s probe REST_MS|silent|empty|late MS\n", argv[0]);
    return 2;
}

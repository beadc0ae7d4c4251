// The credential store against Secret Services that cannot serve it, each case on a private
// session bus of its own whose only service is the case's, all cases at once. Every call
// answers within the store's bound, never after GDBus's own 25 s.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/child_process.hpp"
#include "platform/credential_store.hpp"
#include "support/files.hpp"
#include "support/time_net.hpp"
#include "support/capture_bounds.hpp"
#include "support/eventually.hpp"

namespace tarvex::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A session bus whose services are those of one folder, open to every local client.
std::string bus_configuration(fs::path const& services)
{
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n  <listen>unix:tmpdir=/tmp</listen>\n"
           "  <auth>EXTERNAL</auth>\n  <servicedir>" +
           services.string() +
           "</servicedir>\n"
           "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
}

// One case's folders: its bus configuration, its services, and a home and runtime folder of
// its own, as a fresh login has.
struct CaseFolders {
    explicit CaseFolders(fs::path base_path) : base(std::move(base_path))
    {
        fs::create_directories(base / "services");
        fs::create_directories(base / "home");
        fs::create_directories(base / "run");
        fs::permissions(base / "run", fs::perms::owner_all);
        testing::write_file(base / "bus.conf", bus_configuration(base / "services"));
    }

    void give_service(std::string const& exec) const
    {
        testing::write_file(base / "services" / "org.freedesktop.secrets.service",
                            "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" + exec + "\n");
    }

    std::vector<std::string> environment() const
    {
        std::vector<std::string> variables{"PATH=/usr/bin:/bin", "HOME=" + (base / "home").string(),
                                           "XDG_RUNTIME_DIR=" + (base / "run").string()};
        // An instrumented build's probe reads the suite's sanitizer settings (the desktop
        // libraries' leak suppressions among them), as every test program does.
        for (char const* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (char const* value = std::getenv(name))
                variables.push_back(std::string(name) + "=" + value);
        return variables;
    }

    child::ChildSpec child_of(fs::path program, std::vector<std::string> arguments) const
    {
        child::ChildSpec launch;
        launch.program = std::move(program);
        launch.arguments = std::move(arguments);
        launch.environment = environment();
        launch.standard_output = child::StreamMode::Pipe;
        launch.standard_error = child::StreamMode::Pipe;
        launch.keeper = KEEPER_PATH;
        return launch;
    }

    fs::path base;
};

// Another login's keyring daemon, on a bus of its own, holding the case's runtime folder: a
// keyring daemon started for the case's bus hands over to it and never takes the name there.
struct OtherSession {
    std::unique_ptr<child::Child> bus;
    std::unique_ptr<child::Child> keyring;
};

asio::awaitable<Result<OtherSession>> start_other_session(asio::any_io_executor executor, CaseFolders const& folders)
{
    OtherSession session;
    auto bus = start_child(executor, folders.child_of("/usr/bin/dbus-daemon",
                                                  {"--config-file=" + (folders.base / "bus.conf").string(), "--nofork",
                                                   "--print-address=1"}));
    if (!bus)
        co_return std::unexpected(bus.error());
    session.bus = std::move(*bus);
    auto address_line = co_await session.bus->read_line(child::OutputStream::Standard);
    if (!address_line || !*address_line)
        co_return std::unexpected(AppError::other("the other session's bus printed no address"));
    auto keyring_child = folders.child_of("/usr/bin/gnome-keyring-daemon", {"--start", "--foreground", "--components=secrets"});
    keyring_child.environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + **address_line);
    auto keyring = start_child(executor, keyring_child);
    if (!keyring)
        co_return std::unexpected(keyring.error());
    session.keyring = std::move(*keyring);
    if (!testing::eventually([&] { return fs::exists(folders.base / "run" / "keyring" / "control"); }))
        co_return std::unexpected(AppError::other("the other session's keyring daemon made no control socket"));
    co_return session;
}

// Runs the io context until every one of `futures` is ready; children still running (the other
// session's) keep it from running out of work.
template <class T>
void drive(asio::io_context& io, std::vector<std::future<T>> const& futures)
{
    io.restart();
    for (auto const& future : futures)
        while (future.wait_for(0s) != std::future_status::ready)
            io.run_one_for(50ms);
}

// Each call of a store that cannot serve ends within its bound, even one whose start blocks and
// never hears its cancellation. Once one call has run into the bound, the store refuses at once
// (logged once) until its rest has passed and no call left behind still runs, then asks again (a
// call left behind that ends meanwhile still counts as failed for the rest); a service that
// answers, however late, is asked every time.
TEST(SecretServiceCases, EveryCallOfAStoreThatCannotServeEndsWithinItsBoundAndOnlyOneWaitsIt)
{
    struct Case {
        char const* name;
        std::optional<std::string> service; // the bus's Exec line for the Secret Service's name
        bool other_session_keyring = false;
        bool never_answers = false;              // within the bound: the first call lasts it whole
        std::chrono::milliseconds answer_after{}; // a service that answers: at least this long a call
        // No session bus: the probe's GLib runs the auto-launcher, a stand-in that never ends, and
        // the call waiting for it is left behind.
        bool auto_launched = false;
        // The stand-in ends once the call it holds was left behind: that call ends then, and the
        // store still rests as after any call that ran into its bound.
        bool left_call_ends = false;
    };
    std::string const peer = SECRET_SERVICE_PEER_PATH;
    std::string const keyring_daemon = "/usr/bin/gnome-keyring-daemon --start --foreground --components=secrets";
    auto const past_the_bound = std::to_string((secret_service_call_bound + 1500ms).count());
    std::vector<Case> const cases{
        {"no Secret Service on the bus", std::nullopt},
        {"a service that exits without taking its name", "/bin/true", false, true},
        {"the keyring daemon of another session holds the runtime folder", keyring_daemon, true, true},
        {"a service that takes its name and never replies", peer + " silent", false, true},
        {"a service whose replies hold nothing", peer + " empty"},
        {"a slow service, each reply 1.5 s late", peer + " late 1500", false, false, 1500ms},
        {"a slower service, each reply after the bound", peer + " late " + past_the_bound, false, true},
        {"a bus auto-launcher that never ends", std::nullopt, false, true, {}, true},
        {"a bus auto-launcher that ends after its call was left behind", std::nullopt, false, true, {}, true, true},
    };
    constexpr auto rest = 3000ms;
    // Long enough for the left-behind call to end within it.
    constexpr auto long_rest = 10'000ms;

    testing::TempDirectory scratch("secret-service-cases");
    asio::io_context io;
    std::vector<std::unique_ptr<CaseFolders>> folders;
    std::vector<OtherSession> other_sessions;
    std::vector<std::future<Result<CapturedRun>>> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        folders.push_back(std::make_unique<CaseFolders>(scratch.path() / std::to_string(i)));
        if (c.service)
            folders.back()->give_service(*c.service);
        if (c.other_session_keyring) {
            std::vector<std::future<Result<OtherSession>>> started;
            started.push_back(asio::co_spawn(io, start_other_session(io.get_executor(), *folders.back()), asio::use_future));
            drive(io, started);
            auto session = started.back().get();
            ASSERT_TRUE(session) << c.name << ": " << format_app_error(session.error());
            other_sessions.push_back(std::move(*session));
        }
        auto probe = folders.back()->child_of(
            "/usr/bin/dbus-run-session", {"--config-file=" + (folders.back()->base / "bus.conf").string(), "--", peer,
                                          "probe", std::to_string(rest.count())});
        if (c.auto_launched) {
            auto bin = folders.back()->base / "bin";
            fs::create_directories(bin);
            // Ends with the probe, which GLib's synchronous spawn of it would otherwise outlive.
            testing::write_file(bin / "dbus-launch", "#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 1; done\n");
            std::vector<std::string> arguments{"probe", std::to_string(rest.count())};
            if (c.left_call_ends) {
                // Each run waits for the probe's word, takes it and ends, failing.
                auto const signals = folders.back()->base.string();
                testing::write_file(bin / "dbus-launch", "#!/bin/sh\nwhile [ ! -e '" + signals +
                                                             "/go' ] && kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n"
                                                             "rm -f '" + signals + "/go'\ntouch '" + signals +
                                                             "/ended'\nexit 1\n");
                arguments = {"probe", std::to_string(long_rest.count()), signals};
            }
            fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
            probe = folders.back()->child_of(peer, arguments);
            std::erase_if(probe.environment, [](std::string const& variable) { return variable.starts_with("PATH="); });
            probe.environment.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");
            probe.environment.push_back("DISPLAY=:97");
        }
        runs.push_back(asio::co_spawn(io, run_captured(probe, 60s, tarvex::testing::ample_capture), asio::use_future));
    }
    drive(io, runs);

    auto ms = [](auto duration) { return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count(); };
    // The bound, the cancelled call's short wait and a margin for a loaded machine.
    auto const slowest = ms(secret_service_call_bound + tarvex::test::time_net(2s));
    // A refusal without a call: far above its own work, far below the bound a call waits.
    auto const at_once = ms(secret_service_call_bound) / 5;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.name);
        auto ran = runs[i].get();
        ASSERT_TRUE(ran) << format_app_error(ran.error());
        ASSERT_TRUE(ran->status.success()) << ran->standard_error;
        std::istringstream lines(ran->standard_output);
        std::vector<std::string> calls;
        std::optional<std::size_t> warnings;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string call;
            words >> call;
            if (call == "warnings") {
                warnings.emplace();
                words >> *warnings;
                continue;
            }
            long long took = 0;
            std::string outcome;
            std::string text;
            words >> took >> outcome;
            std::getline(words, text);
            calls.push_back(call);
            bool first_or_after_rest = calls.size() == 1 || call == "after_rest";
            bool unavailable = text.find("store unavailable") != std::string::npos;
            EXPECT_EQ(outcome, "error") << line;
            EXPECT_LT(took, slowest) << line;
            if (c.auto_launched && !c.left_call_ends && call == "after_rest") {
                EXPECT_LT(took, at_once) << "refused at once while the call left behind still runs: " << line;
                EXPECT_TRUE(unavailable) << line;
            } else if (c.never_answers && first_or_after_rest) {
                EXPECT_GE(took, ms(secret_service_call_bound) - 50) << "it waits its bound: " << line;
                EXPECT_TRUE(unavailable) << line;
            } else if (c.never_answers) {
                EXPECT_LT(took, at_once) << "refused at once while the store rests: " << line;
                EXPECT_TRUE(unavailable) << line;
            } else {
                EXPECT_GE(took, ms(c.answer_after)) << "a service that answers is asked each time: " << line;
                EXPECT_FALSE(unavailable) << line;
            }
        }
        std::vector<std::string> expected_calls{"lookup", "lookup_many", "store", "remove", "after_rest"};
        if (c.left_call_ends)
            expected_calls.insert(expected_calls.end() - 1, "after_end");
        EXPECT_EQ(calls, expected_calls) << ran->standard_output << ran->standard_error;
        EXPECT_EQ(warnings, c.never_answers ? 1u : 0u) << "an unavailable store is logged once";
    }
}

} // namespace
} // namespace tarvex::platform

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
    for (int i = 0; i < 200 && !fs::exists(folders.base / "run" / "keyring" / "control"); ++i)
        std::this_thread::sleep_for(50ms);
    if (!fs::exists(folders.base / "run" / "keyring" / "control"))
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

TEST(SecretServiceCases, EveryCallOfAStoreThatCannotServeEndsWithinItsBound)
{
    struct Case {
        char const* name;
        std::optional<std::string> service; // the bus's Exec line for the Secret Service's name
        bool other_session_keyring = false;
        bool never_answers = false; // so each call lasts its whole bound
    };
    std::string const peer = SECRET_SERVICE_PEER_PATH;
    std::string const keyring_daemon = "/usr/bin/gnome-keyring-daemon --start --foreground --components=secrets";
    std::vector<Case> const cases{
        {"no Secret Service on the bus", std::nullopt},
        {"a service that exits without taking its name", "/bin/true", false, true},
        {"the keyring daemon of another session holds the runtime folder", keyring_daemon, true, true},
        {"a service that takes its name and never replies", peer + " silent", false, true},
        {"a service whose replies hold nothing", peer + " empty"},
    };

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
            "/usr/bin/dbus-run-session",
            {"--config-file=" + (folders.back()->base / "bus.conf").string(), "--", peer, "probe"});
        runs.push_back(asio::co_spawn(io, run_captured(probe, 150s), asio::use_future));
    }
    drive(io, runs);

    auto const slowest = secret_service_call_bound + 2s;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.name);
        auto ran = runs[i].get();
        ASSERT_TRUE(ran) << format_app_error(ran.error());
        ASSERT_TRUE(ran->status.success()) << ran->standard_error;
        std::istringstream lines(ran->standard_output);
        int calls = 0;
        for (std::string call; lines >> call;) {
            long long ms = 0;
            std::string outcome;
            std::string text;
            lines >> ms >> outcome;
            std::getline(lines, text);
            ++calls;
            EXPECT_EQ(outcome, "error") << call << text;
            EXPECT_LT(ms, std::chrono::milliseconds(slowest).count()) << call << text;
            if (c.never_answers) {
                EXPECT_NE(text.find("store unavailable"), std::string::npos) << call << text;
            }
        }
        EXPECT_EQ(calls, 4) << ran->standard_output << ran->standard_error;
    }
}

} // namespace
} // namespace tarvex::platform

// The ending signals end tarvex-invoke through the program's exit handling, as closing the
// window does: the write a command made is in the database, and a renewal whose request was
// out when the signal came is stored before storage closes.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>

#include "support/fake_cloud.hpp"
#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

TEST(ExitSignalEndToEnd, TheEndingSignalsRunTheExitHandlingAndKeepARenewalUnderWay)
{
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal_number));
        TempDir dir;
        auto data = dir.path() / "data";
        auto database = data / "tarvex.db";
        // No Secret Service: the session lives in memory, its expiry times in the row.
        std::map<std::string, std::string> env{
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()}};

        std::atomic<bool> renewal_out{false};
        FakeCloud cloud([&](CloudRequest const& request) {
            if (request.target != "/auth/refresh")
                return json_answer(404, {{"detail", "not_found"}});
            renewal_out = true;
            // The answer comes after the signal: only the exit handling's wait can store it.
            auto answer = json_answer(200, session_answer("u-1", 3600, "refresh-rotated"));
            answer.delay = std::chrono::milliseconds(1500);
            return answer;
        });

        auto first = invoke(data, {command("get_settings")}, env);
        ASSERT_EQ(first.exit_code, 0) << first.err;
        point_at_cloud(database, cloud.base());
        // A session whose access token is due for renewal: the background renewal sends at once.
        auto expiring = now_seconds() + 60;
        auto token = make_jwt({{"exp", expiring}, {"sub", "u-1"}});
        execute_sql(database, "UPDATE node_config SET config = json_set(config, '$.user_id', 'u-1', "
                              "'$.device_token', '" + token + "', '$.refresh_token', 'refresh-0', "
                              "'$.access_token_expires_at', " + std::to_string(expiring) +
                              ", '$.auth_session_expires_at', " + std::to_string(now_seconds() + 86400) +
                              ") WHERE node_id = '__app__'");

        ProcessOptions::Signal ending{signal_number, [&renewal_out](std::string const& out) {
                                          return renewal_out && out.find('\n') != std::string::npos;
                                      }};
        auto run = invoke(data, {command("chat_create_session", {{"title", "written before the end"}})}, env, ending);
        EXPECT_EQ(run.end_signal, 0) << "the signal killed it";
        EXPECT_EQ(run.exit_code, 0) << run.err;
        ASSERT_EQ(run.answers.size(), 1u) << run.err;
        EXPECT_TRUE(run.answers[0].contains("ok")) << run.answers[0].dump();
        EXPECT_EQ(count_rows(database, "SELECT COUNT(*) FROM chat_sessions WHERE title = 'written before the end'"), 1);

        auto row = stored_settings_row(database);
        ASSERT_TRUE(row);
        auto stored = json::parse(*row);
        ASSERT_TRUE(stored.at("access_token_expires_at").is_number());
        EXPECT_GT(stored.at("access_token_expires_at").get<std::int64_t>(), now_seconds() + 1800)
            << "the renewal answered during the exit handling was lost";
        EXPECT_EQ(stored.at("user_id"), "u-1");
    }
}

// A child the program starts through GLib inherits the mask of the thread that starts it; here the
// session bus that GDBus auto-launches for the credential store, played by a stand-in for
// dbus-launch that notes its mask and fails. A bus that began with the ending signals blocked
// outlived every attempt to end it, and a later run's keyring daemon handed over to it.
TEST(ExitSignalEndToEnd, AChildStartedThroughGLibBeginsWithNoSignalBlocked)
{
    TempDir dir;
    auto const noted = dir.path() / "launch-mask";
    auto const bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    // bash, not /bin/sh: dash clears its mask when it starts.
    std::ofstream(bin / "dbus-launch") << "#!/bin/bash\ngrep SigBlk /proc/self/status > '" << noted.string()
                                       << "'\nexit 1\n";
    std::filesystem::permissions(bin / "dbus-launch", std::filesystem::perms::owner_all);
    auto const runtime_dir = dir.path() / "run";
    std::filesystem::create_directories(runtime_dir);
    std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);

    ProcessOptions options;
    options.args = {"--data-dir", (dir.path() / "data").string()};
    char const* path = std::getenv("PATH");
    options.env = {{"PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                   {"XDG_RUNTIME_DIR", runtime_dir.string()},
                   // GDBus auto-launches only for an X display; the stand-in never connects to it.
                   {"DISPLAY", ":7193"},
                   {"TARVEX_DIAGNOSTIC_LOG_DIR", (dir.path() / "data" / "logs").string()}};
    // No session bus is given, so GDBus launches one.
    options.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"};
    options.input = command("get_settings").dump() + "\n";
    auto ran = run_process(tarvex_invoke_binary(), options);
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    std::ifstream mask_file(noted);
    std::string mask;
    std::getline(mask_file, mask);
    EXPECT_EQ(mask, "SigBlk:\t0000000000000000") << "the stand-in for dbus-launch was not started, or inherited a mask";
}

} // namespace
} // namespace tarvex::testing

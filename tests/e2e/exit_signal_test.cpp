// The ending signals' effects on what the program starts. (That they run the exit handling, which
// keeps a renewal under way, is tested in keyring_test.cpp, where the renewal can be stored.)

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"

namespace tarvex::testing {
namespace {

using nlohmann::json;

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

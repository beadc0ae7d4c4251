// The window and system commands and the dispatch frame, end to end through tarvex-invoke.

#include <gtest/gtest.h>

#include <fstream>

#include "e2e/process_runner.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One run takes all the commands, and answers are checked by position, so a command added in the
// middle shifts every index after it.
TEST(SystemCommandsTest, DispatchFrameAndSystemCommands)
{
    TempDir dir;
    auto data = dir.path() / "data";
    // The space in the name lets "a%20b.txt" below reach this file only once it is decoded.
    auto file = dir.path() / "a b.txt";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program starts.
    std::ofstream(file) << "x";
    auto run = invoke(data, {
        command("Get_app_info"),
        command("get_app_info "),
        command(""),
        command("get_app_info"),
        command("get_data_dir"),
        command("show_main_window"),
        command("open_local_path", {{"path", "relative/a.txt"}}),
        command("open_local_path", {{"path", "   "}}),
        command("open_local_path", {{"path", (dir.path() / "missing.txt").string()}}),
        command("open_local_path", {{"path", "  " + file.string() + "  "}}),
        command("open_local_path", {{"path", (dir.path() / "a%20b.txt").string()}}),
        command("open_local_path", {{"path", (dir.path() / "50%.txt").string()}}),
        command("open_local_reference", {{"line", "7"}}),
        command("open_local_reference", {{"path", file.string()}, {"line", nullptr}}),
        command("open_local_reference", {{"path", file.string()}, {"line", 12}}),
        command("get_llm_health"),
        command("open_local_path", {{"path", file.string() + std::string(1, '\0') + "junk"}}),
        command("open_local_path", {{"path", (dir.path() / "a%00b.txt").string()}}),
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Stops the test here if an answer is missing, since the checks below index up to a[17].
    ASSERT_EQ(run.answers.size(), 18u) << run.err;
    auto const& a = run.answers;

    // Names match exactly: a different case or a trailing space is an unknown command. The message
    // repeats the name as sent, hence the two spaces in the next two answers.
    EXPECT_EQ(a[0], json({{"err", "Command Get_app_info not found"}}));
    EXPECT_EQ(a[1], json({{"err", "Command get_app_info  not found"}}));
    EXPECT_EQ(a[2], json({{"err", "Command  not found"}}));

    auto info = a[3].at("ok");
    std::vector<std::string> keys;
    for (auto const& [key, value] : info.items())
        keys.push_back(key);
    EXPECT_EQ(info.at("name"), "Tarvex");
    EXPECT_EQ(info.at("version"), "0.5.1-rc.23");
    EXPECT_EQ(info.at("data_dir"), data.string());
    EXPECT_EQ(info.at("diagnostics_log_path"), (data / "logs" / "tarvex-diagnostics.log").string());
    EXPECT_EQ(a[4], json({{"ok", data.string()}}));
    EXPECT_EQ(a[5], json({{"ok", nullptr}}));

    // Works only on structured faults; an "err" that is plain text, as in a[0], makes at() throw
    // and fails the test.
    auto fault_code = [](json const& answer) { return answer.at("err").at("code").get<std::string>(); };
    // A relative or blank path gets 4003, while a well-formed absolute path that names nothing
    // gets 4002.
    EXPECT_EQ(fault_code(a[6]), "TVX-FILE-4003");
    EXPECT_EQ(fault_code(a[7]), "TVX-FILE-4003");
    EXPECT_EQ(fault_code(a[8]), "TVX-FILE-4002");
    EXPECT_EQ(a[8].at("err").size(), 3u) << "schemaVersion, code and incidentId only";
    // The outer spaces are trimmed and the one inside the name is kept.
    EXPECT_EQ(a[9], json({{"ok", nullptr}}));
    EXPECT_EQ(a[10], json({{"ok", nullptr}})) << "found through its decoded form";
    // A percent sign that starts no valid escape does not make the path malformed: it is looked up
    // and reported as not found.
    EXPECT_EQ(fault_code(a[11]), "TVX-FILE-4002");
    // The missing path is what gets reported, although "line" is also a string here.
    EXPECT_EQ(a[12], json({{"err", "invalid args `path` for command `open_local_reference`: command "
                                   "open_local_reference missing required key path"}}));
    EXPECT_EQ(a[13], json({{"ok", nullptr}}));
    EXPECT_EQ(a[14], json({{"ok", nullptr}}));
    // The LLM client is managed state "llm" from start-up on; a new database has no default route.
    EXPECT_EQ(a[15], json({{"ok", {{"status", "err"}, {"latency_ms", nullptr}}}}));

    // A NUL byte, typed or decoded, would cut the path short for the system.
    EXPECT_EQ(fault_code(a[16]), "TVX-FILE-4003");
    // Decoded, this name is "a", a NUL and "b.txt". Cut at the NUL it would name a missing file
    // "a" and give 4002, so 4003 shows it was refused before any lookup.
    EXPECT_EQ(fault_code(a[17]), "TVX-FILE-4003");

    // Each fault is logged once with its incident id; the window was shown by the front-end call.
    std::ifstream log(data / "logs" / "tarvex-diagnostics.log");
    std::string line;
    bool shown = false;
    int faults = 0;
    while (std::getline(log, line)) {
        // Every log line must be a JSON object with a "target"; anything else throws and fails the
        // test.
        auto event = json::parse(line);
        if (event.at("target") == "tarvex::commands::system" &&
            event.at("message").get<std::string>().find("前端首屏已就绪，主窗口已显示") != std::string::npos)
            shown = true;
        if (event.at("target") == "tarvex::contracts::desktop_fault")
            ++faults;
    }
    EXPECT_TRUE(shown);
    // The six are a[6], a[7], a[8], a[11], a[16] and a[17]. The plain-text errors of a[0] to a[2]
    // and a[12] are not among them, so another command answered with a fault raises this number.
    EXPECT_EQ(faults, 6);
}

} // namespace
} // namespace tarvex::testing

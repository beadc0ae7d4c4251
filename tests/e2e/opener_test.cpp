// The opening commands with the system's opener (xdg-open) under a private Xvfb server and a
// private desktop configuration whose handler stays open, as a document viewer does.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/process_runner.hpp"
#include "support/eventually.hpp"
#include "support/xvfb.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class SystemOpenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto display = xvfb_.start();
        ASSERT_TRUE(display) << "Xvfb did not start (is the xvfb package installed?)";
        display_ = *display;
        file_ = dir_.path() / "notes.txt";
        std::ofstream(file_) << "some notes\n";
        fs::create_directories(dir_.path() / "config");
        fs::create_directories(dir_.path() / "data" / "applications");
        // A runtime folder of its own beside the display: a keyring daemon or bus that an earlier
        // run left in a shared one would take this run's calls.
        fs::create_directories(dir_.path() / "run");
        fs::permissions(dir_.path() / "run", fs::perms::owner_all);
        // The handler records what it was given and its pid, then stays open.
        auto handler = dir_.path() / "handler.sh";
        std::ofstream(handler) << "#!/bin/sh\n"
                               << "echo $$ >> '" << (dir_.path() / "handler.pids").string() << "'\n"
                               << "env > '" << (dir_.path() / "handler.env").string() << "'\n"
                               << "printf '%s\\n' \"$1\" >> '" << (dir_.path() / "handler.args").string() << "'\n"
                               << "exec sleep 60\n";
        fs::permissions(handler, fs::perms::owner_all);
        std::ofstream(dir_.path() / "data" / "applications" / "keeper.desktop")
            << "[Desktop Entry]\nType=Application\nName=Keeper\nExec=" << handler.string()
            << " %u\nMimeType=text/plain;\n";
    }

    void TearDown() override
    {
        // The handlers are detached on purpose: they outlive the program, so end them here.
        for (auto pid : handler_pids())
            ::kill(pid, SIGKILL);
    }

    void write_defaults(bool editor_scheme_handled)
    {
        std::ofstream list(dir_.path() / "config" / "mimeapps.list");
        list << "[Default Applications]\ntext/plain=keeper.desktop\n";
        if (editor_scheme_handled)
            list << "x-scheme-handler/vscode=keeper.desktop\n";
    }

    // No desktop is named, so xdg-open runs the handler itself and waits for it to end.
    std::map<std::string, std::string> environment(std::string schemes) const
    {
        auto const& base = dir_.path();
        return {{"DISPLAY", display_},
                {"XDG_CONFIG_HOME", (base / "config").string()},
                {"XDG_CONFIG_DIRS", (base / "config").string()},
                {"XDG_DATA_HOME", (base / "data").string()},
                {"XDG_DATA_DIRS", (base / "data").string()},
                {"XDG_RUNTIME_DIR", (base / "run").string()},
                {"XDG_CURRENT_DESKTOP", ""},
                {"DESKTOP_SESSION", ""},
                {"KDE_FULL_SESSION", ""},
                {"GNOME_DESKTOP_SESSION_ID", ""},
                {"BROWSER", ""},
                {"TARVEX_LOCAL_REFERENCE_SCHEMES", std::move(schemes)},
                {"TARVEX_INVOKE_OPENER", "system"},
                {"TARVEX_INVOKE_ANSWER_TIMES", "1"},
                {"OPENER_PROBE_SECRET", "not for the handler"}};
    }

    std::vector<pid_t> handler_pids() const
    {
        std::vector<pid_t> pids;
        std::ifstream file(dir_.path() / "handler.pids");
        for (pid_t pid = 0; file >> pid;)
            pids.push_back(pid);
        return pids;
    }

    // What the handler was started with, once it has been.
    std::string handler_argument() const
    {
        std::string line;
        tarvex::testing::eventually([&] {
            std::ifstream file(dir_.path() / "handler.args");
            return static_cast<bool>(std::getline(file, line));
        });
        return line;
    }

    TempDir dir_;
    PrivateXvfb xvfb_;
    std::string display_;
    fs::path file_;
};

TEST_F(SystemOpenerTest, TheWindowAnswersWhileTheOpenedProgramKeepsRunning)
{
    write_defaults(false);
    auto run = invoke(dir_.path() / "app", {command("open_local_path", {{"path", file_.string()}}), command("get_app_info")},
                      environment("vscode"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 2u) << run.err;
    EXPECT_EQ(run.answers[0].at("ok"), nullptr) << run.answers[0];
    // Started, not waited for: the handler sleeps for a minute.
    EXPECT_LT(run.answers[0].at("ms").get<double>(), test::time_net_seconds(10) * 1000) << run.answers[0];
    ASSERT_TRUE(run.answers[1].contains("ok")) << run.answers[1];
    EXPECT_LT(run.answers[1].at("ms").get<double>(), test::time_net_seconds(10) * 1000) << run.answers[1];

    EXPECT_EQ(handler_argument(), file_.string());
    auto pids = handler_pids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(::kill(pids[0], 0), 0) << "the opened program still runs after the program ended";

    // The handler sees the desktop's variables, not the rest of ours.
    std::ifstream env_file(dir_.path() / "handler.env");
    std::stringstream env;
    env << env_file.rdbuf();
    EXPECT_NE(env.str().find("DISPLAY=" + display_ + "\n"), std::string::npos) << env.str();
    EXPECT_NE(env.str().find("XDG_DATA_HOME="), std::string::npos) << env.str();
    EXPECT_EQ(env.str().find("OPENER_PROBE_SECRET"), std::string::npos) << env.str();
    EXPECT_EQ(env.str().find("TARVEX_"), std::string::npos) << env.str();
}

TEST_F(SystemOpenerTest, AnOpenerThatCannotStartIsReported)
{
    write_defaults(false);
    auto env = environment("vscode");
    env["PATH"] = (dir_.path() / "empty").string();
    auto run = invoke(dir_.path() / "app", {command("open_local_path", {{"path", file_.string()}})}, env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 1u) << run.err;
    EXPECT_EQ(run.answers[0].at("err").at("code"), "TVX-FILE-4001") << run.answers[0];
}

TEST_F(SystemOpenerTest, AnEditorLinkIsUsedOnlyWhereItsSchemeHasAHandler)
{
    struct Case {
        bool handled;
        std::string expected;
    };
    Case const cases[] = {
        {true, "vscode://file" + file_.string() + ":12:1"},
        {false, file_.string()},
    };
    for (auto const& c : cases) {
        write_defaults(c.handled);
        fs::remove(dir_.path() / "handler.args");
        auto run = invoke(dir_.path() / "app", {command("open_local_reference", {{"path", file_.string()}, {"line", 12}})},
                          environment("cursor,vscode"));
        ASSERT_EQ(run.exit_code, 0) << run.err;
        ASSERT_EQ(run.answers.size(), 1u) << run.err;
        EXPECT_EQ(run.answers[0].at("ok"), nullptr) << run.answers[0];
        EXPECT_EQ(handler_argument(), c.expected) << "scheme handled: " << c.handled;
    }
}

} // namespace
} // namespace tarvex::testing

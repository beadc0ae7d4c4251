// The real program's behaviour before any window exists: its exit codes, standard-error lines
// and the instance lock.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"
#include "support/file_mode.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;

TEST(BinaryTest, OptionMisuseEndsWithCodeTwo)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string line;
    };
    auto program = tarvex_binary().string();
    Case const cases[] = {
        {{"--runtime-self-check-output"}, {}, "用法: " + program + " --runtime-self-check-output <absolute-json-path>\n"},
        {{"--runtime-self-check-output", "   "}, {}, "用法: " + program + " --runtime-self-check-output <absolute-json-path>\n"},
        {{"--runtime-self-check-output", "", "x"}, {}, "用法: " + program + " --runtime-self-check-output <absolute-json-path>\n"},
        {{"--runtime-self-check-output", "/tmp/a.json", "/tmp/b.json"}, {}, "--runtime-self-check-output 只接受一个输出路径\n"},
        {{"--runtime-self-check-output", "report.json"}, {}, "--runtime-self-check-output 必须使用绝对路径\n"},
        {{"--runtime-self-check-output", " /tmp/report.json"}, {}, "--runtime-self-check-output 必须使用绝对路径\n"},
        {{"--runtime-self-check-output", "/tmp/report.json"},
         {{"TARVEX_DESKTOP_RELEASE_SMOKE_DATA_DIR", "relative"}},
         "TARVEX_DESKTOP_RELEASE_SMOKE_DATA_DIR 必须使用绝对路径\n"},
    };
    for (auto const& c : cases) {
        ProcessOptions options{.args = c.args, .env = c.env};
        options.env["TARVEX_DIAGNOSTIC_LOG_DIR"] = (dir.path() / "logs").string();
        auto result = run_process(tarvex_binary(), options);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.err, c.line);
        // The option check comes before the lock: nothing was created.
        EXPECT_FALSE(fs::exists(dir.path() / "logs"));
    }
}

TEST(BinaryTest, HeldLockEndsWithCodeZeroAndKeepsTheHoldersPid)
{
    TempDir dir;
    auto logs = dir.path() / "logs";
    fs::create_directories(logs);
    auto lock_path = logs / ".tarvex-desktop.lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "pid=4242\n", 9), 9);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

    ProcessOptions options;
    options.env["TARVEX_DIAGNOSTIC_LOG_DIR"] = logs.string();
    auto result = run_process(tarvex_binary(), options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "Tarvex 已在运行；为保护会话、运行时和诊断日志，本次启动已停止。\n");
    EXPECT_EQ(read_text_file(lock_path), "pid=4242\n");

    // The PDF plugin mode takes no lock, so it runs while another instance holds it: with no
    // request it answers the protocol mismatch, its own exit status.
    options.env["TARVEX_OFFICE_PDF_PLUGIN"] = "1";
    auto plugin = run_process(tarvex_binary(), options);
    EXPECT_EQ(plugin.exit_code, 5);
    EXPECT_EQ(plugin.err, "office_pdf_exporter_protocol_mismatch\n");
    ::close(fd);
}

TEST(BinaryTest, UnusableLockDirectoryEndsWithCodeOne)
{
    TempDir dir;
    auto blocker = dir.path() / "file";
    std::ofstream(blocker) << "not a directory";
    ProcessOptions options;
    options.env["TARVEX_DIAGNOSTIC_LOG_DIR"] = (blocker / "logs").string();
    auto result = run_process(tarvex_binary(), options);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.starts_with("Tarvex 无法建立桌面实例保护：")) << result.err;
    EXPECT_NE(result.err.find("(os error 20)"), std::string::npos) << result.err;
}

TEST(BinaryTest, StartWritesThePidAndTheDiagnosticsLog)
{
    TempDir dir;
    auto run = invoke(dir.path(), {command("get_app_info")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto lock = read_text_file(dir.path() / "logs" / ".tarvex-desktop.lock");
    ASSERT_TRUE(lock.starts_with("pid=")) << lock;
    EXPECT_EQ(lock.back(), '\n');
    EXPECT_EQ(lock.find_first_not_of("0123456789", 4), lock.size() - 1);

    // A stale lock file of a crashed instance does not block the next start.
    auto again = invoke(dir.path(), {command("get_app_info")});
    EXPECT_EQ(again.exit_code, 0) << again.err;

    auto log = read_text_file(dir.path() / "logs" / "tarvex-diagnostics.log");
    auto first_line = nlohmann::json::parse(log.substr(0, log.find('\n')));
    EXPECT_EQ(first_line.at("schema_version"), "tarvex.diagnostics.v1");
    EXPECT_EQ(first_line.at("message"), "message=诊断日志已启用 operation=desktop.startup.diagnostics");
    EXPECT_EQ(first_line.at("fields").at("operation"), "desktop.startup.diagnostics");
}

// Other local users read nothing of the user's data: the data and log directories are created
// 0700 and the files in them 0600 whatever the umask, and what an earlier run left open to
// others is tightened at the next start.
TEST(BinaryTest, DataAndLogsAreTheOwnersAloneWhateverTheUmask)
{
    mode_t const saved = ::umask(022);
    for (mode_t mask : {0000, 0022}) {
        TempDir dir;
        auto data = dir.path() / "data";
        auto logs = data / "logs";
        auto expect_private = [&](std::string const& when) {
            EXPECT_EQ(mode_of(data), 0700u) << when;
            EXPECT_EQ(mode_of(logs), 0700u) << when;
            for (auto const& file : {data / "tarvex.db", logs / "tarvex-diagnostics.log", logs / ".tarvex-desktop.lock"})
                EXPECT_EQ(mode_of(file), 0600u) << file << ", " << when;
        };
        ::umask(mask);
        auto run = invoke(data, {command("get_app_info")});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        expect_private("first start under umask " + std::to_string(mask));

        // As a build that followed the umask left them.
        for (auto const& folder : {data, logs})
            fs::permissions(folder, fs::perms(0755));
        for (auto const& file : {data / "tarvex.db", logs / "tarvex-diagnostics.log", logs / ".tarvex-desktop.lock"})
            fs::permissions(file, fs::perms(0644));
        auto again = invoke(data, {command("get_app_info")});
        ASSERT_EQ(again.exit_code, 0) << again.err;
        expect_private("next start under umask " + std::to_string(mask));
    }
    ::umask(saved);
}

} // namespace
} // namespace tarvex::testing

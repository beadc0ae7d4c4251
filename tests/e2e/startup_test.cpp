// Start-up end to end: the order of the start-up events, the fatal data-directory dialog, the
// release of claimed sessions left by a previous process and the window watchdog.

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "e2e/process_runner.hpp"
#include "e2e/stored_data.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the log one JSON object per line, in file order. A log that doesn't exist gives an empty
// vector, so tests that need an event must check for it, while a line that isn't JSON throws and
// fails the test.
std::vector<json> log_events(fs::path const& data_dir)
{
    std::vector<json> events;
    std::ifstream log(data_dir / "logs" / "tarvex-diagnostics.log");
    std::string line;
    while (std::getline(log, line))
        events.push_back(json::parse(line));
    return events;
}

std::vector<std::string> startup_messages(fs::path const& data_dir)
{
    std::vector<std::string> messages;
    for (auto const& event : log_events(data_dir))
        if (event.at("target") == "tarvex" || event.at("target") == "tarvex::storage")
            messages.push_back(event.at("fields").at("message").get<std::string>());
    return messages;
}

TEST(StartupTest, CleanStartLogsItsStepsInOrder)
{
    TempDir dir;
    auto run = invoke(dir.path(), {command("get_settings")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto messages = startup_messages(dir.path());
    // The IM resume runs beside the later phases, so its line has no place of its own; without
    // the managed Node beside this program it fails.
    std::erase(messages, "已连接社媒账号的本机接收服务恢复失败");
    std::vector<std::string> expected{
        "诊断日志已启用",
        "Tarvex desktop 启动",
        "数据目录就绪",
        // The diagnostics log redacts paths under the system's top-level folders.
        "存储引擎初始化完成: [REDACTED_PATH]",
        "LLM Provider 网关已解析配置",
        "工具能力快照已恢复",
        "Agent runtime service 已注入 AppState",
        "本地 IM Runtime 控制面已注入 AppState",
        "记忆核心已就绪并注入应用状态",
        "MCP Manager 已注入 AppState",
        "内置工具已注册（list_nodes + create_rule + internet_search）",
        "标准 MCP 安装工具已注册（install_catalog + install_config）",
        "Goal 工具已注册（goal_update_progress + goal_complete + goal_block）",
        "程序性记忆工具已注册（skills_list + skill_view + skill_manage）",
        "本地项目理解工具已注册",
        "工具插件能力已注册（doc-ai + artifact store）",
        "AI 节点助手 (ProviderGateway + DefaultRedactor) 已注入 AppState",
        "StorageEngine + ConfigService 已注入 AppState",
        // At exit, after the commands: the IM side first.
        "本地 IM Runtime 与通道进程已停止",
        "Agent runtime sidecar 和私有控制通道已停止",
    };
    // Vectors compare by length and position, so a start-up step that is added, dropped, renamed
    // or moved fails here until the list above is changed with it.
    EXPECT_EQ(messages, expected);
    ASSERT_EQ(run.answers.size(), 1u);
    EXPECT_TRUE(run.answers[0].contains("ok"));
}

// A directory "<name>" (0700, an hour old) holding "<name>.sock": a socket that still listens
// when `listening`, else one whose server is gone. Gives the descriptor to keep open.
int plant_socket_directory(fs::path const& parent, std::string const& name, bool listening)
{
    auto directory = parent / name;
    fs::create_directories(directory);
    ::chmod(directory.c_str(), 0700);
    // The name occurs twice in the path, as directory and as file, so each character added to it
    // costs two of the bytes a socket address can hold.
    auto path = (directory / (name + ".sock")).string();
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the path stays terminated. A longer path
    // would be cut without an error and bind would then create the socket under another name.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
    if (listening) {
        // Listening is enough to look alive: the kernel completes connections into the backlog, so
        // the test never has to call accept.
        EXPECT_EQ(::listen(descriptor, 4), 0);
    } else {
        ::close(descriptor);
        // Closing a bound socket doesn't unlink its file. The entry stays on disk and connections
        // to it are refused, which is what a killed server leaves behind. -1 tells the caller
        // there is nothing to close.
        descriptor = -1;
    }
    // The times are set last because creating the socket file inside the directory renews its
    // modification time. Access and modification time both go back 3600 seconds.
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, directory.c_str(), times, 0);
    return descriptor;
}

TEST(StartupTest, SocketDirectoriesOfAKilledRunAreRemovedAtStartAndLiveOnesKept)
{
    // The socket directories can't go in here, since this path's length isn't under the test's
    // control; they get a folder of their own directly under /tmp.
    TempDir dir;
    // Short: the socket paths must fit a socket address.
    auto runtime = fs::path("/tmp") / ("tvx-e2e-" + std::to_string(::getpid()));
    fs::create_directories(runtime / "tarvex");
    ::chmod(runtime.c_str(), 0700);
    ::chmod((runtime / "tarvex").c_str(), 0700);
    // The two names differ only in their last 20 characters. With a seven-digit process id the
    // whole socket path has 27 + 1 + 33 + 1 + 38 = 100 bytes, within the 108 that Linux allows.
    auto stale = "tarvex-agent-" + std::string(20, 'a');
    auto live = "tarvex-agent-" + std::string(20, 'b');
    plant_socket_directory(runtime / "tarvex", stale, false);
    // This process holds the listener open for the whole run and closes it only after the checks;
    // closed earlier, the live directory would look just like the stale one.
    int listener = plant_socket_directory(runtime / "tarvex", live, true);

    auto run = invoke(dir.path(), {command("get_settings")}, {{"XDG_RUNTIME_DIR", runtime.string()}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_FALSE(fs::exists(runtime / "tarvex" / stale)) << "nobody listened on it";
    EXPECT_TRUE(fs::exists(runtime / "tarvex" / live / (live + ".sock"))) << "its server is alive";
    ::close(listener);
    // This folder lies outside TempDir, so nothing else removes it. The checks before it are
    // EXPECTs, not ASSERTs, so that a failed one still gets here.
    fs::remove_all(runtime);
}

// Writes killed in an earlier run left their hidden siblings in folders whose names are never
// written again (a skill candidate's): the start takes them all in the program's own folders,
// and only them, even thousands with one command before the exit. Files of the same form that
// users and agents laid (a copied-in skill, a workspace), what only looks like one, what is no
// regular file, what another process's write holds and what lies behind a link stay.
TEST(StartupTest, SiblingsOfKilledWritesInTheProgramsFoldersGoAtStartAndNothingElse)
{
    TempDir dir;
    TempDir elsewhere;
    // Builds the hidden name of a half-finished write: sibling('0', "c-1.json") gives
    // ".c-1.json.0b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a.tmp". The first character has to be a hex
    // digit, or the middle part is no longer a UUID.
    auto const sibling = [](char first, std::string const& of) {
        return "." + of + "." + std::string(1, first) + "b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a.tmp";
    };
    // Returns the path it wrote, so that the lists below can create their files while they are
    // being initialised.
    auto const lay = [](fs::path const& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "half";
        return file;
    };
    auto const profile = dir.path() / "memory-profiles" / "a1" / "p1";
    auto const candidates = profile / "skill-review" / "candidates";
    std::vector<fs::path> leftovers = {
        lay(candidates / sibling('0', "c-1.json")),
        lay(candidates / sibling('1', "c-2.json")),
        lay(profile / "skill-review" / "audit" / sibling('2', "c-1-approved.json")),
        lay(dir.path() / "plugin-market" / "icons" / sibling('3', "0a1b.png")),
        lay(dir.path() / "workflow-damaged-drafts" / sibling('4', "w-1.txt")),
    };
    // The sweep runs beside the first command, so an exit right after it meets the sweep under way.
    for (int i = 0; i < 5'000; ++i)
        leftovers.push_back(lay(profile / "skill-review" / "audit" / sibling('a', "many-" + std::to_string(i) + ".json")));
    // The name and folder match the leftovers above, so only the file type can save this one.
    auto const fifo = candidates / sibling('b', "c-6.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The first three have the exact leftover form but lie in folders that belong to users or
    // agents. The fourth lies in a swept folder, with 36 characters where the UUID would be, so a
    // check of length alone would take it. The fifth can be reached only through the link made
    // below.
    fs::path const kept[] = {
        lay(dir.path() / "skills" / "copied-in" / sibling('5', "SKILL.md")),
        lay(profile / "skills" / "made-by-an-agent" / sibling('6', "SKILL.md")),
        lay(dir.path() / "workspaces" / "0b7c6d3e-51f4-4c8a-9a57-3c2f1e0d9b8a" / sibling('7', "notes.md")),
        lay(candidates / ".c-3.json.not-a-uuid-at-all-but-as-long-as-one.tmp"),
        lay(elsewhere.path() / "skill-review" / "candidates" / sibling('8', "c-4.json")),
    };
    // The link sits beside the real profile and its target has the same skill-review/candidates
    // layout, so a sweep that followed links would find the file there.
    fs::create_directory_symlink(elsewhere.path(), dir.path() / "memory-profiles" / "a1" / "linked");
    auto const held_path = lay(candidates / sibling('9', "c-5.json"));
    // The lock belongs to this open descriptor and must last until the run has ended. O_CLOEXEC
    // keeps the started program from inheriting it.
    int const held = ::open(held_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    auto run = invoke(dir.path(), {command("get_settings")});
    ::close(held);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Survivors are counted so that a failed sweep gives one message instead of up to 5,005.
    std::size_t left = 0;
    for (auto const& leftover : leftovers)
        left += fs::exists(leftover) ? 1 : 0;
    EXPECT_EQ(left, 0u) << "of " << leftovers.size();
    for (auto const& file : kept)
        EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(held_path));
    // symlink_status examines the entry itself and doesn't open it; opening a FIFO for reading
    // would block with no writer.
    EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
}

TEST(StartupTest, DataDirectoryThatCannotBeCreatedShowsTheStorageDialogAndEndsWithOne)
{
    TempDir dir;
    // A regular file stands where a parent directory is needed, so creating the data directory
    // fails whatever the user's permissions, even for root.
    std::ofstream(dir.path() / "file") << "x";
    auto data = dir.path() / "file" / "data";
    ProcessOptions options;
    options.args = {"--data-dir", data.string()};
    // The data directory can't hold the log in this case, so the log is sent to a folder that can
    // be created.
    options.env["TARVEX_DIAGNOSTIC_LOG_DIR"] = (dir.path() / "logs").string();
    // A command is waiting on the input, which gives the check for empty output its meaning: the
    // program had something to answer and didn't.
    options.input = json({{"cmd", "get_app_info"}}).dump() + "\n";
    auto result = run_process(tarvex_invoke_binary(), options);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.out.empty()) << "no command runs after a fatal start: " << result.out;

    auto box = result.err.find("Tarvex 启动失败\nTarvex 无法初始化本地存储，应用将退出。请重启应用；若仍失败，请报告问题。\n\n"
                               "错误代码：TVX-STORAGE-4101\n参考号：");
    ASSERT_NE(box, std::string::npos) << result.err;
    // The label is multi-byte UTF-8 and size() counts its bytes, so the substring starts right at
    // the 12 ASCII characters of the reference.
    auto reference = result.err.substr(result.err.find("参考号：", box) + std::string("参考号：").size(), 12);

    std::ifstream log(dir.path() / "logs" / "tarvex-diagnostics.log");
    std::string line;
    bool matched = false;
    while (std::getline(log, line)) {
        auto event = json::parse(line);
        if (event.at("target") != "tarvex::contracts::desktop_fault")
            continue;
        auto fields = event.at("fields");
        EXPECT_EQ(fields.at("operation"), "desktop.startup.data_directory.create");
        EXPECT_EQ(fields.at("source_kind"), "ioCreateDirectory");
        EXPECT_EQ(fields.at("phase"), "startup");
        std::string incident = fields.at("incident_id");
        std::string digits;
        // Drops the dashes, keeps the first 12 digits and raises them to upper case: an id
        // starting "1a2b3c4d-5e6f-" becomes "1A2B3C4D5E6F".
        for (char c : incident)
            if (c != '-' && digits.size() < 12)
                digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        matched = digits == reference;
    }
    EXPECT_TRUE(matched) << "the box shows the first 12 digits of the logged incident id";
}

TEST(StartupTest, ClaimedEmptySessionsOfThePreviousProcessAreReleased)
{
    TempDir dir;
    // A first start without commands creates the database and its tables, which the inserts below
    // need.
    ASSERT_EQ(invoke(dir.path(), {}).exit_code, 0);
    auto database = dir.path() / "tarvex.db";
    std::string empty_id = "11111111-2222-4333-8444-555555555555";
    std::string used_id = "66666666-7777-4888-9999-aaaaaaaaaaaa";
    std::string owned_id = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";
    auto workspace = dir.path() / "workspaces" / empty_id;
    fs::create_directories(workspace);
    std::ofstream(workspace / "note.txt") << "prepared";
    // Three claimed sessions: one with only a prepared project, one with a message, and one with
    // an owner but no message. Only the message protects a session; neither a project nor an owner
    // does.
    execute_sql(database,
                "INSERT INTO chat_projects (id, name, root_path) VALUES ('p1', 'prepared', '" + workspace.string() + "');"
                "INSERT INTO chat_sessions (id, status, project_id) VALUES ('" + empty_id + "', 'claimed', 'p1');"
                "INSERT INTO chat_sessions (id, status) VALUES ('" + used_id + "', 'claimed');"
                "INSERT INTO chat_messages (id, session_id, role, content) VALUES ('m1', '" + used_id + "', 'user', 'hi');"
                "INSERT INTO chat_sessions (id, status, owner_user_id) VALUES ('" + owned_id + "', 'claimed', 'u1');");

    auto run = invoke(dir.path(), {});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(count_rows(database, "SELECT COUNT(*) FROM chat_sessions WHERE id = '" + empty_id + "'"), 0);
    EXPECT_EQ(count_rows(database, "SELECT COUNT(*) FROM chat_sessions WHERE id = '" + owned_id + "'"), 0);
    EXPECT_EQ(count_rows(database, "SELECT COUNT(*) FROM chat_sessions WHERE id = '" + used_id + "'"), 1);
    EXPECT_EQ(count_rows(database, "SELECT COUNT(*) FROM chat_projects WHERE id = 'p1'"), 0);
    // The workspace goes together with its project row, although it still holds note.txt.
    EXPECT_FALSE(fs::exists(workspace));

    int released_events = 0;
    for (auto const& event : log_events(dir.path())) {
        if (event.at("fields").at("message") != "已清理上一次进程未完成认领的空会话")
            continue;
        ++released_events;
        EXPECT_EQ(event.at("level"), "INFO");
        // The two are the session with the project and the owned one; the session with a message
        // isn't counted.
        EXPECT_EQ(event.at("fields").at("released"), 2);
        EXPECT_EQ(event.at("fields").at("operation"), "desktop.startup.claimed_session_cleanup");
    }
    EXPECT_EQ(released_events, 1);
}

TEST(StartupTest, UnreadableSettingsRowStopsStartWithTheStorageDialog)
{
    TempDir dir;
    // The first start has to succeed so that the settings row exists; the UPDATE below would
    // otherwise change nothing.
    ASSERT_EQ(invoke(dir.path(), {command("get_settings")}).exit_code, 0);
    // The JSON stops after the key, so the row is present but can't be parsed, unlike a missing
    // row.
    execute_sql(dir.path() / "tarvex.db", "UPDATE node_config SET config = '{\"locale\": ' WHERE node_id = '__app__'");
    auto run = invoke(dir.path(), {command("get_settings")});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.answers.empty());
    EXPECT_NE(run.err.find("错误代码：TVX-STORAGE-4101"), std::string::npos) << run.err;
    bool fault_logged = false;
    for (auto const& event : log_events(dir.path())) {
        if (event.at("target") != "tarvex::contracts::desktop_fault")
            continue;
        EXPECT_EQ(event.at("fields").at("operation"), "desktop.startup.config_load");
        EXPECT_EQ(event.at("fields").at("source_kind"), "config");
        fault_logged = true;
    }
    EXPECT_TRUE(fault_logged);
    // Compares the exact damaged text, so a row that was repaired, reset or deleted would give 0.
    EXPECT_EQ(count_rows(dir.path() / "tarvex.db", "SELECT COUNT(*) FROM node_config WHERE config = '{\"locale\": '"), 1)
        << "the damaged row is kept, never replaced by defaults";
}

// Not every event has an "event" field, so its presence is tested before it is read. Matching by
// prefix catches the whole family of window events, which makes an empty result a stronger check.
json watchdog_events(fs::path const& data_dir)
{
    json found = json::array();
    for (auto const& event : log_events(data_dir))
        if (event.at("fields").contains("event") &&
            event.at("fields").at("event").get<std::string>().starts_with("desktop_startup_window"))
            found.push_back(event);
    return found;
}

TEST(StartupTest, WatchdogShowsAWindowThatNobodyShowed)
{
    TempDir dir;
    // The sleep outlasts the 15,000 ms timeout by one second and yields no answer of its own, so
    // the single answer is the visibility query's. No command shows the window, so true can only
    // come from the watchdog.
    auto run = invoke(dir.path(), {json{{"sleep_ms", 16000}}, command("plugin:window|is_visible")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), 1u);
    EXPECT_EQ(run.answers[0], json({{"ok", true}}));
    auto events = watchdog_events(dir.path());
    ASSERT_EQ(events.size(), 1u);
    auto const& event = events[0];
    EXPECT_EQ(event.at("level"), "ERROR");
    EXPECT_EQ(event.at("fields").at("message"), "桌面启动超时后主窗口仍不可见，执行显示兜底");
    EXPECT_EQ(event.at("fields").at("error_code"), "TVX-CORE-9001");
    EXPECT_EQ(event.at("fields").at("source_kind"), "windowHidden");
    EXPECT_EQ(event.at("fields").at("operation"), "desktop.startup.window_timeout");
    EXPECT_EQ(event.at("fields").at("elapsed_ms"), 15000);
}

TEST(StartupTest, WatchdogStaysQuietWhenTheFrontEndShowedTheWindow)
{
    TempDir dir;
    // The window is shown first, and the sleep then carries the run past the timeout. Without it
    // the program would exit before the watchdog was due and the empty list would prove nothing.
    auto run = invoke(dir.path(), {command("show_main_window"), json{{"sleep_ms", 16000}}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(watchdog_events(dir.path()).empty());
}

} // namespace
} // namespace tarvex::testing

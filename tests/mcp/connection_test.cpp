// The connection object against the scripted fixture server over real pipes: connect, list,
// call, close and release; the server's requests; hostile servers and time-outs; start-up
// failures read from standard error; the registry's tool handler on a live connection.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_write.hpp"
#include "mcp/client/mcp_client_connection.hpp"
#include "mcp/discovery/mcp_tool_discovery.hpp"
#include "mcp/launch/mcp_child_launch.hpp"
#include "mcp_fixture.hpp"
#include "support/capture_log.hpp"
#include "support/time_net.hpp"

namespace tarvex::mcp::client {
namespace {

using namespace mcp::testing;
using json = nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::vector<int> read_pid_list(std::string const& file)
{
    std::ifstream in(file);
    std::vector<int> pids;
    for (int pid; in >> pid;)
        pids.push_back(pid);
    return pids;
}

std::vector<int> read_pids(std::filesystem::path const& log) { return read_pid_list(log.string() + ".pids"); }

// Resident memory of this process in bytes.
std::size_t resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// How many bytes a process has written, as the kernel counts them.
std::size_t bytes_written(int pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string name; io >> name;) {
        std::size_t value = 0;
        io >> value;
        if (name == "wchar:")
            return value;
    }
    return 0;
}

class ConnectionTest : public ::testing::Test {
protected:
    Result<McpServerInfo> connect(McpClientConnection& connection, McpServerConfig const& config)
    {
        return run(runtime, connection.connect_mcp_server(config));
    }
    Result<McpToolCallResult> call(McpClientConnection& connection, std::string name, json arguments = json::object())
    {
        return run(runtime, connection.call_mcp_tool(std::move(name), std::move(arguments)));
    }
    // The text of the first content item of a call expected to succeed.
    std::string call_text(McpClientConnection& connection, std::string name, json arguments = json::object())
    {
        auto called = call(connection, std::move(name), std::move(arguments));
        if (!called)
            return "error: " + called.error().message();
        if (called->content.empty())
            return "empty";
        return std::get<McpTextContent>(called->content.front()).text;
    }
    std::filesystem::path log_file(std::string const& name) { return folder.path() / (name + ".log"); }

    Runtime runtime{3, 1};
    TempDirectory folder;
};

TEST_F(ConnectionTest, NewObjectIsNotConnected)
{
    McpClientConnection connection(runtime);
    EXPECT_FALSE(connection.is_connected());
    EXPECT_EQ(connection.server_name(), "");
    auto listed = run(runtime, connection.list_mcp_tools());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "MCP 客户端未连接");
    // The connection is checked before the arguments.
    auto called = call(connection, "echo", json::array());
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error().kind(), AppErrorKind::Internal);
    EXPECT_EQ(called.error().message(), "MCP 客户端未连接");
    EXPECT_TRUE(run(runtime, connection.close_mcp_connection()));
}

TEST_F(ConnectionTest, ConnectListCallClose)
{
    McpClientConnection connection(runtime);
    auto log = log_file("normal");
    auto info = connect(connection, scripted_server("normal", {log.string()}));
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->name, "scripted");
    EXPECT_EQ(info->version, "9.1");
    EXPECT_EQ(info->capabilities, json::parse(R"({"tools": {}})"));
    EXPECT_TRUE(connection.is_connected());
    EXPECT_EQ(connection.server_name(), "scripted");

    auto tools = run(runtime, connection.list_mcp_tools());
    ASSERT_TRUE(tools);
    ASSERT_EQ(tools->size(), 2u);
    EXPECT_EQ((*tools)[0].name, "plain");
    EXPECT_EQ((*tools)[0].input_schema, json::object());
    EXPECT_EQ((*tools)[1].description, "says what");
    EXPECT_EQ((*tools)[1].read_only_hint, true);
    EXPECT_FALSE((*tools)[1].destructive_hint);

    auto pids = read_pids(log);
    auto started = Clock::now();
    EXPECT_TRUE(run(runtime, connection.close_mcp_connection()));
    // The server ends at the end of its input: no staged kill was needed.
    EXPECT_LT(Clock::now() - started, tarvex::test::time_net(std::chrono::seconds(2)));
    EXPECT_FALSE(connection.is_connected());
    EXPECT_TRUE(all_gone(pids));
    EXPECT_EQ(run(runtime, connection.list_mcp_tools()).error().message(), "MCP 客户端未连接");
    EXPECT_TRUE(run(runtime, connection.close_mcp_connection()));

    // What the server received: the handshake as offered, then the listing.
    auto received = recorded(log);
    ASSERT_GE(received.size(), 3u);
    EXPECT_EQ(received[0]["method"], "initialize");
    EXPECT_EQ(received[0]["params"]["protocolVersion"], "2025-11-25");
    EXPECT_EQ(received[0]["params"]["capabilities"], json::object());
    EXPECT_EQ(received[0]["params"]["clientInfo"]["name"], "tarvex");
    EXPECT_EQ(received[1], json::parse(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})"));
    EXPECT_EQ(received[2]["method"], "tools/list");
}

TEST_F(ConnectionTest, HandshakeAnswers)
{
    McpClientConnection connection(runtime);
    auto bare = connect(connection, scripted_server("no-server-info"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->name, "scripted");
    EXPECT_EQ(bare->version, "unknown");
    EXPECT_EQ(bare->capabilities, json::parse(R"({"tools": {}})"));

    // A failed connect keeps the previous service and takes the new name.
    auto config = scripted_server("bad-version");
    config.name = "other";
    auto refused = connect(connection, config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppErrorKind::Internal);
    EXPECT_TRUE(refused.error().message().starts_with("MCP 初始化失败: unsupported protocol version"))
        << refused.error().message();
    EXPECT_EQ(connection.server_name(), "other");
    EXPECT_TRUE(connection.is_connected());
    EXPECT_EQ(call_text(connection, "echo", {{"k", 1}}), R"({"k": 1})");
}

// A number out of range in one tool's schema costs that tool, named in the log, not the list.
TEST_F(ConnectionTest, ListingRefusesOnlyTheToolHoldingANumberOutOfRange)
{
    tarvex::testing::CaptureLog captured;
    McpClientConnection connection(runtime);
    ASSERT_TRUE(connect(connection, scripted_server("huge-number")));
    auto tools = run(runtime, connection.list_mcp_tools());
    ASSERT_TRUE(tools) << tools.error().message();
    std::vector<std::string> names;
    for (auto const& tool : *tools)
        names.push_back(tool.name);
    EXPECT_EQ(names, (std::vector<std::string>{"before", "after"}));
    std::vector<std::string> refused;
    for (auto const& event : captured.events())
        if (event.fields.contains("tool"))
            refused.push_back(event.fields.at("tool") + ": " + event.fields.at("reason"));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].starts_with("huge: number out of range at byte ")) << refused[0];
    EXPECT_NE(refused[0].find(" (401 characters)"), std::string::npos) << refused[0];
}

TEST_F(ConnectionTest, ListingFollowsEveryPage)
{
    McpClientConnection connection(runtime);
    ASSERT_TRUE(connect(connection, scripted_server("pages")));
    auto tools = run(runtime, connection.list_mcp_tools());
    ASSERT_TRUE(tools);
    std::vector<std::string> names;
    for (auto const& tool : *tools)
        names.push_back(tool.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a1", "a2", "b1", "c1", "c2"}));
}

TEST_F(ConnectionTest, CallsAndTheirAnswers)
{
    McpClientConnection connection(runtime);
    ASSERT_TRUE(connect(connection, scripted_server("normal")));
    struct Case {
        std::string tool;
        json arguments;
        std::string expected; // the first text, "empty", or "error: " and the message
    };
    Case const cases[] = {
        {"echo", nullptr, "{}"},
        {"echo", {{"a", 1}}, R"({"a": 1})"},
        {"echo", json::array(), "error: MCP 工具参数必须是对象: []"},
        {"echo", "x", "error: MCP 工具参数必须是对象: \"x\""},
        // A text that is not UTF-8 is shown as the JSON writer replaces it.
        {"echo", "x\xff", "error: MCP 工具参数必须是对象: \"x\xEF\xBF\xBD\""},
        {"structured-only", json::object(), "empty"},
        {"error-answer", json::object(), "error: 调用 MCP 工具失败: MCP 服务器 scripted: Mcp error: -32000: boom"},
        {"wrong-type", json::object(), "error: 调用 MCP 工具返回了意外响应"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(call_text(connection, c.tool, c.arguments), c.expected) << c.tool << " " << write_json_text(c.arguments);

    auto invalid = call(connection, "echo", 3);
    EXPECT_EQ(invalid.error().kind(), AppErrorKind::InvalidInput);
    auto flagged = call(connection, "is-error");
    ASSERT_TRUE(flagged);
    EXPECT_TRUE(flagged->is_error);
    EXPECT_FALSE(call(connection, "echo")->is_error);

    auto blocks = call(connection, "blocks");
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->content.size(), 3u);
    EXPECT_EQ(std::get<McpResourceContent>(blocks->content[0]).uri, "file:///b");
    EXPECT_FALSE(std::get<McpResourceContent>(blocks->content[0]).text);
    EXPECT_EQ(std::get<McpResourceContent>(blocks->content[1]).text, "hello");
    EXPECT_EQ(json::parse(std::get<McpTextContent>(blocks->content[2]).text)["type"], "audio");
}

TEST_F(ConnectionTest, ServerRequestsAreAnsweredAndNoiseSkipped)
{
    McpClientConnection connection(runtime);
    ASSERT_TRUE(connect(connection, scripted_server("normal")));
    auto replies = json::parse(call_text(connection, "ping-first"));
    EXPECT_EQ(replies[0], json::parse(R"({"jsonrpc": "2.0", "id": "s-ping", "result": {}})"));
    EXPECT_EQ(replies[1]["id"], "s-other");
    EXPECT_EQ(replies[1]["error"]["code"], -32601);
    EXPECT_EQ(call_text(connection, "noisy-lines"), "after noise");
    EXPECT_EQ(call_text(connection, "echo", {{"still", true}}), R"({"still": true})");
}

TEST_F(ConnectionTest, ConcurrentCallsGetTheirOwnAnswers)
{
    McpClientConnection connection(runtime);
    ASSERT_TRUE(connect(connection, scripted_server("normal")));
    std::vector<std::future<Result<McpToolCallResult>>> calls;
    for (int i = 0; i < 32; ++i)
        calls.push_back(asio::co_spawn(runtime.io(), connection.call_mcp_tool("echo", {{"i", i}}), asio::use_future));
    for (int i = 0; i < 32; ++i) {
        auto called = calls[i].get();
        ASSERT_TRUE(called);
        EXPECT_EQ(std::get<McpTextContent>(called->content[0]).text, R"({"i": )" + std::to_string(i) + "}");
    }
}

// Only the silent call meets the shortened limit: every call of this connection would, so the
// calls that must answer are in the test of an abandoned call below, with the program's limits.
TEST_F(ConnectionTest, CallTimeOutTellsTheServer)
{
    McpTimingPolicy timing;
    timing.call_limit = milliseconds(800);
    McpClientConnection connection(runtime, timing);
    auto log = log_file("silent-call");
    ASSERT_TRUE(connect(connection, scripted_server("normal", {log.string()})));
    auto timed_out = call(connection, "silent");
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), AppErrorKind::Internal);
    EXPECT_EQ(timed_out.error().message(), "调用 MCP 工具失败: MCP 服务器 scripted: request timed out after 800 ms");

    auto told = [&log] {
        auto all = recorded(log);
        return std::ranges::any_of(all, [](json const& m) { return m.value("method", "") == "notifications/cancelled"; });
    };
    EXPECT_TRUE(eventually(told));
    auto received = recorded(log);
    auto request = std::ranges::find_if(received, [](json const& m) {
        return m.value("method", "") == "tools/call" && m["params"]["name"] == "silent";
    });
    auto cancelled = std::ranges::find_if(received, [](json const& m) { return m.value("method", "") == "notifications/cancelled"; });
    ASSERT_NE(request, received.end());
    ASSERT_NE(cancelled, received.end());
    EXPECT_EQ((*cancelled)["params"], (json{{"requestId", (*request)["id"]}, {"reason", "request timeout"}}));
}

// A call whose caller gives up first is cancelled at the server; other calls are answered while
// it waits and after it.
TEST_F(ConnectionTest, ACallItsCallerAbandonsIsCancelledAtTheServerAndSparesOtherCalls)
{
    McpClientConnection connection(runtime);
    auto log = log_file("abandoned-call");
    ASSERT_TRUE(connect(connection, scripted_server("normal", {log.string()})));
    auto named = [&log](std::string const& method) {
        std::vector<json> found;
        for (auto& message : recorded(log))
            if (message.value("method", "") == method)
                found.push_back(std::move(message));
        return found;
    };
    AbandonedCall silent(runtime, connection, "silent");
    ASSERT_TRUE(eventually([&] { return !named("tools/call").empty(); }));
    EXPECT_EQ(call_text(connection, "echo", {{"meanwhile", 1}}), R"({"meanwhile": 1})");
    silent.abandon();
    EXPECT_TRUE(eventually([&] { return !named("notifications/cancelled").empty(); }));
    auto cancelled = named("notifications/cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0]["params"], (json{{"requestId", named("tools/call")[0]["id"]}, {"reason", "request cancelled"}}));
    EXPECT_EQ(call_text(connection, "echo"), "{}");
}

TEST_F(ConnectionTest, HandshakeTimeOutEndsTheTree)
{
    // A package runner gets the longer limit: links named npx and uvx to the interpreter, and
    // entries as the user writes them ("npx", "node") moved onto a managed Node whose npx script
    // is a server that never answers initialize. The limit follows the command as written.
    auto npx = folder.path() / "npx";
    auto uvx = folder.path() / "uvx";
    std::filesystem::create_symlink(python(), npx);
    std::filesystem::create_symlink(python(), uvx);
    auto silent_js = folder.path() / "silent.js";
    std::ofstream(silent_js) << "require('fs').appendFileSync(process.argv[2] + '.pids', process.pid + '\\n');\n"
                                "setInterval(() => {}, 1000);\n";
    ManagedNpxLaunch const managed{peer_node_dir() / "node", silent_js, silent_js, {}};
    enum class Launch { AsGiven, Prepared };
    struct Case {
        std::string command;
        Launch launch;
        std::string message;
        milliseconds at_least;
    };
    Case const cases[] = {
        {python(), Launch::AsGiven, "MCP 初始化超时 (1s)", milliseconds(1500)},
        {npx.string(), Launch::AsGiven, "MCP 初始化超时 (2s)", milliseconds(2500)},
        {"npx", Launch::Prepared, "MCP 初始化超时 (2s)", milliseconds(2500)},
        {uvx.string(), Launch::Prepared, "MCP 初始化超时 (2s)", milliseconds(2500)},
        {"node", Launch::Prepared, "MCP 初始化超时 (1s)", milliseconds(1500)},
    };
    McpTimingPolicy timing; // the server never answers initialize
    timing.stdio_handshake = milliseconds(1500);
    timing.package_runner_handshake = milliseconds(2500);
    for (auto const& c : cases) {
        McpClientConnection connection(runtime, timing);
        auto log = log_file("silent-init");
        auto config = scripted_server("silent-init", {log.string()});
        auto& stdio = std::get<McpStdioTransport>(config.transport);
        stdio.command = c.command;
        if (c.command == "npx")
            stdio.args = {log.string()};
        else if (c.command == "node")
            stdio.args = {silent_js.string(), log.string()};
        if (c.launch == Launch::Prepared) {
            ASSERT_TRUE(prepare_mcp_child_launch(config, &managed)) << c.command;
        }
        auto started = Clock::now();
        auto connected = connect(connection, config);
        ASSERT_FALSE(connected);
        EXPECT_GE(Clock::now() - started, c.at_least) << c.command;
        EXPECT_EQ(connected.error().kind(), AppErrorKind::Timeout);
        EXPECT_EQ(connected.error().message(), c.message) << c.command;
        EXPECT_FALSE(connection.is_connected());
        EXPECT_TRUE(all_gone(read_pids(log), milliseconds(200)));
        EXPECT_FALSE(read_pids(log).empty()) << c.command;
        std::filesystem::remove(log.string() + ".pids");
    }
}

TEST_F(ConnectionTest, ListingTimeOutEndsTheTreeButStaysConnected)
{
    McpTimingPolicy timing; // the server never answers tools/list
    timing.list_budget = milliseconds(1500);
    McpClientConnection connection(runtime, timing);
    auto log = log_file("silent-list");
    ASSERT_TRUE(connect(connection, scripted_server("silent-list", {log.string()})));
    auto listed = run(runtime, connection.list_mcp_tools());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), AppErrorKind::Timeout);
    EXPECT_EQ(listed.error().message(), "读取 MCP 工具列表超时 (1s)");
    EXPECT_TRUE(connection.is_connected());
    EXPECT_TRUE(all_gone(read_pids(log), milliseconds(200)));
    // The ended server is started again at the next call.
    EXPECT_EQ(call_text(connection, "echo"), "{}");
    EXPECT_TRUE(run(runtime, connection.close_mcp_connection()));
}

TEST_F(ConnectionTest, HostileServersEndOnlyTheirOwnConnection)
{
    McpClientConnection bystander(runtime);
    ASSERT_TRUE(connect(bystander, scripted_server("normal")));
    auto before = resident_bytes();
    struct Case {
        std::string mode;
        std::string tool;
    };
    Case const cases[] = {{"normal", "exit"}, {"normal", "oversized"}, {"normal", "no-newline"}, {"endless-stderr", "exit"}};
    for (auto const& c : cases) {
        McpClientConnection connection(runtime);
        auto log = log_file(c.mode + c.tool);
        ASSERT_TRUE(connect(connection, scripted_server(c.mode, {log.string()})));
        if (c.mode == "endless-stderr") {
            // The call goes out while the server pours its standard error.
            auto const server = read_pids(log).front();
            EXPECT_TRUE(eventually([&] { return bytes_written(server) > (4u << 20); }));
            EXPECT_EQ(call_text(connection, "echo"), "{}");
        }
        auto failed = call_text(connection, c.tool);
        EXPECT_TRUE(failed.starts_with("error: 调用 MCP 工具失败: ")) << c.tool << ": " << failed;
        EXPECT_TRUE(all_gone(read_pids(log))) << c.tool;
        EXPECT_EQ(call_text(bystander, "echo", {{"alive", c.tool}}), R"({"alive": ")" + c.tool + "\"}");
    }
    // An endless line costs at most one frame, not what the server wrote.
    EXPECT_LT(resident_bytes(), before + (48u << 20));
}

// An answer too large for one message, or one no reader takes, is refused in words, and it is an
// answer all the same: the restarts after it are not restarts in a row without one, so the server
// stays usable, and a server whose way was lost before it shows no failure any more.
TEST_F(ConnectionTest, ARefusedAnswerIsAnAnswerAndTheNextCallIsAnswered)
{
    struct Case {
        std::string tool;
        std::string words;
    };
    Case const cases[] = {
        {"oversized", "MCP 服务器发来的消息超过 1 MiB"},
        {"invalid-utf8", "MCP 服务器发来的消息无法读取: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
        {"too-deep", "MCP 服务器发来的消息无法读取: arrays and objects nested deeper than 128 levels"},
        // Its digits cut short, not the parser's lead and all four hundred of them.
        {"huge-number", "MCP 服务器发来的消息无法读取: number out of range at byte "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tool);
        McpClientConnection connection(runtime);
        std::mutex told_mutex;
        std::size_t told = 0; // how often the health watcher heard of a change
        connection.watch_health([&](std::string const&) {
            std::lock_guard lock(told_mutex);
            ++told;
        });
        auto heard = [&] {
            std::lock_guard lock(told_mutex);
            return told;
        };
        // The first process stops reading after its handshake and the second during it: the first
        // call loses the way to the server. The third process answers.
        auto log = log_file("refused-" + c.tool);
        ASSERT_TRUE(connect(connection, scripted_server("deaf", {log.string(), "di"})));
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(log.string() + ".deaf"); }));
        EXPECT_TRUE(call_text(connection, "echo").starts_with("error: "));
        ASSERT_TRUE(connection.lost_reason());
        ASSERT_EQ(heard(), 1u);
        for (int i = 0; i <= mcp_max_restarts_in_a_row + 1; ++i) {
            auto refused = call_text(connection, c.tool);
            EXPECT_TRUE(refused.starts_with("error: 调用 MCP 工具失败: MCP 服务器 scripted: " + c.words)) << i << ": " << refused;
            EXPECT_EQ(refused.find("json.exception"), std::string::npos) << refused;
            EXPECT_LT(refused.size(), 400u) << refused;
            EXPECT_FALSE(connection.lost_reason()) << i;
        }
        EXPECT_EQ(heard(), 2u); // lost, then found again at the first refused answer
        EXPECT_EQ(call_text(connection, "echo", {{"size", "small"}}), R"({"size": "small"})");
        EXPECT_TRUE(run(runtime, connection.close_mcp_connection()));
    }
}

TEST_F(ConnectionTest, StartupFailuresAreReadFromStandardError)
{
    struct Case {
        std::vector<std::string> lines;
        std::map<std::string, std::string> env;
        std::string message;
    };
    Case const cases[] = {
        {{"Traceback (most recent call last):", "ModuleNotFoundError: No module named 'yaml'"},
         {},
         "MCP process_startup dependency_missing module=yaml"},
        {{"Error: Cannot find module 'left-pad'", "    at Module._resolveFilename"}, {}, "MCP process_startup dependency_missing module=left-pad"},
        {{"bash: uvx: command not found"}, {}, "MCP process_startup dependency_missing"},
        {{"\x1b[31mModuleNotFoundError: No module named 'yaml'\x1b[0m"}, {}, "MCP process_startup dependency_missing module=yaml"},
        // The configured value is hidden before anything reads the line.
        {{"ModuleNotFoundError: No module named 'yaml'"}, {{"SECRET", "yaml"}}, "MCP 初始化失败: connection closed"},
        {{"something else went wrong"}, {}, "MCP 初始化失败: connection closed"},
    };
    for (auto const& c : cases) {
        McpClientConnection connection(runtime);
        auto log = log_file("startup");
        std::vector<std::string> extra{log.string()};
        extra.insert(extra.end(), c.lines.begin(), c.lines.end());
        auto config = scripted_server("startup-failure", extra);
        config.env = c.env;
        auto connected = connect(connection, config);
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().kind(), AppErrorKind::Internal);
        EXPECT_EQ(connected.error().message(), c.message) << c.lines.back();
        EXPECT_TRUE(all_gone(read_pids(log), milliseconds(0)));
    }
}

// A program that cannot start is named with what the user can mend, whichever way it is named.
TEST_F(ConnectionTest, AProgramThatCannotStartIsNamedWithWhy)
{
    auto const bin = folder.path() / "bin";
    std::filesystem::create_directories(bin);
    auto const place = [&](char const* name, std::string const& text, std::filesystem::perms mode) {
        std::ofstream(bin / name) << text;
        std::filesystem::permissions(bin / name, mode, std::filesystem::perm_options::replace);
    };
    using std::filesystem::perms;
    place("no-execute", "#!/bin/sh\nexit 0\n", perms::owner_read | perms::owner_write);
    place("no-shebang", "not a program\n", perms::owner_all);
    place("no-interpreter", "#!/nonexistent/interpreter\n", perms::owner_all);
    auto const failed = std::string("启动 MCP 服务器进程失败: ");
    auto const in_bin = bin.string() + "/";
    struct Case {
        std::string command;
        std::optional<std::string> cwd;
        std::string message;
        IoErrorKind kind;
    };
    Case const cases[] = {
        {"./bin/no-execute", folder.path().string(),
         failed + in_bin + "no-execute 没有执行权限：请给它加上执行权限，或用解释器运行它", IoErrorKind::PermissionDenied},
        {(bin / "no-shebang").string(), std::nullopt, failed + in_bin + "no-shebang 不是可执行程序：脚本需以 #! 行开头",
         IoErrorKind::Other},
        {(bin / "no-interpreter").string(), std::nullopt,
         failed + in_bin + "no-interpreter 不存在，或它 #! 行所指的解释器不存在", IoErrorKind::NotFound},
        {"/nonexistent/server", std::nullopt, failed + "/nonexistent/server 不存在，或它 #! 行所指的解释器不存在",
         IoErrorKind::NotFound},
        {"tarvex-no-such-command", std::nullopt, failed + "在 PATH 中找不到命令 tarvex-no-such-command", IoErrorKind::NotFound},
    };
    for (auto const& c : cases) {
        McpClientConnection connection(runtime);
        auto config = scripted_server("normal");
        auto& stdio = std::get<McpStdioTransport>(config.transport);
        stdio.command = c.command;
        stdio.args.clear();
        stdio.cwd = c.cwd;
        auto connected = connect(connection, config);
        ASSERT_FALSE(connected) << c.command;
        EXPECT_EQ(connected.error().message(), c.message);
        // A file the user can mend, not a fault of the program.
        EXPECT_EQ(connected.error().kind(), AppErrorKind::Io) << c.command;
        EXPECT_EQ(connected.error().io_kind(), c.kind) << c.command;
    }
}

TEST_F(ConnectionTest, CloseEndsAServerThatIgnoresEndOfInput)
{
    McpTimingPolicy timing; // the server never exits at the end of its input
    timing.close_first_wait = milliseconds(400);
    McpClientConnection connection(runtime, timing);
    auto log = log_file("ignore-eof");
    ASSERT_TRUE(connect(connection, scripted_server("ignore-eof", {log.string()})));
    auto pids = read_pids(log);
    ASSERT_EQ(pids.size(), 2u);
    auto started = Clock::now();
    EXPECT_TRUE(run(runtime, connection.close_mcp_connection()));
    EXPECT_GE(Clock::now() - started, milliseconds(400));
    EXPECT_TRUE(all_gone(pids, milliseconds(0)));
}

TEST_F(ConnectionTest, ReleaseAndReconnectEndTheOldTreeWithoutWaiting)
{
    auto log = log_file("released");
    {
        McpClientConnection connection(runtime);
        ASSERT_TRUE(connect(connection, scripted_server("ignore-eof", {log.string()})));
        auto pids = read_pids(log);
        std::filesystem::remove(log.string() + ".pids");
        // Connecting again replaces the service; the old tree goes.
        ASSERT_TRUE(connect(connection, scripted_server("ignore-eof", {log.string()})));
        EXPECT_TRUE(all_gone(pids));
    }
    // Released unclosed: the destructor did not wait, the tree still goes.
    EXPECT_TRUE(all_gone(read_pids(log)));
}

// The server leaves a grandchild and a setsid grandchild, both holding its standard output.
TEST_F(ConnectionTest, WhatAServerLeftEndsWithItsConnectionAndItsEndSettlesTheCall)
{
    enum class Ending { CrashInACall, ExitInACall, Close, Release };
    struct Case {
        char const* name;
        Ending ending;
    };
    Case const cases[] = {
        {"the server crashes during a call", Ending::CrashInACall},
        {"the server exits during a call", Ending::ExitInACall},
        {"the connection closes", Ending::Close},
        {"the connection is released", Ending::Release},
    };
    auto timing = McpTimingPolicy{};
    timing.call_limit = std::chrono::seconds(20);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = log_file("leave-children");
        std::vector<int> pids;
        {
            McpClientConnection connection(runtime, timing);
            ASSERT_TRUE(connect(connection, scripted_server("leave-children", {log.string()})));
            pids = read_pids(log);
            ASSERT_EQ(pids.size(), 3u);
            if (c.ending == Ending::CrashInACall || c.ending == Ending::ExitInACall) {
                auto started = Clock::now();
                auto failed = call_text(connection, c.ending == Ending::CrashInACall ? "crash" : "exit");
                EXPECT_LT(Clock::now() - started, tarvex::test::time_net(std::chrono::seconds(3))) << "the call waited for the pipe's end";
                EXPECT_TRUE(failed.starts_with("error: 调用 MCP 工具失败: ")) << failed;
            } else if (c.ending == Ending::Close) {
                EXPECT_TRUE(run(runtime, connection.close_mcp_connection()));
            }
        }
        EXPECT_TRUE(all_gone({pids[0]})) << "the server";
        EXPECT_TRUE(all_gone({pids[1]})) << "its grandchild";
        EXPECT_TRUE(all_gone({pids[2]})) << "its setsid grandchild";
        std::filesystem::remove(log.string() + ".pids");
    }
}

// Something outside the server's tree holds its output open: the server's exit alone settles the
// call, and what it wrote before its exit is still read.
TEST_F(ConnectionTest, TheServersExitSettlesACallWhileItsOutputStaysOpen)
{
    struct Case {
        char const* tool;
        char const* answer;
    };
    Case const cases[] = {{"crash", nullptr}, {"answer-then-crash", "last words"}};
    auto timing = McpTimingPolicy{};
    timing.call_limit = std::chrono::seconds(20);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tool);
        McpClientConnection connection(runtime, timing);
        auto log = log_file(std::string("held-output-") + c.tool);
        ASSERT_TRUE(connect(connection, scripted_server("normal", {log.string()})));
        auto pids = read_pids(log);
        ASSERT_EQ(pids.size(), 1u);
        int held = ::open(("/proc/" + std::to_string(pids[0]) + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(held, 0) << std::strerror(errno);
        auto started = Clock::now();
        auto answered = call_text(connection, c.tool);
        EXPECT_LT(Clock::now() - started, tarvex::test::time_net(std::chrono::seconds(3))) << "the call waited for the pipe's end";
        if (c.answer)
            EXPECT_EQ(answered, c.answer);
        else
            EXPECT_TRUE(answered.starts_with("error: 调用 MCP 工具失败: ")) << answered;
        EXPECT_TRUE(all_gone(pids));
        EXPECT_TRUE(run(runtime, connection.close_mcp_connection()));
        ::close(held);
    }
}

// A server whose process lives on but no longer reads its input refuses the call's line: the
// call starts the server again, ending the old process, and the new one answers it, once. When
// the new process refuses too (it stops reading before its handshake ends), the call is answered
// with the server's name and goes out no more.
TEST_F(ConnectionTest, AServerThatStopsReadingItsInputIsStartedAgainOnceForTheCall)
{
    struct Case {
        std::string plan; // what each start does: "d" stops reading after the handshake, "i" during it
        std::optional<std::string> answer; // none when the call fails
        std::size_t calls_received;
    };
    std::vector<Case> const cases = {
        {"dn", R"({"message": "hi"})", 1},
        {"di", std::nullopt, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.plan);
        auto const log = log_file("deaf-" + c.plan);
        auto starts = [&] { return read_pid_list(log.string() + ".starts"); };
        McpClientConnection connection(runtime);
        ASSERT_TRUE(connect(connection, scripted_server("deaf", {log.string(), c.plan})));
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(log.string() + ".deaf"); }));
        auto const first = starts();
        ASSERT_EQ(first.size(), 1u);
        ASSERT_TRUE(process_alive(first[0]));

        auto called = call(connection, "echo", {{"message", "hi"}});
        EXPECT_EQ(starts().size(), 2u);
        std::size_t calls = 0;
        for (auto const& message : recorded(log))
            calls += message.value("method", "") == "tools/call";
        EXPECT_EQ(calls, c.calls_received);
        if (c.answer) {
            ASSERT_TRUE(called) << called.error().message();
            ASSERT_FALSE(called->content.empty());
            EXPECT_EQ(std::get<McpTextContent>(called->content.front()).text, *c.answer);
            EXPECT_TRUE(all_gone({first[0]})) << "the old process";
            EXPECT_FALSE(connection.lost_reason());
        } else {
            ASSERT_FALSE(called);
            EXPECT_TRUE(called.error().message().starts_with(
                "调用 MCP 工具失败: MCP 服务器 scripted 的进程已退出或不再读取输入，重新启动失败: "))
                << called.error().message();
            EXPECT_TRUE(connection.lost_reason());
        }
        auto const started = starts();
        EXPECT_TRUE(run(runtime, connection.close_mcp_connection()));
        EXPECT_TRUE(all_gone(started));
    }
}

TEST_F(ConnectionTest, RegistryToolHandlerCallsTheLiveConnection)
{
    auto connection = std::make_shared<McpClientConnection>(runtime);
    ASSERT_TRUE(connect(*connection, scripted_server("normal")));
    auto live = std::make_shared<McpLiveConnections>(runtime);
    live->connections.emplace("scripted", connection);
    auto state = std::make_shared<McpToolHandlerState const>(
        McpToolHandlerState{"scripted", "echo", live, McpToolSecurityPolicy::AllAsk});
    auto output = run(runtime, run_mcp_tool_handler(state, {{"via", "registry"}}));
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_NE(output->dump().find(R"({\"via\": \"registry\"})"), std::string::npos) << output->dump();
    EXPECT_TRUE(run(runtime, connection->close_mcp_connection()));
}

// The real limits, once: a server that never answers its handshake or its listing.
TEST_F(ConnectionTest, RealLimitsForSilentServers)
{
    McpClientConnection silent_init(runtime);
    auto init_log = log_file("real-silent-init");
    auto started = Clock::now();
    auto connected = connect(silent_init, scripted_server("silent-init", {init_log.string()}));
    ASSERT_FALSE(connected);
    EXPECT_GE(Clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(connected.error().message(), "MCP 初始化超时 (30s)");
    EXPECT_TRUE(all_gone(read_pids(init_log), milliseconds(0)));

    McpClientConnection silent_list(runtime);
    auto list_log = log_file("real-silent-list");
    ASSERT_TRUE(connect(silent_list, scripted_server("silent-list", {list_log.string()})));
    started = Clock::now();
    auto listed = run(runtime, silent_list.list_mcp_tools());
    ASSERT_FALSE(listed);
    EXPECT_GE(Clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(listed.error().message(), "读取 MCP 工具列表超时 (30s)");
    EXPECT_TRUE(silent_list.is_connected());
    EXPECT_TRUE(all_gone(read_pids(list_log), milliseconds(200)));
}

} // namespace
} // namespace tarvex::mcp::client

// The HTML workflow runtime in the running program: its status, an export, a page's requests
// to the port it serves while the program runs, and a second instance that finds the port taken.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "e2e/folder_fixture.hpp"
#include "e2e/process_runner.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Lets the kernel choose an unused loopback port and reads back which one it was. The socket is
// closed before returning, so the number is handed on but the port is not held.
std::uint16_t free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero initialisation leaves sin_port at 0, which asks bind for any unused port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname reads this as the buffer's size and writes the real length back, so it must be
    // set before the call.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// One request on its own connection; the whole answer as sent.
std::string http(std::uint16_t port, std::string const& method, std::string const& target,
                 std::vector<std::string> const& headers = {}, std::string const& body = {})
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection gives an empty answer, which then fails the status-line checks in the
    // test.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    // The default Host is added only if the caller passed none, so a test of a foreign host sends
    // exactly one Host header.
    if (std::none_of(headers.begin(), headers.end(), [](auto const& header) { return header.starts_with("Host:"); }))
        text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (auto const& header : headers)
        text += header + "\r\n";
    // "Connection: close" asks the server to close once it has answered, and that close ends the
    // read loop below.
    text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    // If nothing arrives for 30 seconds, recv fails and the loop ends with what was read so far,
    // so the test cannot hang here.
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return answer;
}

// Cuts at the first blank line, which ends the headers, and skips its 4 bytes. An answer without
// one, such as the empty answer of a failed connection, gives an empty body.
std::string body_of(std::string const& answer)
{
    auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// Reads the bytes unchanged; a file that cannot be opened reads as an empty string.
std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Sets up a Python installation under the data folder by linking to the system's python3. The
// dir_name and executable in current.json together lead to installations/py/bin/python3, so the
// three must be changed together.
void install_python_pointer(fs::path const& data)
{
    auto root = data / "runtimes" / "python";
    fs::create_directories(root / "installations" / "py" / "bin");
    std::ofstream(root / "current.json") << R"({"dir_name":"py","executable":"bin/python3"})";
    fs::create_symlink("/usr/bin/python3", root / "installations" / "py" / "bin" / "python3");
}

class WorkflowHtmlRuntimeEndToEnd : public FolderEndToEnd {};

TEST_F(WorkflowHtmlRuntimeEndToEnd, StatusExportStepsAndASecondInstance)
{
    auto const port = free_port();
    auto const base = "http://127.0.0.1:" + std::to_string(port);
    // Must be set before the program starts. The second instance gets the same `env`, and so the
    // same port.
    env["TARVEX_WORKFLOW_HTML_RUNTIME_PORT"] = std::to_string(port);
    fs::create_directories(data);
    install_python_pointer(data);

    json const request = {{"name", " My Report (final) "},
                          {"python_source", "def run(p):\n    return {'b': 1, 'a': p}\n"},
                          {"steps", {{{"id", "s1"}, {"user_name", "U"}, {"action_label", "Go"}, {"python_entry", "run"}}}}};
    // The same request is exported twice to get two packages whose tokens can be swapped. The last
    // two requests are faulty: one has an empty source and no steps, the other a number as its
    // name.
    std::vector<json> commands = {
        command("workflow_html_runtime_status"),
        command("workflow_html_runtime_export_package", {{"request", request}}),
        command("workflow_html_runtime_export_package", {{"request", request}}),
        command("workflow_html_runtime_export_package",
                {{"request", {{"name", "n"}, {"python_source", ""}, {"steps", json::array()}}}}),
        command("workflow_html_runtime_export_package", {{"request", {{"name", 1}}}}),
    };

    // While the program runs (its input open), the page's requests and a second instance.
    std::map<std::string, std::string> seen;
    InvokeRun second;
    // Receives the output so far and holds off until it has a line for each command. The requests
    // run inside this callback because the port is served only while the program runs; results go
    // into `seen` and `second` and are checked after it has ended.
    auto when_answered = [&](std::string const& out) {
        if (std::count(out.begin(), out.end(), '\n') < static_cast<long>(commands.size()))
            return false;
        std::istringstream lines(out);
        std::string line;
        std::vector<json> answers;
        // Parsing without exceptions lets lines that are not JSON, or are not answers, be skipped.
        while (std::getline(lines, line))
            if (auto parsed = json::parse(line, nullptr, false); parsed.contains("ok") || parsed.contains("err"))
                answers.push_back(parsed);
        auto package_dir = answers.at(1).at("ok").at("package_dir").get<std::string>();
        auto page = read_text(answers.at(1).at("ok").at("html_path").get<std::string>());
        auto marker = std::string("const packageToken = \"");
        auto at = page.find(marker) + marker.size();
        // The token is the text between the marker's opening quote and the next quote in the
        // page's script.
        auto token = page.substr(at, page.find('"', at) - at);
        auto other_page = read_text(answers.at(2).at("ok").at("html_path").get<std::string>());
        at = other_page.find(marker) + marker.size();
        auto other_token = other_page.substr(at, other_page.find('"', at) - at);
        // The body's package_token is a dummy "x" on purpose: the step succeeds with the right
        // header, so the header is what counts.
        auto step = json{{"package_dir", package_dir}, {"package_token", "x"}, {"step_id", "s1"}, {"input", {{"k", 1}}}}.dump();

        seen["health"] = http(port, "GET", "/health");
        seen["health null"] = http(port, "GET", "/health", {"Origin: null"});
        seen["health site"] = http(port, "GET", "/health", {"Origin: https://example.com"});
        seen["evil host"] = http(port, "GET", "/health", {"Host: evil.test:" + std::to_string(port)});
        seen["lower get"] = http(port, "get", "/health");
        seen["step"] = http(port, "POST", "/api/execute", {"Origin: null", "X-TARVEX-Workflow-Token: " + token}, step);
        seen["no token"] = http(port, "POST", "/api/execute", {"Origin: null"}, step);
        seen["other token"] = http(port, "POST", "/api/execute", {"X-TARVEX-Workflow-Token: " + other_token}, step);
        seen["tmp"] = http(port, "POST", "/api/execute", {"X-TARVEX-Workflow-Token: " + token},
                           json{{"package_dir", "/tmp"}, {"package_token", "x"}, {"step_id", "s1"}}.dump());
        // Must come after the successful step, since the same token and body are then sent again
        // and only the changed source can explain the different answer.
        std::ofstream(fs::path(package_dir) / "workflow.py", std::ios::app) << "# edited\n";
        seen["edited"] = http(port, "POST", "/api/execute", {"X-TARVEX-Workflow-Token: " + token}, step);

        // A data folder of its own leaves the port as what the two instances compete for.
        auto second_data = root / "second";
        second = invoke(second_data, {command("workflow_html_runtime_status"), command("get_settings")}, env);
        seen["second log"] = read_text(second_data / "logs" / "tarvex-diagnostics.log");
        return true;
    };
    auto run = invoke(data, commands, env, ProcessOptions::Signal{SIGTERM, when_answered});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.answers.size(), commands.size()) << run.err;

    EXPECT_EQ(run.answers[0], json({{"ok", {{"available", true}, {"host", "127.0.0.1"}, {"port", port}, {"base_url", base}, {"error", nullptr}}}}));
    auto exported = run.answers[1].at("ok");
    auto id = exported.at("workflow_id").get<std::string>();
    // " My Report (final) " loses its outer spaces, turns to lower case and has other characters
    // replaced by dashes. The space and the parenthesis give the double dash, and a single dash
    // stands before the id.
    auto folder = data / "workflow-html-packages" / ("my-report--final-" + id);
    EXPECT_EQ(exported, json({{"workflow_id", id},
                              {"package_dir", folder.string()},
                              {"html_path", (folder / "workflow.html").string()},
                              {"manifest_path", (folder / "manifest.json").string()}}));
    auto manifest = json::parse(read_text(folder / "manifest.json"));
    EXPECT_EQ(manifest.at("version"), "0.1.0");
    EXPECT_TRUE(manifest.at("summary").is_null());
    EXPECT_EQ(manifest.at("python_file"), "workflow.py");
    // Empty source and steps are refused with a coded error object, while a request of the wrong
    // shape gets a plain text.
    auto fault = run.answers[3].at("err");
    EXPECT_EQ(fault.at("code"), "TVX-FILE-4003") << fault.dump();
    EXPECT_TRUE(run.answers[4].at("err").is_string()) << run.answers[4].dump();

    EXPECT_TRUE(seen["health"].starts_with("HTTP/1.1 200")) << seen["health"];
    EXPECT_EQ(body_of(seen["health"]), R"({"available":true,"base_url":")" + base + "\"}");
    EXPECT_EQ(seen["health"].find("Access-Control-Allow-Origin"), std::string::npos);
    // Browsers send "Origin: null" for a page opened from disk, so the exported page can read
    // answers only if that value is allowed.
    EXPECT_NE(seen["health null"].find("Access-Control-Allow-Origin: null\r\n"), std::string::npos) << seen["health null"];
    EXPECT_TRUE(seen["health site"].starts_with("HTTP/1.1 403")) << seen["health site"];
    EXPECT_EQ(body_of(seen["health site"]), R"({"error":"Origin 不允许","success":false})");
    EXPECT_TRUE(seen["evil host"].starts_with("HTTP/1.1 403")) << seen["evil host"];
    // HTTP methods are case-sensitive, so "get" matches no route.
    EXPECT_TRUE(seen["lower get"].starts_with("HTTP/1.1 404")) << seen["lower get"];
    EXPECT_EQ(body_of(seen["lower get"]), R"({"error":"Not found","success":false})");

    ASSERT_TRUE(seen["step"].starts_with("HTTP/1.1 200")) << seen["step"];
    auto result = json::parse(body_of(seen["step"]));
    // The time is known only from the answer, so it is spliced into the expected text and the
    // other bytes stay fixed. Keys come out sorted: run returns b before a, yet a is written
    // first.
    EXPECT_EQ(body_of(seen["step"]), R"({"error":null,"executed_at":)" + result.at("executed_at").dump() +
                                         R"(,"output":{"a":{"k":1},"b":1},"step_id":"s1","success":true,"user_name":"U","workflow_id":")" +
                                         id + "\"}");
    EXPECT_TRUE(result.at("executed_at").get<std::string>().ends_with("+00:00"));
    // A folder outside the packages folder is refused before any token could match it.
    for (auto const* refused : {"no token", "other token", "tmp"}) {
        EXPECT_TRUE(seen[refused].starts_with("HTTP/1.1 403")) << refused << seen[refused];
        EXPECT_EQ(body_of(seen[refused]), R"({"error":"Runtime token 不匹配","success":false})") << refused;
    }
    for (auto const* unregistered : {"edited"}) {
        // The token still matches, so this passes the 403 check and is stopped by the registration
        // check with a 500.
        EXPECT_TRUE(seen[unregistered].starts_with("HTTP/1.1 500")) << unregistered << seen[unregistered];
        EXPECT_EQ(body_of(seen[unregistered]), R"({"error":"安全沙箱违规: 工作流包未登记，不能从外部 HTML 执行","success":false})")
            << unregistered;
    }

    ASSERT_EQ(second.answers.size(), 2U) << second.err;
    EXPECT_TRUE(second.answers[0].at("err").is_string()) << second.answers[0].dump();
    // Losing the port costs the second instance its HTML runtime but not its other commands.
    EXPECT_TRUE(second.answers[1].contains("ok")) << second.answers[1].dump();
    auto const& second_log = seen["second log"];
    auto const failed_at = second_log.find("HTML 工作流 Runtime 启动失败，外部浏览器工作流暂不可用");
    ASSERT_NE(failed_at, std::string::npos);
    // The bind failure's text is the line's "error", user data that the diagnostics log keeps out.
    auto const line_start = second_log.rfind('\n', failed_at) + 1;
    // Cuts out the one log line around the message. If it is the first line, rfind returns npos,
    // and adding 1 wraps to 0, the start of the text.
    auto const line = second_log.substr(line_start, second_log.find('\n', failed_at) - line_start);
    EXPECT_NE(line.find(R"("error":"[REDACTED_USER_DATA]")"), std::string::npos) << line;
    // Searches the whole log, so the bind failure's text may not appear on another line either.
    EXPECT_EQ(second_log.find("绑定失败（可能已被其他实例占用）"), std::string::npos);
}

} // namespace
} // namespace tarvex::testing

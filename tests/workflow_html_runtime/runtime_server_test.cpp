// The runtime as pages, tools and hostile clients meet it: routes, headers, origins, hosts,
// sizes, a silent client, idle connections beside a step, and the port rule.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include <sys/stat.h>

#include "core/text.hpp"
#include "support/chunked_floods.hpp"
#include "support/loopback_socket.hpp"
#include "workflow_html_runtime/runtime_fixture.hpp"
#include "support/time_net.hpp"

namespace tarvex::workflow_html_runtime::testing {
namespace {

int connect_to(std::uint16_t port) { return tarvex::testing::connect_on_loopback(port); }

// `limit` is a net, stretched by the time scale.
std::string read_to_close(int fd, std::chrono::milliseconds limit)
{
    limit = tarvex::test::time_net(limit);
    timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    char buffer[65536];
    while (true) {
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer;
}

struct Answer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    [[nodiscard]] std::optional<std::string> header(std::string_view name) const
    {
        for (auto const& [key, value] : headers)
            if (ascii_lowercase(key) == ascii_lowercase(name))
                return value;
        return std::nullopt;
    }
};

Answer parse_answer(std::string const& text)
{
    Answer answer;
    auto head_end = text.find("\r\n\r\n");
    if (text.size() < 12 || head_end == std::string::npos)
        return answer;
    answer.status = std::stoi(text.substr(9, 3));
    std::size_t at = text.find("\r\n") + 2;
    while (at < head_end) {
        auto end = text.find("\r\n", at);
        auto line = text.substr(at, end - at);
        auto colon = line.find(':');
        answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        at = end + 2;
    }
    answer.body = text.substr(head_end + 4);
    return answer;
}

class WorkflowHtmlServerTest : public RuntimeFixture {
protected:
    std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

    Answer send(std::string method, std::string target, std::vector<std::string> headers = {}, std::string body = {},
                std::optional<std::string> host_header = std::nullopt)
    {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host_header.value_or(host()) + "\r\n";
        for (auto const& header : headers)
            text += header + "\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        int fd = connect_to(server->port());
        EXPECT_GE(fd, 0);
        (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        auto answer = parse_answer(read_to_close(fd, 30s));
        ::close(fd);
        return answer;
    }

    std::string step_body(Exported const& package, std::string step = "s1")
    {
        return json{{"package_dir", package.result.package_dir}, {"package_token", "x"}, {"step_id", step}, {"input", {{"k", 1}}}}
            .dump();
    }
};

TEST_F(WorkflowHtmlServerTest, RoutesAndTheirHeaders)
{
    auto base = runtime_base_url(server->port());
    struct Case {
        std::string method, target;
        int status;
        std::string body;
    };
    std::vector<Case> cases = {
        {"GET", "/health", 200, R"({"available":true,"base_url":")" + base + "\"}"},
        {"get", "/health", 404, R"({"error":"Not found","success":false})"},
        {"GET", "/health?x", 404, R"({"error":"Not found","success":false})"},
        {"POST", "/health", 404, R"({"error":"Not found","success":false})"},
        {"GET", "/api/execute", 404, R"({"error":"Not found","success":false})"},
        {"OPTIONS", "/anything", 200, R"({"ok":true})"},
        {"POST", "/api/execute", 403, R"({"error":"Runtime token 不匹配","success":false})"},
    };
    for (auto const& c : cases) {
        for (std::optional<std::string> origin : {std::optional<std::string>(), std::optional<std::string>("null")}) {
            std::vector<std::string> headers;
            if (origin)
                headers.push_back("Origin: " + *origin);
            auto answer = send(c.method, c.target, headers);
            EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
            EXPECT_EQ(answer.body, c.body) << c.method << " " << c.target;
            EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
            EXPECT_EQ(answer.header("Access-Control-Allow-Headers"), "Content-Type, X-TARVEX-Workflow-Token");
            EXPECT_EQ(answer.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
            EXPECT_EQ(answer.header("Access-Control-Allow-Origin"),
                      origin ? std::optional<std::string>("null") : std::nullopt);
        }
    }
}

TEST_F(WorkflowHtmlServerTest, OtherOriginsAndHostsAreRefusedBeforeRouting)
{
    for (std::string method : {"GET", "OPTIONS", "POST"}) {
        auto answer = send(method, method == "POST" ? "/api/execute" : "/health", {"Origin: https://example.com"});
        EXPECT_EQ(answer.status, 403) << method;
        EXPECT_EQ(answer.body, R"({"error":"Origin 不允许","success":false})") << method;
        EXPECT_FALSE(answer.header("Access-Control-Allow-Origin")) << method;
        EXPECT_FALSE(answer.header("Access-Control-Allow-Headers")) << method;
    }
    EXPECT_EQ(send("GET", "/health", {}, {}, "evil.test:" + std::to_string(server->port())).status, 403);
    EXPECT_EQ(send("POST", "/api/execute", {}, std::string((1 << 20) + 1, 'x')).status, 413);
}

TEST_F(WorkflowHtmlServerTest, StepsRunForTheirOwnTokenOnly)
{
    auto package = export_package("def run(p):\n    return {'b': 1, 'a': p}\n", {make_step("s1", "run")});
    auto other = export_package("def run(p):\n    return 2\n", {make_step("s1", "run")});

    auto ran = send("POST", "/api/execute", {"Origin: null", "X-TARVEX-Workflow-Token: " + package.token}, step_body(package));
    EXPECT_EQ(ran.status, 200) << ran.body;
    auto body = json::parse(ran.body);
    EXPECT_EQ(body.at("output"), json::parse(R"({"a":{"k":1},"b":1})"));
    EXPECT_EQ(ran.body.substr(0, 42), R"({"error":null,"executed_at":")" + body.at("executed_at").get<std::string>().substr(0, 13));

    auto lower = send("POST", "/api/execute", {"x-tarvex-workflow-token: " + package.token}, step_body(package));
    EXPECT_EQ(lower.status, 200);
    auto foreign = send("POST", "/api/execute", {"X-TARVEX-Workflow-Token: " + other.token}, step_body(package));
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body, R"({"error":"Runtime token 不匹配","success":false})");

    auto missing_step = send("POST", "/api/execute", {"X-TARVEX-Workflow-Token: " + package.token}, step_body(package, "nope"));
    EXPECT_EQ(missing_step.status, 500);
    EXPECT_EQ(missing_step.body, R"({"error":"非法输入: 未找到要执行的工作流步骤","success":false})");

    // Nothing but white space may follow the value, a NUL byte no more than any other.
    for (std::string const& body : {std::string("{"), step_body(package) + " x", step_body(package) + std::string(1, '\0') + "x",
                                   step_body(package) + std::string(1, '\0')}) {
        auto bad_body = send("POST", "/api/execute", {"X-TARVEX-Workflow-Token: " + package.token}, body);
        EXPECT_EQ(bad_body.status, 400) << bad_body.body;
        EXPECT_TRUE(json::parse(bad_body.body).at("error").get<std::string>().starts_with("非法输入: 请求 JSON 不合法: "));
    }
}

// A page without the token (any sandboxed frame sends Origin "null") gets one answer whatever
// folder it names, so it cannot probe the file system through the runtime.
TEST_F(WorkflowHtmlServerTest, WithoutTheTokenNoFolderIsToldApart)
{
    auto package = export_package("def run(p):\n    return 1\n", {make_step("s1", "run")});
    auto const packages = data / "workflow-html-packages";
    fs::create_directory(packages / "empty");
    std::vector<std::string> const folders{"/etc", "/nonexistent-xyz", data.string(), (packages / "empty").string(),
                                           package.result.package_dir};
    for (auto const& folder : folders) {
        auto body = json{{"package_dir", folder}, {"package_token", "x"}, {"step_id", "s1"}}.dump();
        auto answer = send("POST", "/api/execute", {"Origin: null", "X-TARVEX-Workflow-Token: bogus"}, body);
        EXPECT_EQ(answer.status, 403) << folder;
        EXPECT_EQ(answer.body, R"({"error":"Runtime token 不匹配","success":false})") << folder;
    }
}

TEST_F(WorkflowHtmlServerTest, IdleConnectionsDoNotDelayAStep)
{
    auto package = export_package("def run(p):\n    return 1\n", {make_step("s1", "run")});
    std::vector<int> idle;
    for (int i = 0; i < 9; ++i)
        idle.push_back(connect_to(server->port()));
    auto started = std::chrono::steady_clock::now();
    auto ran = send("POST", "/api/execute", {"X-TARVEX-Workflow-Token: " + package.token}, step_body(package));
    EXPECT_EQ(ran.status, 200) << ran.body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(10s));
    for (int fd : idle)
        ::close(fd);
}

// A page's step request carries its package's token in its head: a flood of local connections
// past the bound of those still waiting never cuts it while its body is still arriving. A request
// with a token of no package has been answered from its head meanwhile.
TEST_F(WorkflowHtmlServerTest, AFloodCutsNoStepRequestWithAPackageTokenWhileItsBodyArrives)
{
    auto package = export_package("def run(p):\n    return 1\n", {make_step("s1", "run")});
    auto const body = step_body(package);
    auto const head = [&](std::string const& token) {
        return "POST /api/execute HTTP/1.1\r\nHost: " + host() + "\r\nX-TARVEX-Workflow-Token: " + token +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
               body.substr(0, 5);
    };
    int const page = connect_to(server->port());
    auto const page_head = head(package.token);
    (void)::send(page, page_head.data(), page_head.size(), MSG_NOSIGNAL);
    int const stranger = connect_to(server->port());
    auto const stranger_head = head(std::string(package.token.size(), 'x'));
    (void)::send(stranger, stranger_head.data(), stranger_head.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(200ms);
    std::vector<int> flood;
    for (int i = 0; i < 100; ++i)
        flood.push_back(connect_to(server->port()));
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(parse_answer(read_to_close(stranger, 5s)).status, 403);
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(4s)) << "a request with no package's token held its place";
    auto const rest = body.substr(5);
    EXPECT_EQ(::send(page, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    auto const ran = parse_answer(read_to_close(page, 30s));
    EXPECT_EQ(ran.status, 200) << ran.body;
    for (int fd : flood)
        ::close(fd);
    ::close(page);
    ::close(stranger);
}

// A step request whose chunked framing passes the bounds (a trailer, extensions, size lines, tiny
// chunks) is answered 431 or 413, and the runtime, the whole program, is still there to answer.
TEST_F(WorkflowHtmlServerTest, AStepsChunkedFramingCountsAgainstItsBounds)
{
    auto package = export_package("def run(p):\n    return 1\n", {make_step("s1", "run")});
    auto const head = "POST /api/execute HTTP/1.1\r\nHost: " + host() + "\r\nX-TARVEX-Workflow-Token: " + package.token +
                      "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (auto const& flood : tarvex::testing::chunked_floods(request_body_limit)) {
        auto const reply = tarvex::testing::exchange_on_loopback(server->port(), head + flood.body, 30s).reply;
        EXPECT_EQ(tarvex::testing::reply_status(reply), flood.status) << flood.name << ": " << reply.substr(0, 200);
    }
    EXPECT_EQ(send("GET", "/health").status, 200);
}

// The step route needs a package's token, and only a page's Origin: a head without them is
// answered before a byte of its body is read, each of 64 such heads at once too.
TEST_F(WorkflowHtmlServerTest, AStepHeadWithoutAPackagesTokenIsAnsweredBeforeItsBody)
{
    auto package = export_package("def run(p):\n    return 1\n", {make_step("s1", "run")});
    auto last_changed = package.token;
    last_changed.back() = last_changed.back() == '0' ? '1' : '0';
    auto const head = [&](std::string const& lines) {
        return "POST /api/execute HTTP/1.1\r\nHost: " + host() + "\r\n" + lines + "Content-Length: " +
               std::to_string((1 << 20) - 4096) + "\r\n\r\n";
    };
    auto const token = "X-TARVEX-Workflow-Token: " + package.token + "\r\n";
    struct Case {
        char const* name;
        std::string head;
        int status;
        std::string body;
    };
    std::string const mismatch = R"({"error":"Runtime token 不匹配","success":false})";
    std::vector<Case> const cases = {
        {"no token", head(""), 403, mismatch},
        {"a token of no package", head("X-TARVEX-Workflow-Token: " + std::string(package.token.size(), 'x') + "\r\n"), 403, mismatch},
        {"the token with its last byte changed", head("X-TARVEX-Workflow-Token: " + last_changed + "\r\n"), 403, mismatch},
        {"a web site's Origin", head("Origin: https://example.com\r\n" + token), 403, R"({"error":"Origin 不允许","success":false})"},
        {"two Host", head("Host: " + host() + "\r\n" + token), 400, ""},
        {"two Origin", head("Origin: null\r\nOrigin: https://example.com\r\n" + token), 400, ""},
    };
    for (auto const& c : cases) {
        int const fd = connect_to(server->port());
        (void)::send(fd, c.head.data(), c.head.size(), MSG_NOSIGNAL);
        auto const answer = parse_answer(read_to_close(fd, 5s));
        EXPECT_EQ(answer.status, c.status) << c.name;
        if (!c.body.empty()) {
            EXPECT_EQ(answer.body, c.body) << c.name;
        }
        ::close(fd);
    }
    std::vector<int> stalled;
    auto const some = cases[0].head + std::string(64 << 10, ' ');
    for (int i = 0; i < 64; ++i) {
        stalled.push_back(connect_to(server->port()));
        (void)::send(stalled.back(), some.data(), some.size(), MSG_NOSIGNAL);
    }
    for (int fd : stalled) {
        EXPECT_EQ(parse_answer(read_to_close(fd, 5s)).status, 403);
        ::close(fd);
    }
}

// No route but the step route takes a body, and a route that does not exist takes none: each
// such head is answered before a byte of its body is sent (the client sends its head and waits),
// as is a step head without a token, 64 of them at once too.
TEST_F(WorkflowHtmlServerTest, EveryHeadThatNeedsNoBodyIsAnsweredBeforeItsBody)
{
    auto const head = [&](std::string const& method, std::string const& target) {
        return method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: null\r\nContent-Length: " +
               std::to_string((1 << 20) - 4096) + "\r\n\r\n";
    };
    std::string const not_found = R"({"error":"Not found","success":false})";
    struct Case {
        char const* name;
        std::string head;
        int status;
        std::string body;
    };
    std::vector<Case> const cases = {
        {"the step route with a query", head("POST", "/api/execute?x=1"), 404, not_found},
        {"a route that does not exist", head("POST", "/nothing"), 404, not_found},
        {"a route that does not exist, by GET", head("GET", "/nothing?token=1"), 404, not_found},
        {"the health route", head("GET", "/health"), 200,
         R"({"available":true,"base_url":")" + runtime_base_url(server->port()) + "\"}"},
        {"a preflight", head("OPTIONS", "/api/execute"), 200, R"({"ok":true})"},
        {"the step route without a token", head("POST", "/api/execute"), 403,
         R"({"error":"Runtime token 不匹配","success":false})"},
    };
    for (auto const& c : cases) {
        int const fd = connect_to(server->port());
        (void)::send(fd, c.head.data(), c.head.size(), MSG_NOSIGNAL);
        auto const answer = parse_answer(read_to_close(fd, 30s));
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
        EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "null") << c.name;
        ::close(fd);
    }
    std::vector<int> waiting;
    for (int i = 0; i < 64; ++i) {
        waiting.push_back(connect_to(server->port()));
        auto const text = cases[i % cases.size()].head + std::string(16 << 10, ' ');
        (void)::send(waiting.back(), text.data(), text.size(), MSG_NOSIGNAL);
    }
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        EXPECT_EQ(parse_answer(read_to_close(waiting[i], 30s)).status, cases[i % cases.size()].status) << i;
        ::close(waiting[i]);
    }
}

// The head check reads the registry and every listed package's manifest: whatever stands at a
// manifest's place (a FIFO, a folder, a link to a device, a sparse giant), heads are still
// answered, a valid step runs, and no head reads a giant into memory.
TEST_F(WorkflowHtmlServerTest, OddFilesAtAManifestsPlaceHoldUpNoHead)
{
    auto const peak_memory = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:"))
                return std::stoll(line.substr(6)) * 1024;
        return 0LL;
    };
    struct Case {
        char const* name;
        std::function<void(fs::path const&)> lay;
    };
    std::vector<Case> const cases = {
        {"a folder", [](fs::path const& at) { fs::create_directory(at); }},
        {"a sparse giant",
         [](fs::path const& at) {
             tarvex::testing::write_file(at, "");
             fs::resize_file(at, std::uintmax_t{1} << 30);
         }},
        {"a link to a device", [](fs::path const& at) { fs::create_symlink("/dev/zero", at); }},
        {"a FIFO", [](fs::path const& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        // Listed before the valid package, so that each head meets it first.
        auto odd = export_package("def run(p):\n    return 0\n", {make_step("s1", "run")}, "Odd" + std::to_string(i));
        auto good = export_package("def run(p):\n    return 1\n", {make_step("s1", "run")}, "Good" + std::to_string(i));
        auto const manifest = fs::path(odd.result.package_dir) / "manifest.json";
        fs::remove(manifest);
        c.lay(manifest);
        {
            std::ofstream reset("/proc/self/clear_refs");
            reset << "5";
        }
        auto const before = peak_memory();
        auto stranger = send("POST", "/api/execute", {"X-TARVEX-Workflow-Token: " + std::string(good.token.size(), 'x')},
                             step_body(good));
        EXPECT_EQ(stranger.status, 403) << c.name;
        auto ran = send("POST", "/api/execute", {"X-TARVEX-Workflow-Token: " + good.token}, step_body(good));
        EXPECT_EQ(ran.status, 200) << c.name << ": " << ran.body;
        auto refused = send("POST", "/api/execute", {"X-TARVEX-Workflow-Token: " + odd.token}, step_body(odd));
        EXPECT_EQ(refused.status, 403) << c.name << ": " << refused.body;
        EXPECT_LT(peak_memory() - before, 256LL << 20) << c.name << ": a head read the giant";
    }
}

class WorkflowHtmlSilentClientTest : public RuntimeFixture {
protected:
    WorkflowHtmlSilentClientTest() { read_timeout = 500ms; }
};

TEST_F(WorkflowHtmlSilentClientTest, ASilentClientIsCutAtTheDeadline)
{
    int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    std::string partial = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
    (void)::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    auto started = std::chrono::steady_clock::now();
    auto answer = read_to_close(fd, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(3s));
    EXPECT_EQ(answer.find("200 OK"), std::string::npos);
    ::close(fd);
}

TEST(WorkflowHtmlRuntimePort, TheWholeTextOrTheDefault)
{
    struct Case {
        std::optional<std::string_view> text;
        std::uint16_t port;
    };
    std::vector<Case> cases = {
        {"+8080", 8080}, {"8080", 8080}, {"0", 0},        {"65535", 65535}, {" 8080", 38417}, {"-1", 38417},
        {"65536", 38417}, {"8080x", 38417}, {"", 38417}, {"+", 38417},      {"++1", 38417},   {std::nullopt, 38417},
        {"000008080", 38417},
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_runtime_port(c.text), c.port) << c.text.value_or("(unset)");
}

TEST(WorkflowHtmlRuntimeBind, ATakenPortFailsWithItsNumber)
{
    Runtime runtime{1, 1};
    WorkflowHtmlRuntimeOptions options;
    options.port = 0;
    auto first = WorkflowHtmlRuntime::serve(runtime, fs::temp_directory_path(), options);
    ASSERT_TRUE(first);
    options.port = (*first)->port();
    auto second = WorkflowHtmlRuntime::serve(runtime, fs::temp_directory_path(), options);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().message().starts_with("HTML 工作流 Runtime 端口 " + std::to_string(options.port) +
                                                     " 绑定失败（可能已被其他实例占用）: "))
        << second.error().message();
    EXPECT_EQ((*first)->status().port, options.port);
    EXPECT_TRUE((*first)->status().available);
}

} // namespace
} // namespace tarvex::workflow_html_runtime::testing

// The loopback server as a hostile local client or web page would meet it: foreign Hosts, a
// client that sends slowly, an oversized head, a thousand idle connections, and where it listens.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>

#include "core/async.hpp"
#include "core/loopback_server.hpp"
#include "core/scripted_server.hpp"

namespace tarvex::http {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

asio::awaitable<LoopbackResponse> hello(LoopbackRequest request)
{
    co_return LoopbackResponse{200, {{"Content-Type", "text/plain"}}, "hello " + std::string(request.path())};
}

class LoopbackServerTest : public ::testing::Test {
protected:
    void start(LoopbackOptions options = {})
    {
        auto started = LoopbackServer::start(runtime.io(), options, hello);
        ASSERT_TRUE(started) << started.error().message();
        server = std::move(*started);
    }

    tcp::socket connect()
    {
        tcp::socket socket(client_io);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server->port()));
        return socket;
    }

    // Sends the text and reads until the server closes or the time runs out; the answer's text.
    std::string exchange(std::string const& text, std::chrono::milliseconds limit = 2s)
    {
        auto socket = connect();
        asio::write(socket, asio::buffer(text));
        return read_to_close(socket, limit);
    }

    static std::string read_to_close(tcp::socket& socket, std::chrono::milliseconds limit)
    {
        timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string answer;
        char buffer[4096];
        while (true) {
            auto got = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        return answer;
    }

    std::string request(std::string const& host, std::string const& extra = "")
    {
        return "GET /x HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
    }

    std::string bound(std::string const& name) const { return name + ":" + std::to_string(server->port()); }

    Runtime runtime{2, 2};
    asio::io_context client_io;
    std::unique_ptr<LoopbackServer> server;
};

TEST_F(LoopbackServerTest, OnlyLoopbackHostsWithTheBoundPortAreServed)
{
    start();
    struct Case {
        std::string host;
        bool served;
    };
    std::vector<Case> cases = {
        {bound("127.0.0.1"), true},     {bound("localhost"), true},  {bound("LocalHost"), true},
        {bound("[::1]"), true},         {bound("evil.example"), false}, {"127.0.0.1:1", false},
        {"127.0.0.1", false},           {bound("127.0.0.2"), false}, {bound("localhost.evil.example"), false},
    };
    for (auto const& c : cases) {
        auto answer = exchange(request(c.host));
        if (c.served) {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << c.host << "\n" << answer;
            EXPECT_TRUE(answer.ends_with("hello /x")) << c.host;
        } else {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << c.host << "\n" << answer;
        }
    }
    auto missing = exchange("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(missing.starts_with("HTTP/1.1 403")) << missing;
}

TEST_F(LoopbackServerTest, ASlowClientIsCutAtTheReadDeadlineWhileOthersAreServed)
{
    LoopbackOptions options;
    options.read_timeout = 400ms;
    start(options);
    auto slow = connect();
    auto text = request(bound("127.0.0.1"));
    auto started = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    bool cut = false;
    // One byte every 50 ms would take far longer than the deadline.
    while (sent < text.size() && std::chrono::steady_clock::now() - started < 3s) {
        boost::system::error_code error;
        asio::write(slow, asio::buffer(text.data() + sent, 1), error);
        if (error) {
            cut = true;
            break;
        }
        ++sent;
        if (sent == 3) {
            auto other = exchange(request(bound("localhost")));
            EXPECT_TRUE(other.starts_with("HTTP/1.1 200")) << other;
        }
        std::this_thread::sleep_for(50ms);
        char probe;
        auto got = ::recv(slow.native_handle(), &probe, 1, MSG_DONTWAIT);
        if (got == 0) {
            cut = true;
            break;
        }
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(cut);
    EXPECT_LT(sent, text.size());
    EXPECT_GE(elapsed, 350ms);
    EXPECT_LT(elapsed, 1500ms);
}

TEST_F(LoopbackServerTest, AHandlerThatAsksToCloseEndsAKeptAliveConnection)
{
    LoopbackHandler closing = [](LoopbackRequest) -> asio::awaitable<LoopbackResponse> {
        co_return LoopbackResponse{200, {{"Connection", "close"}}, "bye"};
    };
    auto started = LoopbackServer::start(runtime.io(), {}, closing);
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
    // HTTP/1.1 keeps the connection by default; the handler's answer must still end it.
    auto began = std::chrono::steady_clock::now();
    auto answer = exchange("GET /x HTTP/1.1\r\nHost: " + bound("127.0.0.1") + "\r\n\r\n", 3s);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("bye")) << answer;
}

TEST_F(LoopbackServerTest, ARequiredLengthClosesRequestsWithoutOneUnansweredAndSaysWhy)
{
    std::mutex mutex;
    std::vector<std::string> reasons;
    LoopbackOptions options;
    options.read_timeout = 300ms;
    options.content_length = LoopbackContentLength::Required;
    options.on_unanswered = [&](AppError const& why) {
        std::lock_guard lock(mutex);
        reasons.push_back(std::string(app_error_kind_name(why)));
    };
    start(options);
    auto const host = "Host: " + bound("127.0.0.1") + "\r\n";
    EXPECT_EQ(exchange("POST /x HTTP/1.1\r\n" + host + "\r\n"), "");
    EXPECT_EQ(exchange("POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n"), "");
    auto framed = exchange("POST /x HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nab");
    EXPECT_TRUE(framed.starts_with("HTTP/1.1 200")) << framed;
    // A head that never ends is cut at the read deadline, unanswered too.
    EXPECT_EQ(exchange("POST /x HTTP/1.1\r\n" + host, 2s), "");
    // The stream closes its socket at the deadline, a moment before the server hears of it.
    auto heard = [&] {
        std::lock_guard lock(mutex);
        return reasons.size() == 3;
    };
    for (int i = 0; i < 100 && !heard(); ++i)
        std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(reasons, (std::vector<std::string>{"invalidInput", "invalidInput", "timeout"}));
}

TEST_F(LoopbackServerTest, OversizedHeadersAndBodiesAreRefused)
{
    LoopbackOptions options;
    options.header_limit = 1024;
    options.body_limit = 100;
    start(options);
    auto header = exchange(request(bound("127.0.0.1"), "X-Big: " + std::string(2000, 'a') + "\r\n"));
    EXPECT_TRUE(header.starts_with("HTTP/1.1 431")) << header;
    auto body = exchange("POST /x HTTP/1.1\r\nHost: " + bound("127.0.0.1") + "\r\nContent-Length: 500\r\n\r\n" +
                         std::string(500, 'b'));
    EXPECT_TRUE(body.starts_with("HTTP/1.1 413")) << body;
    auto broken = exchange("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_TRUE(broken.starts_with("HTTP/1.1 400")) << broken;
}

TEST_F(LoopbackServerTest, AThousandIdleConnectionsDoNotLockOutARealRequest)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_GE(limit.rlim_cur, 1200u) << "the test needs more descriptors";

    LoopbackOptions options;
    options.max_connections = 32;
    start(options);
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 1000; ++i)
        idle.push_back(connect());
    auto answer = exchange(request(bound("127.0.0.1")));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_LE(server->open_connections(), options.max_connections);
}

// Every listening socket on the port, from the kernel's own tables.
std::vector<std::string> listening_addresses(std::uint16_t port)
{
    std::vector<std::string> found;
    for (auto table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            auto colon = local.rfind(':');
            if (state == "0A" && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
                found.push_back(local.substr(0, colon));
        }
    }
    return found;
}

TEST_F(LoopbackServerTest, ListensOnLoopbackAddressesOnlyAndStopsCleanly)
{
    LoopbackOptions options;
    options.families = LoopbackFamilies::Ipv4AndIpv6;
    start(options);
    auto addresses = listening_addresses(server->port());
    std::sort(addresses.begin(), addresses.end());
    // 127.0.0.1 and ::1 as the kernel writes them.
    EXPECT_EQ(addresses, (std::vector<std::string>{"00000000000000000000000001000000", "0100007F"}));

    auto idle = connect();
    server->stop();
    auto closed = read_to_close(idle, 2s);
    EXPECT_TRUE(closed.empty());
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(listening_addresses(server->port()).empty());
    EXPECT_EQ(server->open_connections(), 0u);
}

} // namespace
} // namespace tarvex::http

// The loopback server as a hostile local client or web page would meet it: foreign Hosts, a
// client that sends slowly, an oversized head, a thousand idle connections, and where it listens.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <poll.h>
#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>

#include "core/async.hpp"
#include "core/loopback_server.hpp"
#include "core/scripted_server.hpp"
#include "support/chunked_floods.hpp"
#include "support/eventually.hpp"
#include "support/loopback_socket.hpp"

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

    // `limit` is a net, stretched by the time scale.
    static std::string read_to_close(tcp::socket& socket, std::chrono::milliseconds limit)
    {
        limit = tarvex::test::time_net(limit);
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

    // Sends the text, ends the sending side and reads the answer.
    std::string exchange_half_closed(std::string const& text)
    {
        auto socket = connect();
        asio::write(socket, asio::buffer(text));
        socket.shutdown(tcp::socket::shutdown_send);
        return read_to_close(socket, 2s);
    }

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
    EXPECT_LT(elapsed, tarvex::test::time_net(1500ms));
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
    EXPECT_LT(std::chrono::steady_clock::now() - began, tarvex::test::time_net(2s));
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
    auto framed = exchange("POST /x HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nab");
    EXPECT_TRUE(framed.starts_with("HTTP/1.1 200")) << framed;
    // Chunks frame a body too: it is read to its last chunk and answered.
    auto chunked = exchange("POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n0\r\n\r\n");
    EXPECT_TRUE(chunked.starts_with("HTTP/1.1 200")) << chunked;
    // A head that never ends is cut at the read deadline, unanswered too.
    EXPECT_EQ(exchange("POST /x HTTP/1.1\r\n" + host, 2s), "");
    // The stream closes its socket at the deadline, a moment before the server hears of it.
    auto heard = [&] {
        std::lock_guard lock(mutex);
        return reasons.size() == 2;
    };
    tarvex::testing::eventually(heard);
    std::lock_guard lock(mutex);
    EXPECT_EQ(reasons, (std::vector<std::string>{"invalidInput", "timeout"}));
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

// Everything a chunked request sends counts against its bounds: its chunk-size lines, their
// extensions and its trailer as well as its data. Each flood is answered 431 or 413, and the
// server (the whole program) is still there to answer the next request. A server whose head room
// holds a trailer field too large for a header field answers it the same way.
TEST_F(LoopbackServerTest, ChunkedFramingCountsAgainstTheBoundsAndNoFloodEndsTheServer)
{
    struct Server {
        char const* name;
        std::size_t header_limit;
    };
    for (auto const& config : {Server{"the default head room", 8 << 10}, Server{"head room past a field's", 256 << 10}}) {
        SCOPED_TRACE(config.name);
        LoopbackOptions options;
        options.header_limit = config.header_limit;
        start(options);
        auto const head = "POST /x HTTP/1.1\r\nHost: " + bound("127.0.0.1") + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        for (auto const& flood : tarvex::testing::chunked_floods(options.body_limit)) {
            if (config.header_limit > (64 << 10) && !flood.name.starts_with("a trailer field"))
                continue; // the room holds the rest: this server is for the one field alone
            auto const reply = tarvex::testing::exchange_on_loopback(server->port(), head + flood.body, 10s).reply;
            EXPECT_EQ(tarvex::testing::reply_status(reply), flood.status) << flood.name << ": " << reply.substr(0, 200);
        }
        auto const after = exchange(request(bound("127.0.0.1")));
        EXPECT_TRUE(after.starts_with("HTTP/1.1 200")) << after;
        // Framing within the bounds is read as before: an extension, a trailer, many chunks.
        auto const framed = tarvex::testing::exchange_on_loopback(
            server->port(), head + "1;a=b\r\nx\r\n1\r\ny\r\n0\r\nX-Trailer: t\r\n\r\n", 10s).reply;
        EXPECT_TRUE(framed.starts_with("HTTP/1.1 200")) << framed;
        server.reset();
    }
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
    // Those that gave way close on their own strands, each soon after its newcomer came in.
    tarvex::testing::eventually([&] { return server->open_connections() <= options.max_connections; });
    EXPECT_LE(server->open_connections(), options.max_connections);
}

// Whether the server closed the socket within the time (nothing is ever sent on it).
bool closed_by_server(tcp::socket& socket, std::chrono::milliseconds limit)
{
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(tarvex::test::time_net(limit).count())) <= 0)
        return false;
    char probe;
    return ::recv(socket.native_handle(), &probe, 1, MSG_DONTWAIT) == 0;
}

// The bound is exact: that many idle connections are all kept; one more makes the oldest give
// way, and only it.
TEST_F(LoopbackServerTest, TheWaitingBoundKeepsExactlyThatManyIdleConnections)
{
    LoopbackOptions options;
    options.max_waiting_connections = 4;
    start(options);
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 4; ++i)
        idle.push_back(connect());
    tarvex::testing::eventually([&] { return server->open_connections() >= 4; });
    ASSERT_EQ(server->open_connections(), 4u);
    for (auto& socket : idle)
        EXPECT_FALSE(closed_by_server(socket, 100ms)) << "a connection within the bound was closed";

    idle.push_back(connect());
    EXPECT_TRUE(closed_by_server(idle.front(), 2s)) << "the oldest stayed past the bound";
    for (std::size_t i = 1; i < idle.size(); ++i)
        EXPECT_FALSE(closed_by_server(idle[i], 100ms)) << "connection " << i;
    EXPECT_EQ(exchange(request(bound("127.0.0.1"))).substr(0, 12), "HTTP/1.1 200");
}

// A request whose head proved its sender is being answered while its body still arrives: a flood
// of newcomers past the waiting bound cuts a request that proved nothing, never that one.
TEST_F(LoopbackServerTest, ARequestWhoseHeadProvedItsSenderIsNotCutWhileItsBodyArrives)
{
    LoopbackOptions options;
    options.max_waiting_connections = 4;
    std::atomic<int> checked{0};
    options.check_head = [&checked](LoopbackRequest const& head) {
        ++checked;
        return LoopbackHeadCheck{head.header("X-Pass") == "yes" ? LoopbackSender::Proved : LoopbackSender::Unknown, {}};
    };
    start(options);
    auto const head = [this](std::string const& pass) {
        return "POST /x HTTP/1.1\r\nHost: " + bound("127.0.0.1") + "\r\nX-Pass: " + pass +
               "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nab";
    };
    auto proved = connect();
    asio::write(proved, asio::buffer(head("yes")));
    auto unproved = connect();
    asio::write(unproved, asio::buffer(head("no")));
    // Both heads were read and judged before the flood comes.
    ASSERT_TRUE(tarvex::testing::eventually([&] { return checked.load() == 2; }));
    std::vector<tcp::socket> flood;
    for (int i = 0; i < 50; ++i)
        flood.push_back(connect());
    EXPECT_TRUE(closed_by_server(unproved, 2s)) << "a request that proved nothing held its place";
    EXPECT_FALSE(closed_by_server(proved, 100ms)) << "the proved request was cut";
    boost::system::error_code error;
    asio::write(proved, asio::buffer(std::string("cd")), error);
    auto answer = read_to_close(proved, 2s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("hello /x")) << answer;
}

// A head that can only be refused is answered before a byte of its body is read: the body is
// never sent, and each answer comes all the same. A head with the token waits for its body, as
// does one on the open route.
TEST_F(LoopbackServerTest, AHeadThatCanOnlyBeRefusedIsAnsweredBeforeItsBody)
{
    std::atomic<int> handled{0};
    LoopbackHandler counting = [&handled](LoopbackRequest request) -> asio::awaitable<LoopbackResponse> {
        ++handled;
        co_return LoopbackResponse{200, {}, "ran " + std::string(request.path())};
    };
    LoopbackOptions options;
    options.body_limit = 4 << 20;
    options.check_head = [](LoopbackRequest const& head) {
        if (head.path() == "/open")
            return LoopbackHeadCheck{};
        if (head.header("X-Pass") == "token-2f9c")
            return LoopbackHeadCheck{LoopbackSender::Proved, {}};
        return LoopbackHeadCheck{LoopbackSender::Refused, LoopbackResponse{401, {}, "unauthorized"}};
    };
    auto started = LoopbackServer::start(runtime.io(), options, counting);
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
    auto const host = "Host: " + bound("127.0.0.1") + "\r\n";
    struct Case {
        std::string name;
        std::string target;
        std::string lines;
        int status; // 0: no answer until the body came
    };
    std::vector<Case> const cases = {
        {"no token", "/x", host, 401},
        {"wrong token", "/x", host + "X-Pass: nope\r\n", 401},
        {"last byte differing", "/x", host + "X-Pass: token-2f9d\r\n", 401},
        {"two Host", "/x", host + "X-Pass: token-2f9c\r\n" + host, 400},
        {"two Host, the second foreign", "/x", host + "Host: evil.example\r\nX-Pass: token-2f9c\r\n", 400},
        {"two Origin", "/x", host + "Origin: null\r\nOrigin: https://evil.example\r\nX-Pass: token-2f9c\r\n", 400},
        {"two Origin, open route", "/open", host + "Origin: null\r\nOrigin: null\r\n", 400},
        {"token, foreign Host", "/x", "Host: " + bound("evil.example") + "\r\nX-Pass: token-2f9c\r\n", 403},
        {"token, no Host", "/x", "X-Pass: token-2f9c\r\n", 403},
        {"token", "/x", host + "X-Pass: token-2f9c\r\n", 0},
        {"open route", "/open", host, 0},
    };
    std::string const body(2 << 20, 'b');
    for (auto const& c : cases) {
        auto socket = connect();
        auto const head = "POST " + c.target + " HTTP/1.1\r\n" + c.lines + "Content-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        asio::write(socket, asio::buffer(head));
        if (c.status == 0) {
            pollfd ready{socket.native_handle(), POLLIN, 0};
            EXPECT_EQ(::poll(&ready, 1, 300), 0) << c.name << ": answered before its body";
            asio::write(socket, asio::buffer(body));
            auto answer = read_to_close(socket, 5s);
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << c.name << "\n" << answer;
            EXPECT_TRUE(answer.ends_with("ran " + c.target)) << c.name;
            continue;
        }
        auto answer = read_to_close(socket, 3s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.name << "\n" << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.name;
    }
    EXPECT_EQ(handled.load(), 2);
}

// A sender refused at its head that keeps sending the body it announced, in pieces over a while
// (as a client that writes its whole request before it reads does), is never reset: every byte
// goes out and the whole answer comes back, for a refusal by the head check and by the body
// limit alike.
TEST_F(LoopbackServerTest, ARefusedHeadWhoseClientKeepsSendingItsBodyStillGetsTheWholeAnswer)
{
    std::string const refusal(64 << 10, 'r');
    LoopbackOptions options;
    options.body_limit = 4 << 20;
    options.read_timeout = 60s;
    options.check_head = [&refusal](LoopbackRequest const& head) {
        if (head.path() == "/open")
            return LoopbackHeadCheck{};
        return LoopbackHeadCheck{LoopbackSender::Refused, LoopbackResponse{401, {}, refusal}};
    };
    auto started = LoopbackServer::start(runtime.io(), options, hello);
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
    struct Case {
        char const* name;
        std::string target;
        std::size_t announced;
        std::string status;
        std::string body;
    };
    std::vector<Case> const cases = {
        {"refused by the head check", "/x", 2 << 20, "HTTP/1.1 401", refusal},
        {"the body limit announced past", "/open", (4 << 20) + 1, "HTTP/1.1 413", "request body too large"},
    };
    std::string const piece(32 << 10, 'b');
    for (auto const& c : cases) {
        auto socket = connect();
        auto const head = "POST " + c.target + " HTTP/1.1\r\nHost: " + bound("127.0.0.1") +
                          "\r\nContent-Length: " + std::to_string(c.announced) + "\r\n\r\n";
        asio::write(socket, asio::buffer(head));
        std::size_t sent = 0;
        // Past the body limit only the limit is read; the sender stops there.
        auto const to_send = std::min<std::size_t>(c.announced, options.body_limit);
        while (sent < to_send) {
            auto size = std::min(piece.size(), to_send - sent);
            auto n = ::send(socket.native_handle(), piece.data(), size, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << c.name << ": reset after " << sent << " bytes: " << std::strerror(errno);
            sent += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(20ms);
        }
        auto answer = read_to_close(socket, 30s);
        EXPECT_TRUE(answer.starts_with(c.status)) << c.name << "\n" << answer.substr(0, 200);
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << c.name << ": " << answer.size() << " bytes";
    }
}

// A handler that waits on "/hold" until the test lets it go; any other path is answered at once.
class HeldRequests {
public:
    LoopbackHandler handler()
    {
        return [this](LoopbackRequest request) -> asio::awaitable<LoopbackResponse> {
            if (request.path() == "/block") {
                ++blocking_;
                gate_.wait(); // its thread, as a handler stuck in a blocking call holds it
            }
            if (request.path() == "/hold") {
                ++holding_;
                asio::steady_timer pause(co_await asio::this_coro::executor);
                while (gate_.wait_for(0s) != std::future_status::ready) {
                    pause.expires_after(10ms);
                    co_await pause.async_wait(asio::use_awaitable);
                }
            }
            co_return LoopbackResponse{200, {}, "done " + std::string(request.path())};
        };
    }
    void release() { opened_.set_value(); }
    int holding() const { return holding_.load(); }
    int blocking() const { return blocking_.load(); }

private:
    std::promise<void> opened_;
    std::shared_future<void> gate_ = opened_.get_future().share();
    std::atomic<int> holding_{0};
    std::atomic<int> blocking_{0};
};

TEST_F(LoopbackServerTest, AHandlerThatBlocksItsThreadHoldsUpNoOtherConnection)
{
    HeldRequests held;
    auto started = LoopbackServer::start(runtime.io(), {}, held.handler());
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
    auto stuck = connect();
    asio::write(stuck, asio::buffer("GET /block HTTP/1.1\r\nHost: " + bound("127.0.0.1") + "\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(tarvex::testing::eventually([&] { return held.blocking() == 1; }));
    auto began = std::chrono::steady_clock::now();
    auto other = exchange(request(bound("127.0.0.1")), 3s);
    auto waited = std::chrono::steady_clock::now() - began;
    held.release();
    EXPECT_TRUE(other.starts_with("HTTP/1.1 200")) << other;
    EXPECT_LT(waited, tarvex::test::time_net(1s));
    EXPECT_TRUE(read_to_close(stuck, 2s).ends_with("done /block"));
}

TEST_F(LoopbackServerTest, PastTheBoundsIdleConnectionsGiveWayBusyOnesStayAndANewcomerWithoutRoomIsTold503)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &limit);

    HeldRequests held;
    LoopbackOptions options;
    options.max_waiting_connections = 4;
    options.max_connections = 12;
    auto started = LoopbackServer::start(runtime.io(), options, held.handler());
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
    auto const hold = "GET /hold HTTP/1.1\r\nHost: " + bound("127.0.0.1") + "\r\nConnection: close\r\n\r\n";
    std::vector<tcp::socket> busy;
    // Opens `count` more requests that the handler holds, and waits until it holds them all.
    auto hold_more = [&](int count) {
        for (int i = 0; i < count; ++i) {
            busy.push_back(connect());
            asio::write(busy.back(), asio::buffer(hold));
        }
        tarvex::testing::eventually([&] { return held.holding() >= static_cast<int>(busy.size()); });
        return held.holding();
    };
    ASSERT_EQ(hold_more(8), 8);
    // Idle and half-sent connections past their own bound make room for a real request, and
    // they never cost a busy one its answer.
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 50; ++i) {
        idle.push_back(connect());
        if (i % 2 == 0)
            asio::write(idle.back(), asio::buffer(std::string("GET /x HTTP/1.1\r\n")));
    }
    auto answered = exchange(request(bound("127.0.0.1")));
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200")) << answered;
    EXPECT_LE(server->open_connections(), 12u);
    // Every connection busy: the newcomer hears why instead of a reset.
    ASSERT_EQ(hold_more(4), 12);
    auto refused = exchange(request(bound("127.0.0.1")));
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
    held.release();
    for (auto& socket : busy)
        EXPECT_TRUE(read_to_close(socket, 2s).ends_with("done /hold"));
}

// A client that has read its answer to the end may at once use the place its connection held: a
// server still counting it would refuse the next one with no other connection open.
TEST_F(LoopbackServerTest, AnAnsweredConnectionGivesUpItsPlaceBeforeItsClientSeesTheEnd)
{
    LoopbackOptions options;
    options.max_connections = 1;
    start(options);
    for (int round = 0; round < 300; ++round) {
        auto answer = exchange(request(bound("127.0.0.1")));
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << "round " << round << "\n" << answer;
        ASSERT_EQ(server->open_connections(), 0u) << "round " << round;
    }
}

TEST_F(LoopbackServerTest, ARequestCutShortByAHalfCloseIsAnswered)
{
    struct Case {
        char const* name;
        std::string bytes;
    };
    auto cases = [this] {
        auto const host = "Host: " + bound("127.0.0.1") + "\r\n";
        return std::vector<Case>{
            {"a partial request line", "GET /x HT"},
            {"a partial head", "GET /x HTTP/1.1\r\n" + host},
            {"a partial body", "POST /x HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\nabc"},
        };
    };
    start();
    for (auto const& row : cases()) {
        auto answer = exchange_half_closed(row.bytes);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << row.name << "\n" << answer;
    }
    // A connection that sent nothing at all just ends.
    EXPECT_EQ(exchange_half_closed(""), "");

    // A server with its own answer for them gives that one.
    LoopbackOptions options;
    options.incomplete_answer = [] { return LoopbackResponse{400, {}, "own answer"}; };
    start(options);
    for (auto const& row : cases()) {
        auto answer = exchange_half_closed(row.bytes);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << row.name << "\n" << answer;
        EXPECT_TRUE(answer.ends_with("own answer")) << row.name << "\n" << answer;
    }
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
    EXPECT_TRUE(tarvex::testing::eventually([&] { return listening_addresses(server->port()).empty(); }));
    EXPECT_EQ(server->open_connections(), 0u);
}

} // namespace
} // namespace tarvex::http

// The loopback end of an MCP OAuth sign-in: the verdict on each request, the query decoding, the
// pages byte for byte, and the listener as a browser and hostile local clients meet it.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "mcp/oauth/mcp_oauth_callback.hpp"
#include "support/chunked_floods.hpp"
#include "support/loopback_socket.hpp"
#include "support/time_net.hpp"

namespace tarvex::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Verdict = McpOAuthCallbackVerdict;

std::string get(std::string const& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"; }

TEST(McpOAuthCallbackParse, EachRequestGetsTheVerdictOfItsQuery)
{
    struct Case {
        std::string request;
        McpOAuthCallbackOutcome expected;
    };
    McpOAuthCallbackOutcome const ignored{Verdict::Ignored, {}, {}, {}};
    McpOAuthCallbackOutcome const mismatch{Verdict::StateMismatch, {}, {}, {}};
    McpOAuthCallbackOutcome const cancelled{Verdict::Cancelled, {}, {}, {}};
    std::vector<Case> const cases = {
        {get("/favicon.ico"), ignored},
        {get("/oauth/mcp?code=abc&state=S"), {Verdict::Authorized, "abc", "S", {}}},
        {get("/oauth/mcp?code=abc&state=T"), mismatch},
        {get("/oauth/mcp?code=abc"), mismatch},
        {get("/oauth/mcp?error=access_denied&state=S"), cancelled},
        {get("/oauth/mcp?error=access_denied&state=T"), mismatch},
        {get("/oauth/mcp?error=access_denied"), mismatch},
        {get("/oauth/mcp?error=server_error&state=S"), {Verdict::Failed, {}, {}, "授权失败: server_error"}},
        {get("/oauth/mcp?error=a+b%21&state=S"), {Verdict::Failed, {}, {}, "授权失败: a b!"}},
        {get("/oauth/mcp?state=S"), ignored},
        {get("/oauth/mcp?code=x&error=access_denied&state=S"), cancelled},
        {get("/oauth/mcp?code=%20%20&state=S"), ignored},
        {get("/oauth/mcp?code=a+b&state=S"), {Verdict::Authorized, "a b", "S", {}}},
        {get("/oauth/mcp?code=%2G&state=S"), {Verdict::Authorized, "%2G", "S", {}}},
        {get("/oauth/mcp?code=%41&state=S"), {Verdict::Authorized, "A", "S", {}}},
        {get("/oauth/mcp?code=%20x%20&state=S"), {Verdict::Authorized, " x ", "S", {}}},
        {get("/oauth/mcp?state=T&state=S&code=x"), {Verdict::Authorized, "x", "S", {}}},
        {get("/oauth/mcp?state=S&state=T&code=x"), mismatch},
        {get("/oauth/mcp?code=x&code=&state=S"), {Verdict::Authorized, "x", "S", {}}},
        {get("/oauth/mcp?code=x&code=y&state=S"), {Verdict::Authorized, "y", "S", {}}},
        {get("/oauth/mcp?Code=x&STATE=S"), ignored},
        {get("/other?code=x&state=S"), {Verdict::Authorized, "x", "S", {}}},
        {get("/oauth/mcp?code=x&state=%53"), {Verdict::Authorized, "x", "S", {}}},
        {"GET /oauth/mcp?code=x&state=S", {Verdict::Authorized, "x", "S", {}}},
        {"GET\r\n/oauth/mcp?code=x&state=S HTTP/1.1\r\n", ignored},
        {"GET", ignored},
        {"", ignored},
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_mcp_oauth_callback(c.request, "S"), c.expected) << c.request;
}

TEST(McpOAuthCallbackParse, QueryValuesDecodeAsFormsDoAndTheFirstParameterCounts)
{
    struct Decoding {
        std::string raw;
        std::string decoded;
    };
    std::vector<Decoding> const decodings = {
        {"a+b", "a b"}, {"%20%20", "  "}, {"%2G", "%2G"}, {"%41", "A"}, {"%4a%4A", "JJ"},
        {"%", "%"},     {"%4", "%4"},     {"ab%2Bc", "ab+c"}, {"%ZZ%41", "%ZZA"}, {"%ff", "\xEF\xBF\xBD"},
        {"%E6%8E%88", "授"}, {"", ""},
    };
    for (auto const& d : decodings)
        EXPECT_EQ(percent_decode_component(d.raw), d.decoded) << d.raw;

    struct Lookup {
        std::string url;
        std::optional<std::string> state;
    };
    std::vector<Lookup> const lookups = {
        {"https://auth.example/authorize?x=1&state=ab%2Bc", "ab+c"},
        {"https://auth.example/authorize?x=1", std::nullopt},
        {"https://auth.example/authorize?state&x=1", ""},
        {"https://auth.example/authorize", std::nullopt},
        {"https://auth.example/authorize?state=first&state=second", "first"},
        {"https://auth.example/authorize?x=1&state=a#frag", "a#frag"},
        {"https://auth.example/authorize?State=A&xstate=B", std::nullopt},
    };
    for (auto const& l : lookups)
        EXPECT_EQ(find_query_parameter(l.url, "state"), l.state) << l.url;
}

TEST(McpOAuthCallbackPage, TheAnswerIsWrittenByteForByte)
{
    auto const head = std::string("\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                                   "Connection: close\r\n\r\n");
    auto const page = std::string(
        "<!doctype html><html lang=\"zh\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1\"><title>Tarvex</title></head><body "
        "style=\"font-family:-apple-system,system-ui,sans-serif;text-align:center;padding:48px\"><h2>授权完成</h2>"
        "</body></html>");
    EXPECT_EQ(mcp_oauth_callback_response(200, "<h2>授权完成</h2>"), "HTTP/1.1 200 OK" + head + page);
    EXPECT_EQ(mcp_oauth_callback_response(400, "<h2>授权完成</h2>"), "HTTP/1.1 400 Bad Request" + head + page);
    EXPECT_EQ(mcp_oauth_callback_response(500, ""), "HTTP/1.1 500 Bad Request" + head +
                                                       page.substr(0, page.find("<h2>")) + "</body></html>");
}

class McpOAuthCallbackServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = McpOAuthCallbackListener::open(runtime);
        ASSERT_TRUE(opened) << opened.error().message();
        listener = std::move(*opened);
    }

    std::future<McpOAuthCallbackResult> start_wait(std::string state, std::chrono::milliseconds limit = 20s)
    {
        // Armed before the wait, as a run arms it before it opens the browser: requests that come
        // before the wait has begun are kept for it.
        listener->expect(state);
        return asio::co_spawn(runtime.io(), wait_for_mcp_oauth_callback(*listener, std::move(state), limit),
                              asio::use_future);
    }

    tcp::socket connect()
    {
        tcp::socket socket(client_io);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), listener->port()));
        return socket;
    }

    std::string exchange(std::string const& text)
    {
        auto socket = connect();
        asio::write(socket, asio::buffer(text));
        timeval timeout{3, 0};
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

    std::string visit(std::string const& target, std::string const& host = "")
    {
        auto const named = host.empty() ? "127.0.0.1:" + std::to_string(listener->port()) : host;
        return exchange("GET " + target + " HTTP/1.1\r\nHost: " + named + "\r\n\r\n");
    }

    Runtime runtime{2, 2};
    asio::io_context client_io;
    std::unique_ptr<McpOAuthCallbackListener> listener;
};

TEST_F(McpOAuthCallbackServer, StrayAndHostileRequestsAreAnsweredWhileTheWaitGoesOnToTheRedirect)
{
    EXPECT_EQ(listener->redirect_uri(), "http://127.0.0.1:" + std::to_string(listener->port()) + "/oauth/mcp");
    auto waiting = start_wait("S-1");
    auto favicon = visit("/favicon.ico");
    EXPECT_TRUE(favicon.starts_with("HTTP/1.1 204 No Content\r\n")) << favicon;
    EXPECT_NE(favicon.find("Connection: close\r\n"), std::string::npos) << favicon;
    auto foreign = visit("/oauth/mcp?code=x&state=S-1", "evil.example:" + std::to_string(listener->port()));
    EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403")) << foreign;
    auto huge = visit("/oauth/mcp?code=x&state=S-1&pad=" + std::string(4100, 'p'));
    EXPECT_TRUE(huge.starts_with("HTTP/1.1 431")) << huge;
    auto wrong = visit("/oauth/mcp?code=x&state=T");
    EXPECT_TRUE(wrong.starts_with("HTTP/1.1 400 Bad Request\r\n")) << wrong;
    EXPECT_TRUE(wrong.ends_with(mcp_oauth_callback_page("<h2>授权校验失败</h2><p>state 不匹配，请回到应用重试。</p>")));
    auto refused_wrong = visit("/oauth/mcp?error=access_denied&state=T");
    EXPECT_TRUE(refused_wrong.starts_with("HTTP/1.1 400")) << refused_wrong;
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout);

    auto right = visit("/oauth/mcp?code=the-code&state=S-1");
    EXPECT_TRUE(right.starts_with("HTTP/1.1 200 OK\r\n")) << right;
    for (auto const* header : {"Content-Type: text/html; charset=utf-8\r\n", "Cache-Control: no-store\r\n",
                               "Connection: close\r\n", "Content-Length: "})
        EXPECT_NE(right.find(header), std::string::npos) << header;
    EXPECT_TRUE(right.ends_with(
        mcp_oauth_callback_page("<h2>授权完成</h2><p>已成功授权 Tarvex，可以关闭此页面回到应用。</p>")));
    ASSERT_EQ(waiting.wait_for(tarvex::test::time_net(5s)), std::future_status::ready);
    auto result = waiting.get();
    EXPECT_EQ(result.end, McpOAuthCallbackEnd::Code);
    EXPECT_EQ(result.code, "the-code");
    EXPECT_EQ(result.state, "S-1");
}

// No request of a redirect needs a body: one that announces a body and sends only its head is
// answered all the same, the redirect itself too.
TEST_F(McpOAuthCallbackServer, EveryRequestIsAnsweredFromItsHeadItsBodyUnread)
{
    auto waiting = start_wait("S-2");
    auto const head = [&](std::string const& method, std::string const& target) {
        return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener->port()) +
               "\r\nContent-Length: 500000\r\n\r\n";
    };
    auto stray = exchange(head("POST", "/favicon.ico"));
    EXPECT_TRUE(stray.starts_with("HTTP/1.1 204")) << stray;
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    auto right = exchange(head("GET", "/oauth/mcp?code=c-2&state=S-2"));
    EXPECT_TRUE(right.starts_with("HTTP/1.1 200")) << right;
    ASSERT_EQ(waiting.wait_for(tarvex::test::time_net(5s)), std::future_status::ready);
    EXPECT_EQ(waiting.get().code, "c-2");
}

// Chunked bodies whose framing passes every bound are answered from their head, none of them
// read, and the wait goes on to the redirect.
TEST_F(McpOAuthCallbackServer, ChunkedFloodsAreAnsweredFromTheirHeadAndTheWaitGoesOn)
{
    auto waiting = start_wait("S-3");
    auto const head = "POST /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(listener->port()) + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (auto const& flood : tarvex::testing::chunked_floods(64 << 10)) {
        auto const reply = tarvex::testing::exchange_on_loopback(listener->port(), head + flood.body, 10s).reply;
        EXPECT_EQ(tarvex::testing::reply_status(reply), 204u) << flood.name << ": " << reply.substr(0, 200);
    }
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(visit("/oauth/mcp?code=c-3&state=S-3").starts_with("HTTP/1.1 200"));
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get().code, "c-3");
}

TEST_F(McpOAuthCallbackServer, TenSilentConnectionsDoNotHoldBackTheRedirect)
{
    auto waiting = start_wait("S");
    std::vector<tcp::socket> silent;
    for (int i = 0; i < 10; ++i)
        silent.push_back(connect());
    auto began = std::chrono::steady_clock::now();
    auto right = visit("/oauth/mcp?code=c&state=S");
    EXPECT_TRUE(right.starts_with("HTTP/1.1 200")) << right;
    ASSERT_EQ(waiting.wait_for(tarvex::test::time_net(5s)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - began, tarvex::test::time_net(2s));
    EXPECT_EQ(waiting.get().code, "c");
}

// A browser may come back before the run begins its wait: armed first, the listener keeps the
// redirect for it; unarmed, it turns the redirect away.
TEST_F(McpOAuthCallbackServer, ARedirectBeforeTheWaitIsKeptOnceTheListenerIsArmed)
{
    EXPECT_TRUE(visit("/oauth/mcp?code=early&state=S").starts_with("HTTP/1.1 400")); // not armed yet
    listener->expect("S");
    auto right = visit("/oauth/mcp?code=c&state=S");
    EXPECT_TRUE(right.starts_with("HTTP/1.1 200")) << right;
    auto waiting = asio::co_spawn(runtime.io(), wait_for_mcp_oauth_callback(*listener, "S", 20s), asio::use_future);
    ASSERT_EQ(waiting.wait_for(tarvex::test::time_net(5s)), std::future_status::ready);
    auto result = waiting.get();
    EXPECT_EQ(result.end, McpOAuthCallbackEnd::Code);
    EXPECT_EQ(result.code, "c");
}

TEST_F(McpOAuthCallbackServer, ARefusalCancelsAndAnotherErrorFails)
{
    auto cancelling = start_wait("S");
    auto cancelled_page = visit("/oauth/mcp?error=access_denied&state=S");
    EXPECT_TRUE(cancelled_page.starts_with("HTTP/1.1 200")) << cancelled_page;
    EXPECT_NE(cancelled_page.find("<h2>已取消授权</h2>"), std::string::npos);
    EXPECT_EQ(cancelling.get().end, McpOAuthCallbackEnd::Cancelled);

    auto reopened = McpOAuthCallbackListener::open(runtime);
    ASSERT_TRUE(reopened);
    listener = std::move(*reopened);
    auto failing = start_wait("S");
    auto failed_page = visit("/oauth/mcp?error=server_error&state=S");
    EXPECT_TRUE(failed_page.starts_with("HTTP/1.1 400")) << failed_page;
    EXPECT_NE(failed_page.find("<h2>授权未完成</h2><p>请回到 Tarvex 查看提示。</p>"), std::string::npos);
    auto failed = failing.get();
    EXPECT_EQ(failed.end, McpOAuthCallbackEnd::Failed);
    EXPECT_EQ(failed.message, "授权失败: server_error");
}

TEST_F(McpOAuthCallbackServer, NoRedirectEndsAtTheDeadlineWhateverSilentClientsDo)
{
    EXPECT_EQ(mcp_oauth_callback_wait, 180s);
    auto began = std::chrono::steady_clock::now();
    auto waiting = start_wait("S", 400ms);
    auto silent = connect();
    auto result = waiting.get();
    auto const took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(result.end, McpOAuthCallbackEnd::Failed);
    EXPECT_EQ(result.message, "OAuth 授权超时，请重试。");
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, tarvex::test::time_net(3s));
}

TEST_F(McpOAuthCallbackServer, RequestsBeforeTheWaitCannotSettleIt)
{
    auto early = visit("/oauth/mcp?code=x&state=");
    EXPECT_TRUE(early.starts_with("HTTP/1.1 400")) << early;
    auto waiting = start_wait("S");
    EXPECT_TRUE(visit("/oauth/mcp?code=y&state=S").starts_with("HTTP/1.1 200"));
    EXPECT_EQ(waiting.get().code, "y");
}

} // namespace
} // namespace tarvex::mcp

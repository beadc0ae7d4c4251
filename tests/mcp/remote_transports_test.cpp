// The remote transports against the reference "everything" server over HTTP
// (tests/fixtures/mcp/everything_http.mjs) and its hostile modes: streamable HTTP with its
// session header, retries and refusals; legacy SSE with its endpoint events, queue, frame bound
// and strict stream.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "mcp/client/legacy_sse_transport.hpp"
#include "mcp/client/remote_address_policy.hpp"
#include "mcp/import/mcp_enable_failure.hpp"
#include "mcp_fixture.hpp"
#include "support/capture_log.hpp"
#include "support/eventually.hpp"

extern char** environ;

namespace tarvex::mcp::client {
namespace {

using namespace mcp::testing;
using namespace std::chrono_literals;
using json = nlohmann::json;

McpServerConfig streamable(std::string url, std::map<std::string, std::string> headers = {},
                           std::optional<std::string> token = std::nullopt)
{
    return McpServerConfig{"remote", McpStreamableHttpTransport{std::move(url), std::move(headers), std::move(token)},
                           false, {}, McpToolSecurityPolicy::AllAsk};
}

McpServerConfig legacy_sse(std::string url, std::map<std::string, std::string> headers = {})
{
    return McpServerConfig{"remote-sse", McpSseTransport{std::move(url), std::move(headers)}, false, {},
                           McpToolSecurityPolicy::AllAsk};
}

std::string first_text(Result<McpToolCallResult> const& called)
{
    if (!called)
        return "error: " + called.error().message();
    if (called->content.empty() || !std::holds_alternative<McpTextContent>(called->content.front()))
        return "not text";
    return std::get<McpTextContent>(called->content.front()).text;
}

bool logged(tarvex::testing::CaptureLog const& capture, std::string const& message)
{
    for (auto const& event : capture.with_target("tarvex::mcp::client"))
        if (event.message == message)
            return true;
    return false;
}

// Waits up to two seconds: the transport's own coroutines log a stream's end, and the failure
// they caused can reach the caller first.
std::optional<tarvex::testing::CapturedEvent> find_event(tarvex::testing::CaptureLog const& capture,
                                                         std::string const& message)
{
    std::optional<tarvex::testing::CapturedEvent> found;
    tarvex::testing::eventually([&] {
        for (auto const& event : capture.with_target("tarvex::mcp::client"))
            if (event.message == message) {
                found = event;
                return true;
            }
        return false;
    }, std::chrono::milliseconds(20));
    return found;
}

class RemoteTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::exists(peer_entry("server-everything")))
            << "the reference servers are missing (build the mcp_test_peers target)";
    }
    Runtime runtime{3, 2};
};

TEST_F(RemoteTransportTest, StreamableHttpConnectsListsCallsAndKeepsItsSession)
{
    HttpFixture server("normal");
    {
        McpClientConnection connection(runtime);
        auto info = run(runtime, connection.connect_mcp_server(streamable(server.url("/mcp"), {{"X-Custom", "yes"}}, "")));
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_EQ(info->name, "mcp-servers/everything");
        auto tools = run(runtime, connection.list_mcp_tools());
        ASSERT_TRUE(tools) << tools.error().message();
        EXPECT_TRUE(std::any_of(tools->begin(), tools->end(), [](auto const& tool) { return tool.name == "echo"; }));
        auto called = run(runtime, connection.call_mcp_tool("echo", {{"message", "hi"}}));
        EXPECT_EQ(first_text(called), "Echo: hi");
        ASSERT_TRUE(run(runtime, connection.close_mcp_connection()));
    }
    auto requests = server.requests();
    ASSERT_GE(requests.size(), 5u);
    auto const& first = requests.front();
    EXPECT_EQ(first["rpc"], "initialize");
    EXPECT_TRUE(first["session"].is_null());
    EXPECT_TRUE(first["version"].is_null());
    EXPECT_TRUE(first["authorization"].is_null()); // an empty token sends none
    EXPECT_EQ(first["accept"], "application/json, text/event-stream");
    EXPECT_EQ(first["custom"], "yes");
    auto session = requests[1]["session"];
    ASSERT_TRUE(session.is_string());
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i]["session"], session) << requests[i].dump();
        EXPECT_EQ(requests[i]["version"], "2025-11-25") << requests[i].dump();
        EXPECT_EQ(requests[i]["method"], i + 1 == requests.size() ? "DELETE" : "POST") << requests[i].dump();
    }

    McpClientConnection with_token(runtime);
    ASSERT_TRUE(run(runtime, with_token.connect_mcp_server(streamable(server.url("/mcp"), {}, "tok-1"))));
    EXPECT_EQ(server.requests().back()["authorization"], "Bearer tok-1");
}

// A call whose caller gives up first (as the UI action's own limit does) is cancelled at the
// server, on both remote transports, with the program's own limits.
TEST_F(RemoteTransportTest, ACallItsCallerAbandonsIsCancelledAtTheServer)
{
    for (std::string path : {"/mcp", "/sse"}) {
        HttpFixture server("call-silent");
        McpClientConnection connection(runtime);
        auto config = path == "/mcp" ? streamable(server.url(path)) : legacy_sse(server.url(path));
        ASSERT_TRUE(run(runtime, connection.connect_mcp_server(config))) << path;
        {
            AbandonedCall call(runtime, connection, "echo");
            ASSERT_TRUE(eventually([&] { return !server.requests_for("tools/call").empty(); })) << path;
        }
        EXPECT_TRUE(eventually([&] { return !server.requests_for("notifications/cancelled").empty(); })) << path;
        auto calls = server.requests_for("tools/call");
        auto cancelled = server.requests_for("notifications/cancelled");
        ASSERT_EQ(calls.size(), 1u) << path;
        ASSERT_EQ(cancelled.size(), 1u) << path;
        EXPECT_EQ(cancelled[0]["params"], (json{{"requestId", calls[0]["id"]}, {"reason", "request cancelled"}})) << path;
        ASSERT_TRUE(run(runtime, connection.close_mcp_connection())) << path;
    }
}

TEST_F(RemoteTransportTest, StreamableHttpRetriesOnlyTransientFailuresWithItsPauses)
{
    struct Case {
        std::string mode;
        std::size_t attempts;
        std::chrono::milliseconds at_least;
    };
    std::vector<Case> cases = {
        {"fail503", 3, 1250ms}, {"fail401", 1, 0ms}, {"redirect", 1, 0ms}, {"huge", 1, 0ms}, {"endless", 1, 0ms},
    };
    for (auto const& c : cases) {
        HttpFixture server(c.mode);
        McpClientConnection connection(runtime);
        auto started = std::chrono::steady_clock::now();
        auto info = run(runtime, connection.connect_mcp_server(streamable(server.url("/mcp"))));
        auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(info) << c.mode;
        EXPECT_EQ(info.error().kind(), AppErrorKind::Internal) << c.mode;
        EXPECT_EQ(info.error().message(), "MCP HTTP 初始化失败") << c.mode;
        EXPECT_EQ(server.requests_for("initialize").size(), c.attempts) << c.mode;
        EXPECT_GE(elapsed, c.at_least) << c.mode;
        EXPECT_LT(elapsed, tarvex::test::time_net(10s)) << c.mode;
        for (auto const& request : server.requests())
            EXPECT_EQ(request["path"], "/mcp") << c.mode << ": a redirect was followed";
        if (c.mode == "endless") {
            // The client gave up on the endless event and hung up instead of reading on.
            tarvex::testing::eventually([&] { return server.noticed("endless closed"); });
            EXPECT_TRUE(server.noticed("endless closed"));
        }
    }
}

// Each message of an answer's stream is bounded, the stream is not: 3,000 notifications of the
// reference SDK's server before the answer, more than one message's bound in all, pass on both
// transports (one message over the bound fails: "huge" and "endless" above).
TEST_F(RemoteTransportTest, AnAnswerStreamPastOneMessagesBoundIsReadWhole)
{
    for (std::string path : {"/mcp", "/sse"}) {
        HttpFixture server("chatty");
        McpClientConnection connection(runtime);
        auto config = path == "/mcp" ? streamable(server.url(path)) : legacy_sse(server.url(path));
        ASSERT_TRUE(run(runtime, connection.connect_mcp_server(config))) << path;
        EXPECT_EQ(first_text(run(runtime, connection.call_mcp_tool("chatter", json::object()))), "chatted 3000") << path;
        ASSERT_TRUE(run(runtime, connection.close_mcp_connection())) << path;
    }
}

TEST_F(RemoteTransportTest, StreamableHttpListingRetriesTwoBadGatewaysThenSucceeds)
{
    HttpFixture server("list502");
    McpClientConnection connection(runtime);
    ASSERT_TRUE(run(runtime, connection.connect_mcp_server(streamable(server.url("/mcp")))));
    auto started = std::chrono::steady_clock::now();
    auto tools = run(runtime, connection.list_mcp_tools());
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(tools) << tools.error().message();
    EXPECT_FALSE(tools->empty());
    EXPECT_EQ(server.requests_for("tools/list").size(), 3u);
    EXPECT_GE(elapsed, 1250ms);
}

TEST_F(RemoteTransportTest, StreamableHttpTimeOutsAndCallFailuresCarryTheirTexts)
{
    HttpFixture silent("silent");
    McpTimingPolicy silent_timing; // the server never answers
    silent_timing.http_budget = 1000ms;
    McpClientConnection connection(runtime, silent_timing);
    auto info = run(runtime, connection.connect_mcp_server(streamable(silent.url("/mcp"))));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), AppErrorKind::Timeout);
    EXPECT_EQ(info.error().message(), "MCP HTTP 初始化超时 (1s)");

    HttpFixture server("normal");
    McpTimingPolicy slow_timing; // the operation lasts five seconds
    slow_timing.call_limit = 800ms;
    McpClientConnection slow_call(runtime, slow_timing);
    ASSERT_TRUE(run(runtime, slow_call.connect_mcp_server(streamable(server.url("/mcp")))));
    auto called = run(runtime, slow_call.call_mcp_tool("trigger-long-running-operation", {{"duration", 5}, {"steps", 5}}));
    ASSERT_FALSE(called);
    EXPECT_TRUE(called.error().message().starts_with("调用 MCP 工具失败: ")) << called.error().message();
    // Only a server reached with an OAuth grant hears of tokens.
    EXPECT_EQ(called.error().message().find("OAuth"), std::string::npos) << called.error().message();
    auto with_grant = streamable(server.url("/mcp"), {}, "granted");
    std::get<McpStreamableHttpTransport>(with_grant.transport).oauth = true;
    McpClientConnection granted(runtime, slow_timing);
    ASSERT_TRUE(run(runtime, granted.connect_mcp_server(with_grant)));
    auto expired = run(runtime, granted.call_mcp_tool("trigger-long-running-operation", {{"duration", 5}, {"steps", 5}}));
    ASSERT_FALSE(expired);
    EXPECT_TRUE(expired.error().message().ends_with(std::string(mcp_reauthorize_hint))) << expired.error().message();

    McpTimingPolicy defaults;
    EXPECT_EQ(defaults.http_budget, 30s);
    EXPECT_EQ(defaults.first_backoff, 250ms);
    EXPECT_EQ(defaults.second_backoff, 1s);
    EXPECT_EQ(defaults.sse_handshake, 30s);
    EXPECT_EQ(defaults.sse_head_limit, 30s);
    EXPECT_EQ(defaults.sse_post_limit, 30s);
    EXPECT_EQ(defaults.dns_limit, 30s);
}

// An answer's event stream that ends before the answer: resumed with a GET from the last event
// id after the server's retry advice, up to three times in a row without a new event id, or
// failed at once when nothing can resume it. The call's own limit is one that no case may reach.
TEST_F(RemoteTransportTest, AnAnswerStreamEndedEarlyIsResumedOrFailsAtOnce)
{
    struct Case {
        std::string mode;
        std::string text; // the tool's text, or a part of the failure's
        std::vector<std::string> resumed_from; // the Last-Event-ID of each GET
        std::chrono::milliseconds at_least;
    };
    std::vector<Case> const cases = {
        {"cut-resumable", "Echo: resumed", {"prime-1"}, 400ms},
        {"cut-fruitless", "the event stream ended before answering; 3 resumptions brought nothing",
         {"prime-1", "prime-1", "prime-1"}, 1200ms},
        // Each resumption brings a new id and no answer: the count of fruitless ones starts again.
        {"cut-creeping", "Echo: resumed", {"prime-1", "prime-2", "prime-3", "prime-4"}, 1600ms},
        {"cut-get-405", "resuming the event stream failed: HTTP 405: unexpected status", {"prime-1"}, 400ms},
        {"cut-no-id", "the server ended the event stream before answering and gave no event id to resume it", {}, 0ms},
    };
    for (auto const& c : cases) {
        HttpFixture server(c.mode);
        McpTimingPolicy timing;
        timing.call_limit = 8s;
        McpClientConnection connection(runtime, timing);
        ASSERT_TRUE(run(runtime, connection.connect_mcp_server(streamable(server.url("/mcp"))))) << c.mode;
        auto started = std::chrono::steady_clock::now();
        auto called = run(runtime, connection.call_mcp_tool("echo", {{"message", "x"}}));
        auto elapsed = std::chrono::steady_clock::now() - started;
        if (c.text.starts_with("Echo: "))
            EXPECT_EQ(first_text(called), c.text) << c.mode;
        else
            EXPECT_NE(first_text(called).find(c.text), std::string::npos) << c.mode << ": " << first_text(called);
        EXPECT_GE(elapsed, c.at_least) << c.mode;
        EXPECT_LT(elapsed, tarvex::test::time_net(5s)) << c.mode;
        auto const posted = server.requests_for("tools/call");
        ASSERT_EQ(posted.size(), 1u) << c.mode;
        std::vector<std::string> resumed_from;
        for (auto const& request : server.requests()) {
            if (request["method"] != "GET")
                continue;
            resumed_from.push_back(request["lastEventId"].is_string() ? request["lastEventId"].get<std::string>() : "none");
            EXPECT_EQ(request["accept"], "text/event-stream") << c.mode;
            EXPECT_EQ(request["session"], posted[0]["session"]) << c.mode;
        }
        EXPECT_EQ(resumed_from, c.resumed_from) << c.mode;
        ASSERT_TRUE(run(runtime, connection.close_mcp_connection())) << c.mode;
    }
}

// A notification has no answer: a 200 with a JSON body is heard out and dropped. An answer to
// a request without its id is still refused.
TEST_F(RemoteTransportTest, ABodyAnsweringANotificationIsIgnoredButARequestNeedsItsAnswer)
{
    for (std::string mode : {"notify-200-empty", "notify-200-result"}) {
        tarvex::testing::CaptureLog capture;
        HttpFixture server(mode);
        McpClientConnection connection(runtime);
        auto info = run(runtime, connection.connect_mcp_server(streamable(server.url("/mcp"))));
        ASSERT_TRUE(info) << mode << ": " << info.error().message();
        EXPECT_EQ(server.requests_for("notifications/initialized").size(), 1u) << mode;
        EXPECT_TRUE(find_event(capture, "ignored the body of an answer to an MCP notification")) << mode;
        EXPECT_EQ(first_text(run(runtime, connection.call_mcp_tool("echo", {{"message", "on"}}))), "Echo: on") << mode;
        ASSERT_TRUE(run(runtime, connection.close_mcp_connection())) << mode;
    }

    HttpFixture server("answer-no-id");
    McpClientConnection connection(runtime);
    ASSERT_TRUE(run(runtime, connection.connect_mcp_server(streamable(server.url("/mcp")))));
    auto called = run(runtime, connection.call_mcp_tool("echo", {{"message", "x"}}));
    EXPECT_NE(first_text(called).find("MCP 服务器发来的消息无法读取: not a JSON-RPC message"), std::string::npos)
        << first_text(called);
}

TEST_F(RemoteTransportTest, RefusedHeadersAndAddressesSendNothing)
{
    HttpFixture server("normal");
    auto resolver = [](std::string const& host, std::uint16_t) -> Result<std::vector<boost::asio::ip::address>> {
        if (host == "pinned.test")
            return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
        if (host == "private.test")
            return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("10.0.0.5")};
        return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1"),
                                                     boost::asio::ip::make_address("93.184.216.34")};
    };
    struct Case {
        McpServerConfig config;
        std::string refusal;
    };
    auto port = std::to_string(server.port());
    std::vector<Case> cases = {
        {streamable(server.url("/mcp"), {{"X-Line", "a\nb"}}), "MCP HTTP header value rejected"},
        {streamable(server.url("/mcp"), {{"Bad Name", "v"}}), "MCP HTTP header name rejected"},
        {legacy_sse(server.url("/sse"), {{"X-Line", "a\rb"}}), "MCP HTTP header value rejected"},
        {streamable("http://private.test:" + port + "/mcp"), "remote MCP DNS resolved to an unsafe or mixed address set"},
        {streamable("https://private.test:" + port + "/mcp"), "remote MCP DNS resolved to an unsafe or mixed address set"},
        {legacy_sse("https://mixed.test:" + port + "/sse"), "remote MCP DNS resolved to an unsafe or mixed address set"},
        {streamable("http://user:pw@127.0.0.1:" + port + "/mcp"), "remote MCP URL must not contain credentials"},
        {legacy_sse("http://127.0.0.1:" + port + "/sse#x"), "remote MCP URL must not contain a fragment"},
        {streamable("ws://127.0.0.1:" + port + "/mcp"), "remote MCP URL must use HTTP or HTTPS"},
    };
    for (auto const& c : cases) {
        McpClientConnection connection(runtime, McpTimingPolicy{}, resolver);
        auto info = run(runtime, connection.connect_mcp_server(c.config));
        ASSERT_FALSE(info) << c.refusal;
        EXPECT_EQ(info.error().message(), c.refusal);
    }
    EXPECT_TRUE(server.requests().empty());

    // A name the system cannot resolve reaches the fixture through the approved address alone.
    McpClientConnection pinned(runtime, McpTimingPolicy{}, resolver);
    auto info = run(runtime, pinned.connect_mcp_server(streamable("http://pinned.test:" + port + "/mcp")));
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(server.requests_for("initialize").size(), 1u);
}

TEST_F(RemoteTransportTest, LegacySseConnectsListsCallsAndFollowsASecondEndpoint)
{
    for (std::string mode : {"normal", "sse-second-endpoint", "sse-frame-exact", "sse-wide-space"}) {
        HttpFixture server(mode);
        McpClientConnection connection(runtime);
        auto info = run(runtime, connection.connect_mcp_server(legacy_sse(server.url("/sse"), {{"X-Custom", "yes"}})));
        ASSERT_TRUE(info) << mode << ": " << info.error().message();
        EXPECT_EQ(info->name, "mcp-servers/everything");
        auto tools = run(runtime, connection.list_mcp_tools());
        ASSERT_TRUE(tools) << mode;
        EXPECT_EQ(first_text(run(runtime, connection.call_mcp_tool("echo", {{"message", "sse"}}))), "Echo: sse") << mode;
        ASSERT_TRUE(run(runtime, connection.close_mcp_connection()));
        // Closing ends the event stream too, though the server has nothing more to send.
        bool const stream_closed = tarvex::testing::eventually([&] { return server.noticed("sse closed"); });
        EXPECT_TRUE(stream_closed) << mode;
        auto requests = server.requests();
        ASSERT_GE(requests.size(), 4u) << mode;
        EXPECT_EQ(requests[0]["method"], "GET");
        EXPECT_EQ(requests[0]["accept"], "text/event-stream");
        EXPECT_EQ(requests[0]["custom"], "yes");
        EXPECT_EQ(requests[1]["rpc"], "initialize");
        EXPECT_EQ(requests[1]["path"], "/message");
        EXPECT_EQ(requests[1]["accept"], "application/json, text/event-stream");
        std::string later = mode == "sse-second-endpoint" ? "/message2" : "/message";
        for (std::size_t i = 2; i < requests.size(); ++i)
            EXPECT_EQ(requests[i]["path"], later) << mode << ": " << requests[i].dump();
    }
}

TEST_F(RemoteTransportTest, HostileLegacySseServersEndOnlyTheirOwnConnection)
{
    HttpFixture good("normal");
    McpClientConnection bystander(runtime);
    ASSERT_TRUE(run(runtime, bystander.connect_mcp_server(legacy_sse(good.url("/sse")))));

    struct Case {
        std::string mode;
        std::string warning;
        std::string error_field; // the start of the warning's `error`, when it has one
        bool never_posts; // no endpoint was ever accepted
    };
    std::vector<Case> cases = {
        {"sse-frame-over", "closed MCP legacy SSE stream after oversized JSON-RPC frame", "", false},
        {"sse-other-origin", "invalid MCP SSE endpoint", "SSE endpoint URL 无效: http://127.0.0.1:1/message", true},
        {"sse-no-endpoint", "MCP legacy SSE endpoint unavailable", "SSE endpoint 尚未就绪", true},
        {"sse-bad-line", "MCP legacy SSE stream failed", "", false},
        {"sse-unknown-field", "MCP legacy SSE stream failed", "", false},
    };
    for (auto const& c : cases) {
        tarvex::testing::CaptureLog capture;
        HttpFixture server(c.mode);
        // Only the server that never names a usable endpoint is waited for until the handshake's
        // limit; the others end the handshake themselves.
        McpTimingPolicy timing;
        if (c.mode == "sse-other-origin")
            timing.sse_handshake = 1500ms;
        McpClientConnection connection(runtime, timing);
        auto info = run(runtime, connection.connect_mcp_server(legacy_sse(server.url("/sse"))));
        ASSERT_FALSE(info) << c.mode;
        EXPECT_TRUE(info.error().message().starts_with("MCP SSE 初始化")) << c.mode << ": " << info.error().message();
        auto event = find_event(capture, c.warning);
        ASSERT_TRUE(event) << c.mode;
        if (!c.error_field.empty()) {
            EXPECT_TRUE(event->fields["error"].starts_with(c.error_field)) << c.mode << ": " << event->fields["error"];
        }
        if (c.mode == "sse-frame-over") {
            EXPECT_EQ(event->fields["frame_bytes"], "1048577");
            EXPECT_EQ(event->fields["max_frame_bytes"], "1048576");
        }
        if (c.never_posts) {
            EXPECT_EQ(server.requests().size(), 1u) << c.mode; // the GET alone
        }
    }
    EXPECT_EQ(first_text(run(runtime, bystander.call_mcp_tool("echo", {{"message", "still"}}))), "Echo: still");
}

// A refused POST fails its own call at once, with the POST's words, and ends the sender; the next
// call finds no way to the server, opens a new stream for itself and is sent there.
TEST_F(RemoteTransportTest, LegacySsePostFailureEndsTheSenderAndAnUnreadablePayloadIsLoggedInPart)
{
    tarvex::testing::CaptureLog capture;
    HttpFixture server("sse-post500");
    McpClientConnection connection(runtime);
    ASSERT_TRUE(run(runtime, connection.connect_mcp_server(legacy_sse(server.url("/sse")))));
    auto failed = run(runtime, connection.call_mcp_tool("echo", {{"message", "x"}}));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("SSE POST 失败: HTTP status 500"), std::string::npos)
        << failed.error().message();
    EXPECT_TRUE(logged(capture, "MCP legacy SSE POST failed"));
    EXPECT_EQ(server.requests_for("initialize").size(), 1u); // a server's refusal is no lost stream
    auto again = run(runtime, connection.call_mcp_tool("echo", {{"message", "y"}}));
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("SSE POST 失败: HTTP status 500"), std::string::npos)
        << again.error().message();
    EXPECT_EQ(again.error().message().find(std::string(mcp_reauthorize_hint)), std::string::npos);
    EXPECT_EQ(server.requests_for("initialize").size(), 2u);
    EXPECT_EQ(server.requests_for("tools/call").size(), 2u);
    EXPECT_FALSE(connection.lost_reason()); // the new stream was had: only the tool was refused

    HttpFixture bad_payload("sse-bad-payload");
    McpClientConnection reader(runtime);
    ASSERT_TRUE(run(runtime, reader.connect_mcp_server(legacy_sse(bad_payload.url("/sse")))));
    auto event = find_event(capture, "ignored invalid MCP SSE payload");
    ASSERT_TRUE(event);
    EXPECT_LE(event->fields["payload"].size(), 200u);
    EXPECT_TRUE(event->fields["payload"].starts_with("not json")) << event->fields["payload"];
    EXPECT_EQ(event->fields["payload_bytes"], "309");
}

// The sender holds one message while no endpoint is known and the queue 64 more, each send
// waiting for its POST; the next send fails at once. Releasing the transport ends every wait.
TEST_F(RemoteTransportTest, LegacySseQueuesSixtyFourMessagesBehindTheOneInHand)
{
    tarvex::testing::CaptureLog capture;
    HttpFixture server("sse-other-origin");
    auto client = std::make_shared<RemoteHttpClient const>(RemoteHttpClient{runtime, std::nullopt, {}});
    auto strand = boost::asio::make_strand(runtime.io());
    auto transport = std::make_shared<LegacySseTransport>(client, server.url("/sse"), strand);
    // The stream is open and its only endpoint refused: no message can be posted.
    ASSERT_TRUE(find_event(capture, "invalid MCP SSE endpoint"));
    auto send = [&] {
        auto one = [](std::shared_ptr<LegacySseTransport> sse) -> boost::asio::awaitable<McpSendResult> {
            auto sending = sse->send(json{{"jsonrpc", "2.0"}, {"method", "notifications/n"}});
            co_return co_await std::move(sending);
        };
        return boost::asio::co_spawn(strand, one(transport), boost::asio::use_future);
    };
    std::vector<std::future<McpSendResult>> waiting;
    waiting.push_back(send());
    ASSERT_TRUE(find_event(capture, "MCP legacy SSE message waits for the endpoint")); // the sender took it
    for (int i = 0; i < 64; ++i)
        waiting.push_back(send());
    auto refused = send().get(); // started after the 64: the queue is full
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error.message(), "SSE POST 队列已满");
    EXPECT_EQ(refused.error().refusal, McpSendRefusal::Other); // the way is there, only busy
    for (auto& sent : waiting)
        EXPECT_EQ(sent.wait_for(0s), std::future_status::timeout); // nothing was posted
    auto closing = [](std::shared_ptr<LegacySseTransport> sse) -> boost::asio::awaitable<void> {
        (void)co_await sse->close();
    };
    boost::asio::co_spawn(strand, closing(transport), boost::asio::use_future).get();
    for (auto& sent : waiting)
        EXPECT_FALSE(sent.get());
    EXPECT_EQ(server.requests().size(), 1u); // the GET alone
}

// The head limit bounds only the wait for the stream's head: a quiet stream outlives it. The
// server must meet that limit, so it is the program's own, and the stream stays quiet past it.
TEST_F(RemoteTransportTest, LegacySseStreamOutlivesItsHeadLimit)
{
    HttpFixture server("normal");
    McpClientConnection connection(runtime);
    ASSERT_TRUE(run(runtime, connection.connect_mcp_server(legacy_sse(server.url("/sse")))));
    std::this_thread::sleep_for(McpTimingPolicy{}.sse_head_limit + 1s);
    EXPECT_EQ(first_text(run(runtime, connection.call_mcp_tool("echo", {{"message", "later"}}))), "Echo: later");
}

// A server that forgot the session (it restarted) answers a request naming it 404, or 400 as the
// reference servers and common SSE servers do ("No transport found for sessionId"), while a legacy
// SSE server keeps its stream open: the call starts a new session once and is sent again; when
// that fails too, the error says so in the transport's words, without words about tokens.
TEST_F(RemoteTransportTest, ACallToAForgottenSessionStartsANewOneOnce)
{
    struct Case {
        std::string name;
        std::function<McpServerConfig(HttpFixture const&)> config;
        std::string lost_words;
    };
    std::vector<Case> const cases = {
        {"streamable HTTP", [](HttpFixture const& s) { return streamable(s.url("/mcp")); },
         "已不认识本次会话，重新建立会话失败: "},
        {"legacy SSE", [](HttpFixture const& s) { return legacy_sse(s.url("/sse")); },
         "的事件流已断开，重新连接失败: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        HttpFixture server("normal");
        auto restart = [&](std::string const& query) {
            auto const command = "curl -s -X POST '" + server.url("/restart" + query) + "'";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        };
        auto initializes = [&] { return server.requests_for("initialize").size(); };
        McpClientConnection connection(runtime);
        std::mutex told_mutex;
        std::vector<std::string> told; // the names the health watcher heard, in order
        connection.watch_health([&](std::string const& name) {
            std::lock_guard lock(told_mutex);
            told.push_back(name);
        });
        auto heard = [&] {
            std::lock_guard lock(told_mutex);
            return told.size();
        };
        auto const config = c.config(server);
        ASSERT_TRUE(run(runtime, connection.connect_mcp_server(config)));
        EXPECT_EQ(first_text(run(runtime, connection.call_mcp_tool("echo", {{"message", "one"}}))), "Echo: one");
        for (std::string status : {"404", "400"}) {
            auto const before = initializes();
            restart("?status=" + status);
            auto again = run(runtime, connection.call_mcp_tool("echo", {{"message", status}}));
            EXPECT_EQ(first_text(again), "Echo: " + status) << status;
            EXPECT_EQ(initializes(), before + 1) << status;
            // The new session holds for the calls after it.
            EXPECT_EQ(first_text(run(runtime, connection.call_mcp_tool("echo", {{"message", "next"}}))), "Echo: next");
            EXPECT_EQ(initializes(), before + 1) << status;
        }
        restart("?status=404&refuse=1");
        auto failed = run(runtime, connection.call_mcp_tool("echo", {{"message", "gone"}}));
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().message().starts_with("调用 MCP 工具失败: MCP 服务器 " + config.name + " " +
                                                         c.lost_words))
            << failed.error().message();
        EXPECT_EQ(failed.error().message().find("OAuth"), std::string::npos) << failed.error().message();
        // Each refused call went out once more, the last one not: its new session never came.
        EXPECT_EQ(server.requests_for("tools/call").size(), 8u);
        // A renewed session is no news; the refused one is, with the words the call answered.
        ASSERT_EQ(heard(), 1u);
        EXPECT_EQ(told.front(), connection.server_name());
        auto const lost = connection.lost_reason();
        ASSERT_TRUE(lost);
        EXPECT_EQ("调用 MCP 工具失败: " + *lost, failed.error().message());
        EXPECT_FALSE(run(runtime, connection.call_mcp_tool("echo", {{"message", "still"}})));
        EXPECT_EQ(heard(), 1u); // still lost: nothing new to tell
        // The server takes sessions again: the next call is answered and the loss is over.
        restart("?status=404");
        EXPECT_EQ(first_text(run(runtime, connection.call_mcp_tool("echo", {{"message", "back"}}))), "Echo: back");
        EXPECT_FALSE(connection.lost_reason());
        EXPECT_EQ(heard(), 2u);
        (void)run(runtime, connection.close_mcp_connection());
    }
}

// A server restarted on its port knows no stream or session of the one before: the next call
// renews the way to it once and is answered, on either remote transport. While the server is
// away a call names the server it could not reach; once it is back, calls are answered again.
TEST_F(RemoteTransportTest, AServerRestartedOnItsPortIsReachedAgainAtTheNextCall)
{
    for (bool const sse : {false, true}) {
        SCOPED_TRACE(sse ? "legacy SSE" : "streamable HTTP");
        HttpFixture server("normal");
        auto const config = sse ? legacy_sse(server.url("/sse")) : streamable(server.url("/mcp"));
        McpClientConnection connection(runtime);
        ASSERT_TRUE(run(runtime, connection.connect_mcp_server(config)));
        auto echo = [&](std::string message) {
            return run(runtime, connection.call_mcp_tool("echo", {{"message", std::move(message)}}));
        };
        EXPECT_EQ(first_text(echo("one")), "Echo: one");
        for (int round = 0; round < 2; ++round) {
            server.restart();
            EXPECT_EQ(first_text(echo("again")), "Echo: again") << round;
        }
        EXPECT_EQ(server.requests_for("initialize").size(), 3u); // one for each server
        EXPECT_FALSE(connection.lost_reason());

        server.stop();
        auto away = echo("away");
        ASSERT_FALSE(away);
        EXPECT_TRUE(away.error().message().starts_with("调用 MCP 工具失败: MCP 服务器 " + config.name))
            << away.error().message();
        EXPECT_EQ(away.error().message().find("tarvex::"), std::string::npos) << away.error().message();
        server.start();
        EXPECT_EQ(first_text(echo("back")), "Echo: back");
        EXPECT_FALSE(connection.lost_reason());
        (void)run(runtime, connection.close_mcp_connection());
    }
}

// A tool list too large for one message is refused by the discovery's limits on every transport
// (so the enable's record says "tools_list"), never as a failed start.
TEST_F(RemoteTransportTest, AToolListPastOneMessagesBoundIsRefusedByTheDiscoveryLimits)
{
    struct Case {
        std::string name;
        std::string mode; // of the HTTP fixture; none for the stdio server
        std::function<McpServerConfig(HttpFixture const*)> config;
    };
    std::vector<Case> const cases = {
        {"stdio", "", [](HttpFixture const*) { return scripted_server("oversized-list"); }},
        {"streamable HTTP, JSON", "huge-list", [](HttpFixture const* s) { return streamable(s->url("/mcp")); }},
        {"streamable HTTP, events", "huge-list-events", [](HttpFixture const* s) { return streamable(s->url("/mcp")); }},
        {"legacy SSE", "huge-list", [](HttpFixture const* s) { return legacy_sse(s->url("/sse")); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<HttpFixture> server;
        if (!c.mode.empty())
            server.emplace(c.mode);
        McpClientConnection connection(runtime);
        ASSERT_TRUE(run(runtime, connection.connect_mcp_server(c.config(server ? &*server : nullptr))));
        auto listed = run(runtime, connection.list_mcp_tools());
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind(), AppErrorKind::Validation);
        EXPECT_EQ(listed.error().message(), mcp_discovery_limits_text);
        EXPECT_EQ(classify_mcp_enable_failure(format_app_error(listed.error())).stage, "tools_list");
        (void)run(runtime, connection.close_mcp_connection());
    }
}

// A server's texts are read as the page's are, on every transport: a text a JavaScript server cut
// inside an emoji (JSON.stringify writes its half as a lone "\ud83d") reads as U+FFFD, in an
// answer and in a tool's description. An answer no reader takes (a text that is not UTF-8, nesting
// past the limit) fails its request at once, in words naming why, found by the id written after
// what cannot be read; a notification no reader takes is warned of, and the answer after it
// stands. The call's limit is one no row may reach: a waiting request would meet it instead.
TEST_F(RemoteTransportTest, AServerMessageNoReaderTakesIsReadAsThePageReadsOrAnswersItsRequestAtOnce)
{
    struct Transport {
        std::string name;
        std::function<McpServerConfig(HttpFixture const*)> config; // none for stdio
        bool hand_written; // the peer also writes the answers no reader takes
        std::string utf8_words; // what the answer that is not UTF-8 is refused for
    };
    auto node_stdio = [](HttpFixture const*) {
        McpStdioTransport stdio{(peer_node_dir() / "node").string(),
                                {(fixtures_dir / "cut_text_stdio.mjs").string(), peers_dir.string()},
                                std::nullopt};
        return McpServerConfig{"cut-text", std::move(stdio), false, {}, McpToolSecurityPolicy::AllAsk};
    };
    std::vector<Transport> const transports = {
        {"stdio, Python", [](HttpFixture const*) { return scripted_server("unreadable"); }, true, "ill-formed UTF-8"},
        {"stdio, the reference SDK on Node", node_stdio, false, ""},
        {"streamable HTTP", [](HttpFixture const* s) { return streamable(s->url("/mcp")); }, true, "ill-formed UTF-8"},
        // The event stream itself is refused by its strict reader.
        {"legacy SSE", [](HttpFixture const* s) { return legacy_sse(s->url("/sse")); }, true, "event stream is not UTF-8"},
    };
    std::string const replaced = "\xEF\xBF\xBD";
    for (auto const& transport : transports) {
        SCOPED_TRACE(transport.name);
        tarvex::testing::CaptureLog capture;
        std::optional<HttpFixture> server;
        if (transport.name.find("HTTP") != std::string::npos || transport.name.find("SSE") != std::string::npos)
            server.emplace("unreadable");
        auto const config = transport.config(server ? &*server : nullptr);
        McpTimingPolicy timing;
        timing.call_limit = 30s;
        McpClientConnection connection(runtime, timing);
        ASSERT_TRUE(run(runtime, connection.connect_mcp_server(config)));
        auto call = [&](std::string const& tool) { return first_text(run(runtime, connection.call_mcp_tool(tool, json::object()))); };

        auto tools = run(runtime, connection.list_mcp_tools());
        ASSERT_TRUE(tools) << tools.error().message();
        auto cut = std::ranges::find_if(*tools, [](auto const& tool) { return tool.name == "cut-text"; });
        ASSERT_NE(cut, tools->end());
        EXPECT_EQ(cut->description, "Reports the weather " + replaced);
        EXPECT_EQ(call("cut-text"), "Sunny today " + replaced);
        if (!transport.hand_written)
            continue;

        struct Row {
            std::string tool;
            std::string words; // in the refusal; none when the call is answered
        };
        std::vector<Row> const rows = {
            {"invalid-utf8", transport.utf8_words},
            {"too-deep", "arrays and objects nested deeper than 128 levels"},
        };
        for (auto const& row : rows) {
            auto const refused = call(row.tool);
            EXPECT_TRUE(refused.starts_with("error: 调用 MCP 工具失败: MCP 服务器 " + config.name +
                                            ": MCP 服务器发来的消息无法读取: "))
                << row.tool << ": " << refused;
            EXPECT_NE(refused.find(row.words), std::string::npos) << row.tool << ": " << refused;
            // The server answered: its way stands, and the next call is answered.
            EXPECT_FALSE(connection.lost_reason()) << row.tool;
            EXPECT_EQ(call("cut-text"), "Sunny today " + replaced) << row.tool;
        }
        EXPECT_EQ(call("deep-notice"), "after the notice");
        auto const warned = std::ranges::count_if(capture.with_target("tarvex::mcp::client"), [](auto const& event) {
            return event.level == log::Level::Warn && event.fields.contains("answers") && event.fields.at("answers").empty() &&
                   event.fields.at("error") == "arrays and objects nested deeper than 128 levels";
        });
        EXPECT_EQ(warned, 1) << "the notification that names no request";
        (void)run(runtime, connection.close_mcp_connection());
    }
}

// Arguments the program built with a text that is not UTF-8 have no JSON text: the call fails at
// once in words that say so, on every transport, and nothing is sent or renewed, since no way
// to the server would carry them; the next call goes out on the same way.
TEST_F(RemoteTransportTest, AMessageWithoutJsonTextIsRefusedBeforeAnythingIsSent)
{
    struct Case {
        std::string name;
        std::string mode; // of the HTTP fixture; none for the stdio server
        std::function<McpServerConfig(HttpFixture const*, std::filesystem::path const&)> config;
    };
    std::vector<Case> const cases = {
        {"stdio", "", [](HttpFixture const*, std::filesystem::path const& log) {
             return scripted_server("normal", {log.string()});
         }},
        {"streamable HTTP", "normal", [](HttpFixture const* s, auto const&) { return streamable(s->url("/mcp")); }},
        {"legacy SSE", "normal", [](HttpFixture const* s, auto const&) { return legacy_sse(s->url("/sse")); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory folder;
        auto const log = folder.path() / "scripted.log";
        std::optional<HttpFixture> server;
        if (!c.mode.empty())
            server.emplace(c.mode);
        // What the server received of one method.
        auto received = [&](std::string const& method) {
            if (server)
                return server->requests_for(method).size();
            std::size_t count = 0;
            for (auto const& message : recorded(log))
                count += message.value("method", "") == method;
            return count;
        };
        auto const config = c.config(server ? &*server : nullptr, log);
        McpClientConnection connection(runtime);
        ASSERT_TRUE(run(runtime, connection.connect_mcp_server(config)));
        std::string const bad_text = "ab\xff";
        auto refused = run(runtime, connection.call_mcp_tool("echo", {{"message", bad_text}}));
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message().starts_with("调用 MCP 工具失败: MCP 服务器 " + config.name +
                                                          ": MCP 消息无法编码为 JSON 文本"))
            << refused.error().message();
        EXPECT_EQ(received("tools/call"), 0u);
        EXPECT_EQ(received("initialize"), 1u); // no renewal: the way to the server is as it was
        EXPECT_FALSE(connection.lost_reason());
        EXPECT_EQ(first_text(run(runtime, connection.call_mcp_tool("echo", {{"message", "fine"}}))),
                  server ? "Echo: fine" : R"({"message": "fine"})");
        EXPECT_EQ(received("initialize"), 1u);
        (void)run(runtime, connection.close_mcp_connection());
    }
}

} // namespace
} // namespace tarvex::mcp::client

// The bounded stdio transport over a real pipe: a child writes prepared bytes in pieces and the
// transport frames them. Frame bounds, CR counting, skipped lines, receives abandoned part-way,
// concurrent sends, and close.

#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/text.hpp"
#include "mcp/client/protocol_client.hpp"
#include "mcp/client/stdio_transport.hpp"
#include "mcp_fixture.hpp"
#include "support/capture_log.hpp"
#include "support/time_net.hpp"

namespace tarvex::mcp::client {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace mcp::testing;
using json = nlohmann::json;

std::string message_line(int id, std::size_t pad_to = 0, std::string_view ending = "\n")
{
    std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"p":")";
    std::string tail = R"("}})";
    std::string pad = pad_to > head.size() + tail.size() ? std::string(pad_to - head.size() - tail.size(), 'x') : "";
    return head + pad + tail + std::string(ending);
}

class StdioTransportTest : public ::testing::Test {
protected:
    // A transport whose child writes `bytes` in pieces of `piece` bytes, `pause_ms` apart.
    std::unique_ptr<BoundedStdioTransport> emitting(std::string const& bytes, std::size_t piece = 65536, int pause_ms = 0)
    {
        auto file = folder.path() / ("out-" + std::to_string(files++));
        std::ofstream(file, std::ios::binary) << bytes;
        child::ChildSpec launch_setup;
        launch_setup.program = python();
        launch_setup.arguments = {(fixtures_dir / "emit_file.py").string(), file.string(), std::to_string(piece),
                          std::to_string(pause_ms)};
        auto spawned = spawn_mcp_stdio_process(runtime, strand, launch_setup, {});
        EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().message());
        guard = spawned->guard;
        pid = spawned->child->pid();
        return std::make_unique<BoundedStdioTransport>(std::move(*spawned), strand);
    }

    // Everything received until the end of the stream.
    std::vector<McpIncoming> drain_all(BoundedStdioTransport& transport)
    {
        return on_strand([&]() -> asio::awaitable<std::vector<McpIncoming>> {
            std::vector<McpIncoming> got;
            while (auto message = co_await transport.receive())
                got.push_back(std::move(*message));
            co_return got;
        }());
    }
    // Every message until the end of the stream, where nothing else is expected.
    std::vector<json> drain(BoundedStdioTransport& transport)
    {
        std::vector<json> got;
        for (auto& incoming : drain_all(transport)) {
            EXPECT_TRUE(std::holds_alternative<json>(incoming)) << "an unreadable answer";
            if (auto* message = std::get_if<json>(&incoming))
                got.push_back(std::move(*message));
        }
        return got;
    }

    // The transport is used from its strand, as the client's service task does.
    template <class T>
    T on_strand(asio::awaitable<T> task)
    {
        return asio::co_spawn(strand, std::move(task), asio::use_future).get();
    }

    Runtime runtime{2, 1};
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(runtime.io());
    TempDirectory folder;
    int files = 0;
    std::shared_ptr<ProcessTreeGuard> guard;
    int pid = 0;
};

TEST_F(StdioTransportTest, FrameBoundCountsEveryByteBeforeTheLineFeed)
{
    struct Case {
        std::string name;
        std::string line;
        bool accepted;
    };
    Case const cases[] = {
        {"exactly 1 MiB", message_line(1, max_stdio_frame_bytes), true},
        {"1 MiB and one byte", message_line(1, max_stdio_frame_bytes + 1), false},
        {"1 MiB less one, CR LF", message_line(1, max_stdio_frame_bytes - 1, "\r\n"), true},
        {"1 MiB, CR LF: the CR counts", message_line(1, max_stdio_frame_bytes, "\r\n"), false},
    };
    for (auto const& c : cases) {
        tarvex::testing::CaptureLog log;
        auto transport = emitting(c.line + message_line(2), 8192);
        auto got = drain(*transport);
        auto warnings = log.with_target("tarvex::mcp::client");
        bool warned = std::ranges::any_of(warnings, [](auto const& e) {
            return e.message == "closed MCP stdio transport after oversized or invalid frame" &&
                   e.fields.at("max_frame_bytes") == "1048576" &&
                   e.fields.at("error") == "MCP JSON-RPC frame exceeds 1 MiB";
        });
        if (c.accepted) {
            ASSERT_EQ(got.size(), 2u) << c.name;
            EXPECT_EQ(got[0]["id"], 1);
            EXPECT_FALSE(warned) << c.name;
        } else {
            EXPECT_TRUE(got.empty()) << c.name;
            EXPECT_TRUE(warned) << c.name;
            EXPECT_TRUE(guard->killed()) << c.name;
            EXPECT_TRUE(all_gone({pid})) << c.name;
        }
    }
}

TEST_F(StdioTransportTest, OversizedLineAfterATerminationKillsNothingMore)
{
    tarvex::testing::CaptureLog log;
    auto transport = emitting(message_line(1, max_stdio_frame_bytes + 1));
    guard->mark_killed();
    EXPECT_TRUE(drain(*transport).empty());
    auto events = log.with_target("tarvex::mcp::client");
    EXPECT_EQ(std::ranges::count_if(events, [](auto const& e) {
                  return e.message == "closed MCP stdio transport after oversized or invalid frame";
              }),
              1);
    // The tree was left alone: the child still waits for its input to end.
    EXPECT_TRUE(process_alive(pid));
}

// Blank lines are skipped; a line that cannot be read is warned of, and when it is an answer
// whose id can still be found it answers that request with why, so that nothing waits for it.
TEST_F(StdioTransportTest, SkipsBlankLinesAndAnswersTheRequestAnUnreadableLineNames)
{
    tarvex::testing::CaptureLog log;
    std::string const deep = std::string(200, '[') + std::string(200, ']');
    std::string bytes = "\n\r\n" + std::string("   \n") + "not json\n" + message_line(1, 0, "") + " {\"x\":1}\n" +
                        message_line(2, 0, " trailing\n") + "[1]\n" +
                        // As JavaScript servers write an answer: the id last, after the result.
                        R"({"result":{"t":"a)" "\xff" R"("},"jsonrpc":"2.0","id":5})" "\n" +
                        R"({"result":{"d":)" + deep + R"(},"jsonrpc":"2.0","id":6})" "\n" +
                        R"({"jsonrpc":"2.0","id":7,"result":{"p":1},"error":{"code":1}})" "\n" +
                        // A request of the server names its own id: nothing of ours is answered.
                        R"({"jsonrpc":"2.0","id":8,"method":"ping","params":)" + deep + "}\n" +
                        // A text cut inside a pair, as JSON.stringify writes it, reads as U+FFFD.
                        R"({"jsonrpc":"2.0","id":9,"result":{"t":"today \ud83d"}})" "\n" +
                        message_line(3, 0, "\r\n") + message_line(4, 0, ""); // the last line lacks its line feed
    auto transport = emitting(bytes, 5);
    auto got = drain_all(*transport);
    std::vector<std::pair<json, std::string>> unreadable; // id, cause
    std::vector<json> messages;
    for (auto& incoming : got) {
        if (auto* answer = std::get_if<McpUnreadableAnswer>(&incoming))
            unreadable.emplace_back(answer->id, answer->cause.message());
        else
            messages.push_back(std::get<json>(std::move(incoming)));
    }
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0]["result"]["t"], "today \uFFFD");
    EXPECT_EQ(messages[1]["id"], 3);
    EXPECT_EQ(messages[2]["id"], 4);
    // The request of each id, and what its words name.
    std::vector<std::pair<json, std::string>> const expected = {
        {1, "expected end of input"},
        {2, "invalid literal"},
        {5, "invalid string: ill-formed UTF-8 byte"},
        {6, "arrays and objects nested deeper than 128 levels"},
        {7, "not a JSON-RPC message"},
    };
    ASSERT_EQ(unreadable.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto const& [id, cause] = unreadable[i];
        EXPECT_EQ(id, expected[i].first);
        EXPECT_TRUE(cause.starts_with("MCP 服务器发来的消息无法读取: ")) << cause;
        EXPECT_NE(cause.find(expected[i].second), std::string::npos) << cause;
        EXPECT_TRUE(is_valid_utf8(cause)) << cause;
    }
    auto skipped = std::ranges::count_if(log.with_target("tarvex::mcp::client"), [](auto const& e) {
        return e.message == "ignored invalid MCP stdio JSON-RPC frame" && e.level == log::Level::Warn;
    });
    // Spaces, not JSON, two values, trailing text, not a message, and the four that follow.
    EXPECT_EQ(skipped, 9);
    EXPECT_FALSE(guard->killed());
}

TEST_F(StdioTransportTest, AbandonedReceivesLoseNoByte)
{
    auto transport = emitting(message_line(1, 200'000) + message_line(2, 50), 4096, 3);
    auto got = on_strand([&]() -> asio::awaitable<std::vector<json>> {
        std::vector<json> messages;
        int abandoned = 0;
        while (messages.size() < 2) {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
            auto outcome =
                co_await serialized(transport->receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (outcome.index() == 1) {
                ++abandoned;
                continue;
            }
            auto message = std::get<0>(std::move(outcome));
            if (!message)
                break;
            messages.push_back(std::get<json>(std::move(*message)));
        }
        // The first message comes in some fifty pieces, three milliseconds apart: receives are
        // abandoned in its middle, however many a loaded machine lets the pieces pile up for.
        EXPECT_GT(abandoned, 0);
        co_return messages;
    }());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["result"]["p"].get<std::string>().size(), 200'000 - message_line(1).size() + 1);
    EXPECT_EQ(got[1]["id"], 2);
}

TEST_F(StdioTransportTest, ConcurrentSendsNeverInterleaveAndCloseEndsThem)
{
    // cat echoes what it reads: the lines come back as we wrote them.
    child::ChildSpec launch_setup;
    launch_setup.program = "/bin/cat";
    auto spawned = spawn_mcp_stdio_process(runtime, strand, launch_setup, {});
    ASSERT_TRUE(spawned);
    auto writer = spawned->writer;
    BoundedStdioTransport transport(std::move(*spawned), strand);
    constexpr int senders = 16;
    auto got = on_strand([&]() -> asio::awaitable<std::vector<json>> {
        for (int i = 0; i < senders; ++i) {
            json message = {{"jsonrpc", "2.0"}, {"id", i}, {"result", {{"p", std::string(100'000 + i, 'a' + i)}}}};
            asio::co_spawn(strand, write_stdio_jsonrpc_frame(writer, std::move(message)), asio::detached);
        }
        std::vector<json> messages;
        while (messages.size() < senders) {
            auto message = co_await transport.receive();
            if (!message)
                break;
            messages.push_back(std::get<json>(std::move(*message)));
        }
        co_return messages;
    }());
    ASSERT_EQ(got.size(), std::size_t{senders});
    for (auto const& message : got) {
        int id = message["id"];
        EXPECT_EQ(message["result"]["p"], std::string(100'000 + id, 'a' + id));
    }
    auto closed = on_strand(transport.close());
    EXPECT_TRUE(closed);
    auto late = on_strand(write_stdio_jsonrpc_frame(writer, json{{"jsonrpc", "2.0"}, {"method", "x"}}));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().error.message(), "transport closed");
    EXPECT_EQ(late.error().refusal, McpSendRefusal::WayGone);
    // A second close finds nothing left to end.
    EXPECT_TRUE(on_strand(transport.close()));
}

TEST_F(StdioTransportTest, SendThatCannotBeSerialisedWritesNothing)
{
    child::ChildSpec launch_setup;
    launch_setup.program = "/bin/cat";
    auto spawned = spawn_mcp_stdio_process(runtime, strand, launch_setup, {});
    ASSERT_TRUE(spawned);
    auto writer = spawned->writer;
    BoundedStdioTransport transport(std::move(*spawned), strand);
    auto sent = on_strand(write_stdio_jsonrpc_frame(writer, json{{"text", "\xff"}}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().refusal, McpSendRefusal::Unencodable);
    EXPECT_EQ(sent.error().error.kind(), AppErrorKind::Io);
    EXPECT_NE(sent.error().error.message().find("invalid UTF-8"), std::string::npos) << sent.error().error.message();
    auto good = on_strand(write_stdio_jsonrpc_frame(writer, json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", {}}}));
    ASSERT_TRUE(good);
    auto first = on_strand(transport.receive());
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<json>(*first)["id"], 7);
}

TEST_F(StdioTransportTest, CloseOfAChildStuckOnAFullPipeGetsPastTheBlockedSend)
{
    // sleep never reads: a big enough line fills the pipe and the send holds the writer lock.
    child::ChildSpec launch_setup;
    launch_setup.program = "/bin/sleep";
    launch_setup.arguments = {"600"};
    auto spawned = spawn_mcp_stdio_process(runtime, strand, launch_setup, {});
    ASSERT_TRUE(spawned);
    auto writer = spawned->writer;
    int child_pid = spawned->child->pid();
    StdioCloseTimings quick{std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                            std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                            std::chrono::milliseconds(300)};
    BoundedStdioTransport transport(std::move(*spawned), strand, quick);
    auto blocked = asio::co_spawn(strand, write_stdio_jsonrpc_frame(writer, json{{"p", std::string(4 << 20, 'x')}}),
                                  asio::use_future);
    // The send holds the writer lock, on a pipe nothing reads.
    ASSERT_TRUE(eventually([&] { return !writer->lock.try_lock(); }));
    auto started = std::chrono::steady_clock::now();
    auto closed = on_strand(transport.close());
    EXPECT_TRUE(closed) << (closed ? "" : closed.error().message());
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(std::chrono::seconds(3)));
    auto send = blocked.get();
    ASSERT_FALSE(send);
    EXPECT_EQ(send.error().error.message(), "transport closed");
    EXPECT_TRUE(all_gone({child_pid}));
}

// A send the server's pipe refuses (nothing reads it any more) is told by the way to the server,
// in the words a user may read, never by a type of ours.
TEST_F(StdioTransportTest, ARefusedSendIsToldByTheWayToTheServer)
{
    auto const deaf = folder.path() / "input-closed";
    child::ChildSpec launch_setup;
    launch_setup.program = "/bin/sh";
    launch_setup.arguments = {"-c", "exec 0<&-; : > \"$1\"; exec /bin/sleep 600", "sh", deaf.string()};
    auto spawned = spawn_mcp_stdio_process(runtime, strand, launch_setup, {});
    ASSERT_TRUE(spawned);
    int child_pid = spawned->child->pid();
    StdioCloseTimings quick{std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                            std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                            std::chrono::milliseconds(300)};
    auto service =
        McpClientService::start(strand, std::make_unique<BoundedStdioTransport>(std::move(*spawned), strand, quick));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(deaf); }));
    std::optional<McpTransportFailure> failure;
    auto sent = run(runtime, service->request("tools/call", json::object(), std::chrono::seconds(30), &failure));
    ASSERT_FALSE(sent);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->transport, "stdio");
    EXPECT_EQ(failure->refusal, McpSendRefusal::WayGone);
    EXPECT_TRUE(sent.error().message().starts_with("Transport [stdio] error: ")) << sent.error().message();
    EXPECT_EQ(sent.error().message().find("tarvex::"), std::string::npos) << sent.error().message();
    service->cancel();
    EXPECT_TRUE(run(runtime, service->finished()));
    EXPECT_TRUE(all_gone({child_pid}));
}

} // namespace
} // namespace tarvex::mcp::client

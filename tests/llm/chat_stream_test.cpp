// The chat client's streaming call for the OpenAI family, against a provider on 127.0.0.1 that
// streams scripted bodies.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json.hpp"
#include "llm/chat_client/chat_client.hpp"
#include "llm/stream_event_text.hpp"
#include "storage/storage_fixture.hpp"
#include "support/fake_cloud.hpp"
#include "support/openai_sse.hpp"
#include "support/time_net.hpp"

namespace tarvex::testing {
namespace {

using namespace llm::chat_client;
using nlohmann::json;

class ChatStreamTest : public ::testing::Test {
protected:
    ServiceTarget target() const
    {
        ServiceTarget t;
        t.adapter = ChatAdapter::OpenAi;
        t.model = "gpt-test";
        t.endpoint = cloud.base() + "/v1/";
        t.auth = ApiKeyAuth{"sk-secret-key-123"};
        return t;
    }
    static ChatRequest hello()
    {
        ChatRequest request;
        request.messages.push_back(ChatMessage{ChatRole::User, {}, "", "hi"});
        return request;
    }
    // How a reader takes the events: one at a time, a piece's at a time, or the two in turn.
    enum class Reading { OneByOne, Pieces, Mixed };
    static constexpr Reading readings[] = {Reading::OneByOne, Reading::Pieces, Reading::Mixed};

    // Streams the answer to the end; the opening error as the only line when it fails.
    std::vector<std::string> stream_all(ServiceTarget t, ChatRequest request = hello(), Reading reading = Reading::OneByOne)
    {
        return run(runtime, [](Runtime& rt, ServiceTarget t, ChatRequest request,
                               Reading reading) -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> lines;
            auto opened = co_await stream_chat(rt, std::move(t), std::move(request));
            if (!opened) {
                lines.push_back("failed:" + opened.error().message());
                co_return lines;
            }
            auto stream = std::move(*opened);
            for (bool pieces = reading == Reading::Pieces;; pieces = reading == Reading::Mixed ? !pieces : pieces) {
                if (pieces) {
                    auto events = co_await stream->next_events();
                    if (events.empty())
                        break;
                    for (auto const& event : events)
                        lines.push_back(describe(event));
                } else {
                    auto event = co_await stream->next();
                    if (!event)
                        break;
                    lines.push_back(describe(*event));
                }
            }
            co_return lines;
        }(runtime, std::move(t), std::move(request), reading));
    }
    void answer_with(std::vector<BodyPiece> pieces, StreamEnding ending = StreamEnding::Finish, int status = 200)
    {
        cloud.set_handler([pieces, ending, status](CloudRequest const&) {
            CloudAnswer answer;
            answer.status = status;
            answer.content_type = "text/event-stream";
            answer.pieces = pieces;
            answer.ending = ending;
            return answer;
        });
    }

    Runtime runtime{2, 2};
    FakeCloud cloud{[](CloudRequest const&) { return json_answer(500, {}); }};
};

TEST_F(ChatStreamTest, DeltasArriveInOrderAndTheUsageEndsTheStream)
{
    answer_with({{reasoning_event("plan") + content_event("Hel")}, {content_event("lo") + usage_event(10, 5, 15)},
                 {sse_done()}});
    EXPECT_EQ(stream_all(target()),
              (std::vector<std::string>{"start", "reasoning:plan", "text:Hel", "text:lo", "end:10/5/15"}));

    auto seen = cloud.requests().at(0);
    EXPECT_EQ(seen.target, "/v1/chat/completions");
    EXPECT_EQ(seen.header("authorization"), "Bearer sk-secret-key-123");
    EXPECT_EQ(seen.header("accept"), "text/event-stream");
    EXPECT_EQ(seen.json()["stream"], true);
    EXPECT_EQ(seen.json()["stream_options"], json({{"include_usage", true}}));
    EXPECT_EQ(seen.json()["model"], "gpt-test");
}

TEST_F(ChatStreamTest, ToolCallsAreJoinedPerIndexAndGivenWholeWhenTheirChoiceFinishes)
{
    auto call = [](json delta_calls) { return sse_data(delta_chunk({{"tool_calls", std::move(delta_calls)}})); };
    std::string body =
        call({{{"index", 0}, {"id", "call_a"}, {"type", "function"}, {"function", {{"name", "search"}, {"arguments", ""}}}}}) +
        call({{{"index", 1}, {"id", "call_b"}, {"function", {{"name", "open"}, {"arguments", "not json"}}}}}) +
        call({{{"index", 0}, {"function", {{"arguments", "{\"q\": "}}}}}) +
        call({{{"index", 0}, {"function", {{"arguments", "\"x\"}"}}}}}) +
        sse_data({{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}) +
        call({{{"index", 2}, {"id", "call_c"}, {"function", {{"name", "late"}}}}}) + sse_done();
    answer_with({{body + content_event("after the end")}});
    for (auto reading : readings)
        EXPECT_EQ(stream_all(target(), hello(), reading),
                  (std::vector<std::string>{"start", "tool:call_a|search|{\"q\":\"x\"}", "tool:call_b|open|\"not json\"",
                                            "tool:call_c|late|{}", "end"}))
            << int(reading);
}

TEST_F(ChatStreamTest, FramingAndOddPayloads)
{
    std::string const whole = content_event("a") + "data: not json\n\n" + ": keep-alive\n\n" + "event: ping\n\n" +
                              "data: {\"choices\": []}\n\n" + content_event("b") + "data: [DONE]\r\n\r\n";
    struct Case {
        char const* name;
        std::size_t piece_size;
    };
    for (auto const& c : {Case{"one read", whole.size()}, Case{"seven bytes a read", 7}, Case{"byte by byte", 1}}) {
        std::vector<BodyPiece> pieces;
        for (std::size_t at = 0; at < whole.size(); at += c.piece_size)
            pieces.push_back({whole.substr(at, c.piece_size)});
        answer_with(pieces);
        for (auto reading : readings)
            EXPECT_EQ(stream_all(target(), hello(), reading), (std::vector<std::string>{"start", "text:a", "text:b", "end"}))
                << c.name << " " << int(reading);
    }
}

TEST_F(ChatStreamTest, AStreamThatStopsShortHasNoEnd)
{
    struct Case {
        char const* name;
        StreamEnding ending;
        std::string payload;
        std::string last;
    };
    for (auto const& c : {Case{"ended without [DONE]", StreamEnding::Finish, content_event("a"), "text:a"},
                          Case{"connection cut", StreamEnding::Cut, content_event("a"), "error:HTTP request failed:"},
                          Case{"error payload", StreamEnding::Finish,
                               content_event("a") + sse_data({{"error", {{"message", "overloaded sk-secret-key-123"}}}}),
                               "error:stream error: overloaded ***"}}) {
        answer_with({{c.payload}}, c.ending);
        for (auto reading : readings) {
            auto lines = stream_all(target(), hello(), reading);
            ASSERT_FALSE(lines.empty()) << c.name;
            EXPECT_TRUE(lines.back().starts_with(c.last)) << c.name << ": " << lines.back();
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "end"), 0) << c.name;
        }
    }
}

TEST_F(ChatStreamTest, ARefusedCallFailsToOpenWithTheProvidersMessageMasked)
{
    cloud.set_handler([](CloudRequest const&) {
        return json_answer(401, {{"error", {{"message", "Incorrect API key sk-secret-key-123"}}}});
    });
    EXPECT_EQ(stream_all(target()), (std::vector<std::string>{"failed:HTTP 401: Incorrect API key ***"}));

    auto refused = target();
    refused.endpoint = "http://127.0.0.1:1/v1/";
    auto lines = stream_all(refused);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("failed:HTTP request failed:")) << lines[0];

    // Every adapter has its family now: another family's refused call fails to open the same way.
    auto other = target();
    other.adapter = ChatAdapter::Cohere;
    EXPECT_EQ(stream_all(other), (std::vector<std::string>{"failed:HTTP 401: Incorrect API key ***"}));
}

TEST_F(ChatStreamTest, DroppingAStreamFreesItWhileThePeerIsSilent)
{
    answer_with({{content_event("a")}}, StreamEnding::Hang);
    auto started = std::chrono::steady_clock::now();
    auto lines = run(runtime, [](Runtime& rt, ServiceTarget t) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> lines;
        auto opened = co_await stream_chat(rt, std::move(t), hello());
        if (!opened)
            co_return lines;
        auto stream = std::move(*opened);
        for (int i = 0; i < 2; ++i)
            if (auto event = co_await stream->next())
                lines.push_back(describe(*event));
        co_return lines; // the stream is dropped here, with the peer still holding the connection
    }(runtime, target()));
    EXPECT_EQ(lines, (std::vector<std::string>{"start", "text:a"}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(std::chrono::seconds(5)));
}

} // namespace
} // namespace tarvex::testing

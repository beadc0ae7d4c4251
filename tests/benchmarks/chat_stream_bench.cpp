// Streaming chunks per second through the chat client, per framing, each beside a raw socket read
// of the same body from the same local server (the transfer alone, no parsing):
// - Anthropic typed server-sent events (content_block_delta text events);
// - Gemini server-sent events (one partial response per event);
// - OpenAI-style chat-completions server-sent events (one delta per event, then [DONE]).
// Items are the answer's text chunks. Each pair runs in the same run; the medians of each pair and
// their ratio (the raw read's time over the client's: 1 is as fast as the raw read) are printed at
// the end, the cost of the client.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "llm/chat_client/chat_client.hpp"
#include "support/fake_cloud.hpp"

namespace {

using namespace tarvex;
namespace cc = tarvex::llm::chat_client;
using nlohmann::json;

// Sets three things that must agree: the text events in each body, the count the client has to
// deliver, and the items counted per iteration.
constexpr int chunks = 2000;

// Frames one event; an empty name leaves out the event line. sse("message_stop", {{"type",
// "message_stop"}}) gives "event: message_stop", then "data: {"type":"message_stop"}", then the
// blank line that ends the event. dump() without an indent escapes line breaks inside strings, so
// the data stays on one line.
std::string sse(std::string const& name, json const& data)
{
    return (name.empty() ? std::string() : "event: " + name + "\n") + "data: " + data.dump() + "\n\n";
}

// Follows the order of a whole message: start, block start, the deltas, block stop, message delta
// with the stop reason and usage, stop. The block start carries an empty text, which must not come
// out of the client as a text event, or the count would be 2001 instead of 2000.
std::string anthropic_body()
{
    std::string body = sse("message_start", {{"type", "message_start"},
                                             {"message", {{"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}});
    body += sse("content_block_start",
                {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    for (int i = 0; i < chunks; ++i)
        body += sse("content_block_delta", {{"type", "content_block_delta"},
                                            {"index", 0},
                                            {"delta", {{"type", "text_delta"}, {"text", "token " + std::to_string(i) + " "}}}});
    body += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    body += sse("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}},
                                  {"usage", {{"output_tokens", chunks}}}});
    body += sse("message_stop", {{"type", "message_stop"}});
    return body;
}

std::string gemini_body()
{
    std::string body;
    for (int i = 0; i < chunks; ++i) {
        json chunk{{"candidates", {{{"content", {{"role", "model"}, {"parts", {{{"text", "token " + std::to_string(i) + " "}}}}}},
                                    {"index", 0}}}}};
        // This framing has no closing event, so the last chunk, i = 1999, carries its text
        // together with the finish reason and the usage: 10 + 2000 = 2010 tokens in all.
        if (i == chunks - 1) {
            chunk["candidates"][0]["finishReason"] = "STOP";
            chunk["usageMetadata"] = {{"promptTokenCount", 10}, {"candidatesTokenCount", chunks}, {"totalTokenCount", chunks + 10}};
        }
        body += sse("", chunk);
    }
    return body;
}

std::string openai_body()
{
    std::string body;
    for (int i = 0; i < chunks; ++i)
        body += sse("", {{"choices", {{{"index", 0}, {"delta", {{"content", "token " + std::to_string(i) + " "}}}}}}});
    // The finish reason and the usage come with an empty delta, so this chunk adds nothing to the
    // 2000 texts.
    body += sse("", {{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}},
                     {"usage", {{"prompt_tokens", 10}, {"completion_tokens", chunks}, {"total_tokens", chunks + 10}}}});
    // Written by hand because the marker is not JSON: sse() would dump it as a string, with quotes
    // around it.
    body += "data: [DONE]\n\n";
    return body;
}

// The body served in 16 KiB pieces, as a provider's socket would deliver it.
testing::CloudAnswer streamed(std::string const& body)
{
    testing::CloudAnswer answer;
    answer.content_type = "text/event-stream";
    // The cuts ignore event borders, so the client has to join events split between two pieces. A
    // body of 40000 bytes becomes pieces of 16384, 16384 and 7232, as substr stops at the end. The
    // delay of zero adds no waiting between them.
    for (std::size_t at = 0; at < body.size(); at += 16 << 10)
        answer.pieces.push_back({body.substr(at, 16 << 10), std::chrono::milliseconds(0)});
    return answer;
}

// The pieces are cut once, when the server is built, and each request gets a copy of them whatever
// its path. That is why the client's endpoints and the raw read's own path receive the same body.
struct Fixture {
    explicit Fixture(std::string body) : cloud([answer = streamed(body)](testing::CloudRequest const&) { return answer; }) {}
    Runtime runtime{2, 1};
    testing::FakeCloud cloud;
};

// Runs one whole chat call and gives the number of text events, or -1 when the stream did not open
// or stopped without an end event. A stream cut off after all 2000 texts therefore still counts as
// failed.
int stream_once(Fixture& fixture, cc::ChatAdapter adapter, std::string endpoint)
{
    cc::ServiceTarget target{adapter, "bench-model", fixture.cloud.base() + endpoint, cc::ApiKeyAuth{"bench-key-0123456789"}};
    cc::ChatRequest request;
    cc::ChatMessage user;
    user.role = cc::ChatRole::User;
    user.text = "hi";
    request.messages = {user};
    // The target and the request are taken by value, so the coroutine owns them across its
    // suspensions. The runtime is only a reference, which holds because the caller blocks on get()
    // until the task is done.
    auto task = [](Runtime& runtime, cc::ServiceTarget target, cc::ChatRequest request) -> boost::asio::awaitable<int> {
        auto opened = co_await cc::stream_chat(runtime, std::move(target), std::move(request));
        if (!opened)
            co_return -1;
        auto stream = std::move(*opened);
        int texts = 0;
        bool ended = false;
        // The end event does not leave the loop; reading goes on until next() gives nothing, so
        // the time covers the stream to its very end.
        while (auto event = co_await stream->next()) {
            texts += std::holds_alternative<cc::StreamText>(*event) ? 1 : 0;
            ended = ended || std::holds_alternative<cc::StreamEnd>(*event);
        }
        co_return ended ? texts : -1;
    };
    return boost::asio::co_spawn(fixture.runtime.io(), task(fixture.runtime, std::move(target), std::move(request)),
                                 boost::asio::use_future)
        .get();
}

// Opens a new connection for each call and reads until the server closes it, so it depends on the
// server closing after its answer. The size returned includes the response headers, so it is more
// than the length of the body.
std::size_t raw_read(Fixture& fixture)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    auto port = static_cast<unsigned short>(std::stoi(fixture.cloud.base().substr(fixture.cloud.base().rfind(':') + 1)));
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    std::string request = "POST /raw HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string body;
    // End of file is the normal way for this read to finish; without the error code it would be
    // thrown as an exception.
    boost::system::error_code error;
    boost::asio::read(socket, boost::asio::dynamic_buffer(body), error);
    return body.size();
}

void run_client(benchmark::State& state, std::string body, cc::ChatAdapter adapter, std::string endpoint,
                std::string const& name)
{
    // Built before the loop, so starting the server and cutting the body are not timed.
    Fixture fixture(std::move(body));
    for (auto _ : state) {
        auto const started = tarvex::benchmarks::SampleClock::now();
        auto texts = stream_once(fixture, adapter, endpoint);
        tarvex::benchmarks::record_sample(state, name, started);
        // Checked after the clock has been read, so the test costs the sample nothing. A missing
        // chunk stops the benchmark, because a shorter stream would look faster than it is.
        if (texts != chunks) {
            state.SkipWithError("the stream did not deliver every chunk");
            return;
        }
    }
    // With 2000 items for each pass, the library's items per second reads as chunks per second.
    state.SetItemsProcessed(state.iterations() * chunks);
}

void run_raw(benchmark::State& state, std::string body, std::string const& name)
{
    Fixture fixture(std::move(body));
    for (auto _ : state) {
        auto const started = tarvex::benchmarks::SampleClock::now();
        benchmark::DoNotOptimize(raw_read(fixture));
        tarvex::benchmarks::record_sample(state, name, started);
    }
    // Counts the same items as the client's loop although nothing is parsed here, so that the two
    // rates can be compared.
    state.SetItemsProcessed(state.iterations() * chunks);
}

void BM_AnthropicSseThroughClient(benchmark::State& state)
{
    run_client(state, anthropic_body(), cc::ChatAdapter::Anthropic, "/v1/", "Anthropic through the client");
}
void BM_AnthropicSseRawSocket(benchmark::State& state) { run_raw(state, anthropic_body(), "Anthropic raw socket"); }
void BM_GeminiSseThroughClient(benchmark::State& state)
{
    run_client(state, gemini_body(), cc::ChatAdapter::Gemini, "/v1beta/", "Gemini through the client");
}
void BM_GeminiSseRawSocket(benchmark::State& state) { run_raw(state, gemini_body(), "Gemini raw socket"); }

void BM_OpenAiSseThroughClient(benchmark::State& state)
{
    run_client(state, openai_body(), cc::ChatAdapter::OpenAi, "/v1", "OpenAI through the client");
}
void BM_OpenAiSseRawSocket(benchmark::State& state) { run_raw(state, openai_body(), "OpenAI raw socket"); }

// No iteration count is set, so the library chooses one from the measured times. Only the
// aggregates of the five repetitions are reported.
#define TARVEX_STREAM_BENCH(name) \
    BENCHMARK(name)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)
TARVEX_STREAM_BENCH(BM_AnthropicSseThroughClient);
TARVEX_STREAM_BENCH(BM_AnthropicSseRawSocket);
TARVEX_STREAM_BENCH(BM_GeminiSseThroughClient);
TARVEX_STREAM_BENCH(BM_GeminiSseRawSocket);
TARVEX_STREAM_BENCH(BM_OpenAiSseThroughClient);
TARVEX_STREAM_BENCH(BM_OpenAiSseRawSocket);

} // namespace

int main(int argc, char** argv)
{
    // Each string must match the name passed to run_client or run_raw; the client stands first in
    // a pair and its raw read second.
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"Anthropic through the client", "Anthropic raw socket"},
                                                      {"Gemini through the client", "Gemini raw socket"},
                                                      {"OpenAI through the client", "OpenAI raw socket"}});
}

// Streamed answers of the Bedrock (event-stream frames) and Ollama (JSON lines) families: chunks
// per second through the chat client's streaming call, each beside a raw socket read of the same
// body from the same server; and SigV4 signing of one Converse request beside hashing its body
// alone (what every signed request must do anyway). Each pair runs in the same run; the medians of
// each pair and their ratio (reference time over ours: 1 is as fast as the reference) are printed
// at the end.

#include <benchmark/benchmark.h>

#include <future>

#include <boost/asio/co_spawn.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/async.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "benchmarks/raw_socket.hpp"
#include "core/scripted_server.hpp"
#include "llm/chat_client/chat_client.hpp"
#include "llm/chat_client/sigv4.hpp"
#include "llm/event_stream_frames.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::llm::chat_client;
namespace asio = boost::asio;
using Clock = benchmarks::SampleClock;

constexpr int chunks_per_answer = 20'000;

std::string const& bedrock_body()
{
    static std::string const body = [] {
        std::string text = testing::bedrock_event("messageStart", R"({"role":"assistant"})");
        for (int i = 0; i < chunks_per_answer; ++i)
            text += testing::bedrock_event(
                "contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"token )" + std::to_string(i) + R"("}})");
        text += testing::bedrock_event("messageStop", R"({"stopReason":"end_turn"})");
        text += testing::bedrock_event("metadata", R"({"usage":{"inputTokens":5,"outputTokens":7,"totalTokens":12}})");
        return text;
    }();
    return body;
}

std::string const& ollama_body()
{
    static std::string const body = [] {
        std::string text;
        for (int i = 0; i < chunks_per_answer; ++i)
            text += nlohmann::json{{"model", "m"}, {"message", {{"role", "assistant"}, {"content", "token " + std::to_string(i)}}},
                                   {"done", false}}
                        .dump() +
                    "\n";
        text += R"({"model":"m","message":{"role":"assistant","content":""},"done":true,"prompt_eval_count":5,"eval_count":7})"
                "\n";
        return text;
    }();
    return body;
}

// Answers a Bedrock stream request with the frames, any other with the JSON lines, and closes.
asio::awaitable<void> serve_answer(testing::tcp::socket& socket)
{
    auto head = co_await testing::read_head(socket);
    if (head.empty())
        co_return;
    bool bedrock = head.find("converse-stream") != std::string::npos;
    auto const& body = bedrock ? bedrock_body() : ollama_body();
    (void)co_await testing::write_text(socket, std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                                                   (bedrock ? "application/vnd.amazon.eventstream" : "application/x-ndjson") +
                                                   "\r\nConnection: close\r\n\r\n" + body);
}

testing::ScriptedServer& server()
{
    static testing::ScriptedServer instance(serve_answer, 2);
    return instance;
}

asio::awaitable<int> count_chunks(Runtime& runtime, ServiceTarget target)
{
    ChatRequest request;
    request.messages.push_back(ChatMessage{ChatRole::User, {}, "", "hi"});
    auto opened = co_await stream_chat(runtime, std::move(target), std::move(request));
    if (!opened)
        co_return -1;
    auto stream = std::move(*opened);
    int chunks = 0;
    while (auto event = co_await stream->next()) {
        if (std::holds_alternative<StreamText>(*event))
            ++chunks;
        else if (std::holds_alternative<StreamError>(*event))
            co_return -1;
    }
    co_return chunks;
}

void stream_through_client(benchmark::State& state, ChatAdapter adapter, std::string const& name)
{
    Runtime runtime(2, 2);
    ServiceTarget target;
    target.adapter = adapter;
    target.model = "m";
    target.endpoint = server().url("/");
    target.auth = ApiKeyAuth{"bench-key-0123456789"};
    for (auto _ : state) {
        auto const started = Clock::now();
        std::promise<int> done;
        asio::co_spawn(runtime.io(), count_chunks(runtime, target),
                       [&](std::exception_ptr, int chunks) { done.set_value(chunks); });
        auto const chunks = done.get_future().get();
        benchmarks::record_sample(state, name, started);
        if (chunks != chunks_per_answer) {
            state.SkipWithError("stream failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * chunks_per_answer);
}

void BM_BedrockEventStreamThroughClient(benchmark::State& state)
{
    stream_through_client(state, ChatAdapter::BedrockApiKey, "Bedrock through the client");
}
void BM_OllamaLinesThroughClient(benchmark::State& state)
{
    stream_through_client(state, ChatAdapter::Ollama, "Ollama through the client");
}

// The reference: the same request's answer read straight from a blocking socket, unparsed.
void raw_socket_read(benchmark::State& state, std::string path, std::string const& name)
{
    auto request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    for (auto _ : state) {
        auto const started = Clock::now();
        benchmark::DoNotOptimize(benchmarks::read_whole_answer(server().port(), request));
        benchmarks::record_sample(state, name, started);
    }
    state.SetItemsProcessed(state.iterations() * chunks_per_answer);
}

void BM_BedrockSameBytesFromARawSocket(benchmark::State& state)
{
    raw_socket_read(state, "/model/m/converse-stream", "Bedrock bytes from a raw socket");
}
void BM_OllamaSameBytesFromARawSocket(benchmark::State& state)
{
    raw_socket_read(state, "/api/chat", "Ollama bytes from a raw socket");
}

std::string const converse_body =
    R"({"messages":[{"role":"user","content":[{"text":"Reply with exactly OK."}]}],"inferenceConfig":{"maxTokens":8,"temperature":0}})";

void BM_SigV4SignOneConverseRequest(benchmark::State& state)
{
    AwsSigningKey key{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "session-token"};
    SigV4Request request{"POST", "https://bedrock-runtime.us-east-1.amazonaws.com/model/amazon.nova-pro-v1%3A0/converse",
                         {{"content-type", "application/json"}}, converse_body};
    auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        auto const started = Clock::now();
        benchmark::DoNotOptimize(sign_sigv4(request, key, {"us-east-1", "bedrock"}, now));
        benchmarks::record_sample(state, "sign_sigv4", started);
    }
}

void BM_HashTheSameBodyAlone(benchmark::State& state)
{
    for (auto _ : state) {
        auto const started = Clock::now();
        benchmark::DoNotOptimize(hex_lower(sha256(converse_body)));
        benchmarks::record_sample(state, "body hash alone", started);
    }
}

} // namespace

BENCHMARK(BM_BedrockEventStreamThroughClient)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BedrockSameBytesFromARawSocket)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OllamaLinesThroughClient)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OllamaSameBytesFromARawSocket)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SigV4SignOneConverseRequest)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashTheSameBodyAlone)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"Bedrock through the client", "Bedrock bytes from a raw socket"},
                                                      {"Ollama through the client", "Ollama bytes from a raw socket"},
                                                      {"sign_sigv4", "body hash alone"}});
}

// The LLM client's own cost, and what streams cost the rest of the program: a read-pool query's
// latency while 200 paced streams (one delta every 20 ms each) run through the gateway, beside the
// same query on an idle program; each also from a thread of its own, off the shared runtime, and
// beside a raw SQLite worker thread answering the same query idle and during the same streams.
//
// The LLM client's own cost. Streaming: 100,000 server-sent deltas that a local server sends as
// fast as it can, delivered as chunks by stream_chat_request, beside a raw socket read of the same
// body counting its "data:" lines: the OpenAI-style body through the managed gateway and through a
// BYOK OpenAI route, the Anthropic and the Gemini bodies through BYOK routes of their own; each
// family's decoder alone on one thread, the floor under its stream. The chat request against an
// instant local gateway beside the raw HTTP exchange of the same body. The managed and the BYOK
// stream each alternated with the raw read in one loop too. Each pair runs in the same run; the
// medians of each pair and their ratio (reference time over ours: 1 is as fast as the reference)
// are printed at the end.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/async.hpp"
#include "core/http_async.hpp"
#include "core/scripted_server.hpp"
#include "percentiles.hpp"
#include "llm/chat_client/anthropic.hpp"
#include "llm/chat_client/gemini.hpp"
#include "llm/chat_client/openai.hpp"
#include "llm/gateway.hpp"
#include "llm/provider/service.hpp"
#include "platform/credential_store.hpp"
#include "storage/storage.hpp"

namespace {

using namespace tarvex;
using nlohmann::json;
using tcp = boost::asio::ip::tcp;
using Clock = benchmarks::SampleClock;

constexpr int deltas = 100'000;

std::string const& stream_body()
{
    static std::string const body = [] {
        std::string text;
        for (int i = 0; i < deltas; ++i)
            text += R"(data: {"choices":[{"index":0,"delta":{"content":"tok)" + std::to_string(i) + "\"}}]}\n\n";
        text += "data: [DONE]\n\n";
        return text;
    }();
    return body;
}

// The same deltas in the chunks OpenAI's API sends: each repeats the completion's id, creation
// time, model and fingerprint, and carries the choice's log-probabilities and finish reason.
std::string const& full_chunk_body()
{
    static std::string const body = [] {
        std::string text;
        for (int i = 0; i < deltas; ++i)
            text += R"(data: {"id":"chatcmpl-AfK3e9QxZr2VbN7mT1cY8pLdW4sH","object":"chat.completion.chunk","created":1734500000,)"
                    R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0aa8d3e20b","choices":[{"index":0,"delta":{"content":"tok)" +
                    std::to_string(i) + R"("},"logprobs":null,"finish_reason":null}]})" + "\n\n";
        text += "data: [DONE]\n\n";
        return text;
    }();
    return body;
}

// Anthropic's typed events: a start, one text block of the deltas, the stop events.
std::string const& anthropic_body()
{
    static std::string const body = [] {
        std::string text =
            "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n"
            "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
        for (int i = 0; i < deltas; ++i)
            text += R"(event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"tok)" +
                    std::to_string(i) + "\"}}\n\n";
        text += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
                "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":100000}}\n\n"
                "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
        return text;
    }();
    return body;
}

// Gemini's partial responses, one candidate part each; the last one finishes with the usage.
std::string const& gemini_body()
{
    static std::string const body = [] {
        std::string text;
        for (int i = 0; i < deltas; ++i) {
            text += R"(data: {"candidates":[{"content":{"role":"model","parts":[{"text":"tok)" + std::to_string(i) + "\"}]}";
            text += i + 1 < deltas ? R"(,"index":0}]})"
                                   : R"(,"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":100000,"totalTokenCount":100010}})";
            text += "\n\n";
        }
        return text;
    }();
    return body;
}

std::string const completion_body =
    R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";

// Answers every request with the body, then closes after the client has (so no unread request
// byte resets the connection).
boost::asio::awaitable<void> answer(tcp::socket& socket, std::string const& body, std::string_view type)
{
    auto head = co_await testing::read_head(socket);
    if (head.empty())
        co_return;
    auto reply = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (co_await testing::write_text(socket, std::move(reply))) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_await testing::until_closed(socket);
    }
}

// Each streams its family's deltas as fast as it can.
testing::ScriptedServer& stream_server()
{
    static testing::ScriptedServer instance([](tcp::socket& socket) { return answer(socket, stream_body(), "text/event-stream"); }, 2);
    return instance;
}
testing::ScriptedServer& full_chunk_server()
{
    static testing::ScriptedServer instance([](tcp::socket& socket) { return answer(socket, full_chunk_body(), "text/event-stream"); }, 2);
    return instance;
}
testing::ScriptedServer& anthropic_server()
{
    static testing::ScriptedServer instance([](tcp::socket& socket) { return answer(socket, anthropic_body(), "text/event-stream"); }, 2);
    return instance;
}
testing::ScriptedServer& gemini_server()
{
    static testing::ScriptedServer instance([](tcp::socket& socket) { return answer(socket, gemini_body(), "text/event-stream"); }, 2);
    return instance;
}
// Answers a completion at once.
testing::ScriptedServer& completion_server()
{
    static testing::ScriptedServer instance([](tcp::socket& socket) { return answer(socket, completion_body, "application/json"); }, 2);
    return instance;
}

std::string base_of(testing::ScriptedServer const& server) { return "http://127.0.0.1:" + std::to_string(server.port()); }

struct Fixture {
    Fixture()
    {
        directory = std::filesystem::temp_directory_path() / ("tarvex-llm-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
        engine = *storage::StorageEngine::open_in_directory(runtime, directory);
    }
    ~Fixture()
    {
        engine->close();
        std::filesystem::remove_all(directory);
    }
    template <class T>
    T run(boost::asio::awaitable<T> task)
    {
        std::promise<T> done;
        asio::co_spawn(runtime.io(), std::move(task), [&](std::exception_ptr, T value) { done.set_value(std::move(value)); });
        return done.get_future().get();
    }
    // Managed: the gateway at the local server, no provider module (the managed way).
    std::shared_ptr<llm::ProviderGateway> managed(testing::ScriptedServer const& server)
    {
        llm::LlmClientConfig config;
        config.base_url = base_of(server);
        config.device_token = "token";
        auto gateway = *llm::build_llm_client(runtime, config);
        gateway->with_storage(engine);
        return gateway;
    }
    // BYOK: a verified account of the provider at the local server as the default route.
    std::shared_ptr<llm::ProviderGateway> byok(std::string const& provider_id, testing::ScriptedServer const& server)
    {
        auto service = std::make_shared<llm::provider::LlmProviderService>(llm::provider::LlmProviderService{
            engine, llm::provider::make_llm_secret_store(std::make_shared<platform::MemoryCredentialStore>())});
        llm::provider::UpsertProviderAccountRequest request;
        request.provider_id = provider_id;
        request.display_name = "bench";
        request.auth_kind = "api_key";
        request.non_secret_config = {{"baseUrl", base_of(server) + "/provider/v1"}};
        // Each in the form its provider gives keys.
        auto const key = provider_id == "anthropic" ? "sk-ant-bench-0123456789"
                         : provider_id == "gemini"  ? "AIzaBench0123456789"
                                                    : "sk-bench-key-0123456789";
        request.secret_values = {{"apiKey", key}};
        auto account = run(llm::provider::upsert_provider_account(*service, request));
        (void)run(engine->writer().exec_raw_with_params(
            "UPDATE llm_provider_accounts SET verification_status = 'verified' WHERE id = ?1", {account->id}));
        (void)run(llm::provider::set_default_route(
            *service, llm::provider::ModelRoute{llm::provider::LlmAccessMode::Byok, provider_id, account->id, "bench-model"}));
        llm::LlmClientConfig config;
        auto gateway = *llm::build_llm_client(runtime, config);
        gateway->with_storage(engine).with_provider_module(service);
        return gateway;
    }

    Runtime runtime{2, 2};
    std::filesystem::path directory;
    std::shared_ptr<storage::StorageEngine> engine;
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

boost::asio::awaitable<Result<int>> count_chunks(std::shared_ptr<llm::ProviderGateway> gateway)
{
    llm::LlmStreamRequest request;
    request.messages.push_back({"user", "hi", std::nullopt, std::nullopt, std::nullopt});
    auto opened = co_await gateway->stream_chat_request(std::move(request));
    if (!opened)
        co_return std::unexpected(opened.error());
    auto receiver = std::move(*opened);
    int chunks = 0;
    while (true) {
        auto batch = co_await receiver.next_batch();
        if (batch.empty())
            break;
        for (auto const& message : batch) {
            if (!message)
                co_return std::unexpected(message.error());
            if (message->content)
                ++chunks;
        }
    }
    co_return chunks;
}

void stream_through(benchmark::State& state, std::shared_ptr<llm::ProviderGateway> gateway, std::string const& name)
{
    for (auto _ : state) {
        auto const started = Clock::now();
        auto counted = fixture().run(count_chunks(gateway));
        benchmarks::record_sample(state, name, started);
        if (!counted || *counted != deltas) {
            state.SkipWithError(counted ? "chunks missing" : counted.error().message().c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * deltas);
}

void BM_ManagedStreamChunks(benchmark::State& state)
{
    stream_through(state, fixture().managed(stream_server()), "managed stream");
}
void BM_ByokStreamChunks(benchmark::State& state)
{
    stream_through(state, fixture().byok("openai", stream_server()), "BYOK stream");
}
void BM_ByokFullChunkStreamChunks(benchmark::State& state)
{
    stream_through(state, fixture().byok("openai", full_chunk_server()), "BYOK stream of full chunks");
}
void BM_ByokAnthropicStreamChunks(benchmark::State& state)
{
    stream_through(state, fixture().byok("anthropic", anthropic_server()), "Anthropic stream");
}
void BM_ByokGeminiStreamChunks(benchmark::State& state)
{
    stream_through(state, fixture().byok("gemini", gemini_server()), "Gemini stream");
}

boost::asio::awaitable<Result<std::size_t>> read_pieces()
{
    http::StreamRequest request;
    request.method = "POST";
    request.url = base_of(stream_server()) + "/v1/chat/completions";
    request.body = "{}";
    request.max_body_bytes = std::numeric_limits<std::int64_t>::max();
    auto opened = co_await http::open(fixture().runtime, std::move(request));
    if (!opened)
        co_return std::unexpected(opened.error());
    auto stream = std::move(*opened);
    std::size_t bytes = 0;
    while (true) {
        auto piece = co_await stream.next();
        if (!piece)
            co_return std::unexpected(piece.error());
        if (!*piece)
            break;
        bytes += (*piece)->size();
    }
    co_return bytes;
}

// Where the client's floor lies: the same body read through the HTTP client alone, unparsed.
void BM_HttpClientPiecesOnly(benchmark::State& state)
{
    for (auto _ : state) {
        auto const started = Clock::now();
        auto read = fixture().run(read_pieces());
        if (!read || *read != stream_body().size()) {
            state.SkipWithError("body missing");
            return;
        }
        benchmarks::record_sample(state, "HTTP client pieces alone", started);
    }
    state.SetItemsProcessed(state.iterations() * deltas);
}

int raw_connect(testing::ScriptedServer const& server)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

// The reference: the same body read from a blocking socket, its "data:" lines counted.
std::size_t read_data_lines(testing::ScriptedServer const& server)
{
    std::string const request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    static std::vector<char> buffer(64 << 10);
    int fd = raw_connect(server);
    (void)::send(fd, request.data(), request.size(), 0);
    std::size_t lines = 0;
    char previous = '\n';
    std::string_view const mark = "data:";
    std::size_t matched = 0; // of "data:" at a line start
    while (true) {
        auto got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i) {
            char c = buffer[static_cast<std::size_t>(i)];
            if (matched > 0 || previous == '\n') {
                matched = c == mark[matched] ? matched + 1 : 0;
                if (matched == mark.size()) {
                    ++lines;
                    matched = 0;
                }
            }
            previous = c;
        }
    }
    ::close(fd);
    return lines;
}

void raw_data_lines(benchmark::State& state, testing::ScriptedServer const& server, std::size_t expected,
                    std::string const& name)
{
    for (auto _ : state) {
        auto const started = Clock::now();
        if (read_data_lines(server) != expected) {
            state.SkipWithError("lines missing");
            return;
        }
        benchmarks::record_sample(state, name, started);
    }
    state.SetItemsProcessed(state.iterations() * deltas);
}

// The figure for a stream: the stream and the raw read of the same body, alternated in one loop so
// that both meet the same load; the iteration's time is the stream's.
void stream_beside_raw(benchmark::State& state, std::shared_ptr<llm::ProviderGateway> gateway,
                       testing::ScriptedServer const& server, std::size_t lines, std::string const& name)
{
    for (auto _ : state) {
        auto started = Clock::now();
        auto counted = fixture().run(count_chunks(gateway));
        benchmarks::record_sample(state, name, started);
        if (!counted || *counted != deltas) {
            state.SkipWithError(counted ? "chunks missing" : counted.error().message().c_str());
            return;
        }
        started = Clock::now();
        if (read_data_lines(server) != lines) {
            state.SkipWithError("lines missing");
            return;
        }
        benchmarks::keep_sample(name + ", its raw read", started);
    }
}

void BM_ManagedStreamBesideRawSocket(benchmark::State& state)
{
    stream_beside_raw(state, fixture().managed(stream_server()), stream_server(), deltas + 1, "managed stream, alternated");
}
void BM_ByokStreamBesideRawSocket(benchmark::State& state)
{
    stream_beside_raw(state, fixture().byok("openai", stream_server()), stream_server(), deltas + 1, "BYOK stream, alternated");
}
BENCHMARK(BM_ManagedStreamBesideRawSocket)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ByokStreamBesideRawSocket)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15)->Repetitions(5)->ReportAggregatesOnly(true);

// Where the decoding's own floor lies: the family's decoder over the same body on this thread
// alone, in the pieces a network delivers, without the transfer or any hand-off.
class DecoderSink final : public http::SseSink {
public:
    explicit DecoderSink(llm::chat_client::SseDecoder& decoder) : decoder_(decoder) {}
    void event(http::SseEvent& event) override { decoder_.event(event, out); }
    std::vector<llm::chat_client::StreamEvent> out;

private:
    llm::chat_client::SseDecoder& decoder_;
};

void decode_only(benchmark::State& state, std::string const& body,
                 std::unique_ptr<llm::chat_client::SseDecoder> (*make)(std::vector<std::string>), std::string const& name)
{
    constexpr std::size_t piece = 16 << 10;
    for (auto _ : state) {
        auto const started = Clock::now();
        auto decoder = make({});
        DecoderSink sink(*decoder);
        http::SseParser parser;
        std::size_t texts = 0;
        for (std::size_t at = 0; at < body.size(); at += piece) {
            sink.out.clear();
            parser.feed(std::string_view(body).substr(at, piece), sink);
            for (auto const& event : sink.out)
                texts += std::holds_alternative<llm::chat_client::StreamText>(event) ? 1 : 0;
        }
        benchmarks::record_sample(state, name, started);
        if (texts != deltas) {
            state.SkipWithError("texts missing");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * deltas);
}

void BM_OpenAiDecodeOnly(benchmark::State& state)
{
    decode_only(state, stream_body(), llm::chat_client::make_openai_stream_decoder, "OpenAI decoder alone");
}
void BM_AnthropicDecodeOnly(benchmark::State& state)
{
    decode_only(state, anthropic_body(), llm::chat_client::anthropic::make_stream_decoder, "Anthropic decoder alone");
}
void BM_GeminiDecodeOnly(benchmark::State& state)
{
    decode_only(state, gemini_body(), llm::chat_client::gemini::make_stream_decoder, "Gemini decoder alone");
}

void BM_RawSocketDataLines(benchmark::State& state)
{
    raw_data_lines(state, stream_server(), deltas + 1, "raw socket");
}
void BM_RawSocketFullChunkDataLines(benchmark::State& state)
{
    raw_data_lines(state, full_chunk_server(), deltas + 1, "raw socket, full chunks");
}
// The deltas and the five events around them.
void BM_RawSocketAnthropicDataLines(benchmark::State& state)
{
    raw_data_lines(state, anthropic_server(), deltas + 5, "raw socket, Anthropic body");
}
void BM_RawSocketGeminiDataLines(benchmark::State& state)
{
    raw_data_lines(state, gemini_server(), deltas, "raw socket, Gemini body");
}

BENCHMARK(BM_ManagedStreamChunks)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ByokStreamChunks)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_HttpClientPiecesOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawSocketDataLines)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ByokFullChunkStreamChunks)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawSocketFullChunkDataLines)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ByokAnthropicStreamChunks)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawSocketAnthropicDataLines)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_OpenAiDecodeOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_AnthropicDecodeOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GeminiDecodeOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ByokGeminiStreamChunks)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawSocketGeminiDataLines)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// chat_request against the instant gateway: route fallback, breaker, body, exchange, audit row.
void BM_ChatRequestManaged(benchmark::State& state)
{
    auto gateway = fixture().managed(completion_server());
    for (auto _ : state) {
        auto const started = Clock::now();
        llm::LlmChatRequest request;
        request.messages.push_back({"user", "hi", std::nullopt, std::nullopt, std::nullopt});
        auto answered = fixture().run(gateway->chat_request(std::move(request)));
        if (!answered) {
            state.SkipWithError(answered.error().message().c_str());
            return;
        }
        benchmarks::record_sample(state, "chat_request", started);
    }
}

// The reference: the same body sent by the HTTP client alone.
void BM_RawExchangeSameBody(benchmark::State& state)
{
    llm::LlmChatRequest request;
    request.messages.push_back({"user", "hi", std::nullopt, std::nullopt, std::nullopt});
    std::string const body = R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],"model":"deepseek-v4-flash","temperature":0.699999988079071})";
    for (auto _ : state) {
        auto const started = Clock::now();
        http::Request exchange;
        exchange.method = "POST";
        exchange.url = base_of(completion_server()) + "/v1/chat/completions";
        exchange.headers = {"Authorization: Bearer token", "Content-Type: application/json"};
        exchange.body = body;
        auto sent = fixture().run(http::send(fixture().runtime, std::move(exchange)));
        if (!sent || sent->status != 200) {
            state.SkipWithError("exchange failed");
            return;
        }
        benchmarks::record_sample(state, "raw exchange", started);
    }
}

// ---- reads while streams run ----

constexpr int paced_streams = 200;
constexpr int paced_deltas = 150;
constexpr auto paced_interval = std::chrono::milliseconds(20);

// One delta every 20 ms, then the end; the body ends when the connection closes.
boost::asio::awaitable<void> answer_paced(tcp::socket& socket)
{
    auto head = co_await testing::read_head(socket);
    if (head.empty())
        co_return;
    if (!co_await testing::write_text(socket, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"))
        co_return;
    boost::asio::steady_timer timer(socket.get_executor());
    for (int i = 0; i < paced_deltas; ++i) {
        timer.expires_after(paced_interval);
        co_await timer.async_wait(boost::asio::use_awaitable);
        auto event = R"(data: {"choices":[{"index":0,"delta":{"content":"tok)" + std::to_string(i) + "\"}}]}\n\n";
        if (!co_await testing::write_text(socket, std::move(event)))
            co_return;
    }
    if (co_await testing::write_text(socket, "data: [DONE]\n\n")) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_await testing::until_closed(socket);
    }
}

testing::ScriptedServer& paced_server()
{
    static testing::ScriptedServer instance([](tcp::socket& socket) { return answer_paced(socket); }, 2);
    return instance;
}

// Where the reading coroutine runs: on the shared runtime, as a command's handler does, or on an
// io_context of the benchmark's own thread, which shows the read's own part (the blocking pool and
// the read pool) apart from waits in the runtime's queue. The reference is no coroutine at all.
enum class Caller { Runtime, OwnThread, RawWorker };

// The reference for the reads: the same query on a raw SQLite connection of a plain worker thread,
// handed over and answered through a mutex and condition variables. It makes the two thread
// wake-ups a pooled read makes, with no runtime, pool or coroutine: what the machine's scheduler
// alone does to a read's tail while the streams run.
class RawSqliteWorker {
public:
    explicit RawSqliteWorker(std::filesystem::path const& database)
    {
        ::sqlite3_open_v2(database.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawSqliteWorker()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        asked_.notify_one();
        thread_.join();
        ::sqlite3_close(db_);
    }
    std::int64_t count()
    {
        std::unique_lock lock(mutex_);
        answer_.reset();
        asking_ = true;
        asked_.notify_one();
        answered_.wait(lock, [&] { return answer_.has_value(); });
        return *answer_;
    }

private:
    void serve()
    {
        std::unique_lock lock(mutex_);
        while (true) {
            asked_.wait(lock, [&] { return stopping_ || asking_; });
            if (stopping_)
                return;
            asking_ = false;
            lock.unlock();
            sqlite3_stmt* statement = nullptr;
            ::sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM api_call_log", -1, &statement, nullptr);
            std::int64_t rows = ::sqlite3_step(statement) == SQLITE_ROW ? ::sqlite3_column_int64(statement, 0) : -1;
            ::sqlite3_finalize(statement);
            lock.lock();
            answer_ = rows;
            answered_.notify_one();
        }
    }

    sqlite3* db_ = nullptr;
    std::mutex mutex_;
    std::condition_variable asked_;
    std::condition_variable answered_;
    bool asking_ = false;
    bool stopping_ = false;
    std::optional<std::int64_t> answer_;
    std::thread thread_;
};

Result<std::int64_t> count_rows(Caller caller)
{
    if (caller == Caller::RawWorker) {
        static RawSqliteWorker worker(fixture().directory / storage::database_file_name);
        auto rows = worker.count();
        if (rows < 0)
            return std::unexpected(AppError::storage("the raw worker's query failed"));
        return rows;
    }
    auto query = fixture().engine->read<std::int64_t>(
        [](storage::Connection& c) { return c.query_integer("SELECT COUNT(*) FROM api_call_log"); });
    if (caller == Caller::Runtime)
        return fixture().run(std::move(query));
    boost::asio::io_context own;
    auto answer = boost::asio::co_spawn(own, std::move(query), boost::asio::use_future);
    own.run();
    return answer.get();
}

// The query the front-end's commands stand for: a small read on a pooled connection.
// A sample's name: who reads, and whether the streams run.
std::string reads_name(Caller caller, bool during_streams)
{
    std::string const reader = caller == Caller::Runtime     ? "read on the runtime"
                               : caller == Caller::OwnThread ? "read from its own thread"
                                                             : "raw SQLite worker";
    return reader + (during_streams ? ", during the streams" : ", idle");
}

void pooled_reads(benchmark::State& state, Caller caller, bool during_streams, std::function<bool()> const& going)
{
    auto const name = reads_name(caller, during_streams);
    std::vector<double> micros;
    for (auto _ : state) {
        auto const start = Clock::now();
        auto counted = count_rows(caller);
        micros.push_back(benchmarks::record_sample(state, name, start) * 1e6);
        if (!counted) {
            state.SkipWithError(counted.error().message().c_str());
            return;
        }
        if (!going()) {
            state.SkipWithError("the streams ended before the reads did");
            return;
        }
        // Reads come as a user's commands do, not back to back.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    report_percentiles(state, micros);
}

void reads_idle(benchmark::State& state, Caller caller)
{
    pooled_reads(state, caller, false, [] { return true; });
}

void reads_during_paced_streams(benchmark::State& state, Caller caller)
{
    auto gateway = fixture().managed(paced_server());
    auto running = std::make_shared<std::atomic<int>>(paced_streams);
    auto task = [](std::shared_ptr<llm::ProviderGateway> gateway, std::shared_ptr<std::atomic<int>> running)
        -> boost::asio::awaitable<void> {
        (void)co_await count_chunks(std::move(gateway));
        --*running;
    };
    for (int i = 0; i < paced_streams; ++i)
        boost::asio::co_spawn(fixture().runtime.io(), task(gateway, running), boost::asio::detached);
    // Every stream is under way before the first read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pooled_reads(state, caller, true, [&] { return running->load() == paced_streams; });
    while (running->load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void BM_ReadPoolQueryIdle(benchmark::State& state) { reads_idle(state, Caller::Runtime); }
void BM_ReadPoolQueryDuring200PacedStreams(benchmark::State& state) { reads_during_paced_streams(state, Caller::Runtime); }
void BM_ReadPoolQueryOwnThreadIdle(benchmark::State& state) { reads_idle(state, Caller::OwnThread); }
void BM_ReadPoolQueryOwnThreadDuring200PacedStreams(benchmark::State& state)
{
    reads_during_paced_streams(state, Caller::OwnThread);
}

void BM_RawSqliteWorkerIdle(benchmark::State& state) { reads_idle(state, Caller::RawWorker); }
void BM_RawSqliteWorkerDuring200PacedStreams(benchmark::State& state)
{
    reads_during_paced_streams(state, Caller::RawWorker);
}

BENCHMARK(BM_ReadPoolQueryIdle)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000)->Repetitions(3);
BENCHMARK(BM_ReadPoolQueryDuring200PacedStreams)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000)->Repetitions(3);
BENCHMARK(BM_ReadPoolQueryOwnThreadIdle)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000)->Repetitions(3);
BENCHMARK(BM_ReadPoolQueryOwnThreadDuring200PacedStreams)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000)->Repetitions(3);
BENCHMARK(BM_RawSqliteWorkerIdle)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000)->Repetitions(3);
BENCHMARK(BM_RawSqliteWorkerDuring200PacedStreams)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000)->Repetitions(3);

BENCHMARK(BM_ChatRequestManaged)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawExchangeSameBody)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"managed stream", "raw socket"},
                                                      {"BYOK stream", "raw socket"},
                                                      {"HTTP client pieces alone", "raw socket"},
                                                      {"BYOK stream of full chunks", "raw socket, full chunks"},
                                                      {"Anthropic stream", "raw socket, Anthropic body"},
                                                      {"Gemini stream", "raw socket, Gemini body"},
                                                      {"BYOK stream", "OpenAI decoder alone"},
                                                      {"Anthropic stream", "Anthropic decoder alone"},
                                                      {"Gemini stream", "Gemini decoder alone"},
                                                      {"managed stream, alternated", "managed stream, alternated, its raw read"},
                                                      {"BYOK stream, alternated", "BYOK stream, alternated, its raw read"},
                                                      {"chat_request", "raw exchange"},
                                                      {"read on the runtime, idle", "raw SQLite worker, idle"},
                                                      {"read on the runtime, during the streams", "raw SQLite worker, during the streams"},
                                                      {"read from its own thread, idle", "raw SQLite worker, idle"},
                                                      {"read from its own thread, during the streams", "raw SQLite worker, during the streams"}});
}

// Streaming through the asynchronous HTTP client and the event-stream reader, beside a raw
// socket read of the same bytes; and the threads and resident memory of many concurrent
// streams beside one. The streams' medians beside the raw read's, and their ratio (the raw read's
// time over the stream's: 1 is as fast as the raw read), are printed at the end.

#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/async.hpp"
#include "core/http_async.hpp"
#include "benchmarks/raw_socket.hpp"
#include "core/scripted_server.hpp"

namespace {

using namespace tarvex;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = benchmarks::SampleClock;

constexpr int events_per_request = 20'000;
constexpr int events_per_stream = 1'000;

std::string const& event_body(int count)
{
    static std::map<int, std::string> bodies;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto& body = bodies[count];
    if (body.empty())
        body = testing::sse_events(0, count);
    return body;
}

// Serves the events of the request's path ("/N") and closes.
asio::awaitable<void> serve_events(tcp::socket& socket)
{
    auto head = co_await testing::read_head(socket);
    if (head.empty())
        co_return;
    auto path_start = head.find('/') + 1;
    int count = std::stoi(head.substr(path_start, head.find(' ', path_start) - path_start));
    (void)co_await testing::write_text(socket, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" +
                                                   event_body(count));
}

testing::ScriptedServer& server()
{
    static testing::ScriptedServer instance(serve_events, 2);
    return instance;
}

asio::awaitable<Result<int>> count_events(Runtime& runtime, std::string url)
{
    http::StreamRequest request;
    request.url = std::move(url);
    request.total_timeout = 120s;
    auto opening = http::open(runtime, std::move(request));
    auto opened = co_await std::move(opening);
    if (!opened)
        co_return std::unexpected(opened.error());
    http::SseReader reader(*opened);
    int count = 0;
    while (true) {
        auto event = co_await reader.next();
        if (!event)
            co_return std::unexpected(event.error());
        if (!*event)
            co_return count;
        ++count;
    }
}

asio::awaitable<Result<std::size_t>> count_bytes(Runtime& runtime, std::string url)
{
    http::StreamRequest request;
    request.url = std::move(url);
    auto opening = http::open(runtime, std::move(request));
    auto opened = co_await std::move(opening);
    if (!opened)
        co_return std::unexpected(opened.error());
    std::size_t total = 0;
    while (true) {
        auto piece = co_await opened->next();
        if (!piece)
            co_return std::unexpected(piece.error());
        if (!*piece)
            co_return total;
        total += (*piece)->size();
    }
}

// The client alone: the same body read piece by piece without the event reader.
void BM_BodyThroughClient(benchmark::State& state)
{
    Runtime runtime(2, 2);
    auto url = server().url("/" + std::to_string(events_per_request));
    for (auto _ : state) {
        auto const started = Clock::now();
        std::promise<Result<std::size_t>> done;
        asio::co_spawn(runtime.io(), count_bytes(runtime, url),
                       [&](std::exception_ptr, Result<std::size_t> result) { done.set_value(std::move(result)); });
        auto const counted = done.get_future().get();
        benchmarks::record_sample(state, "body through the client", started);
        if (!counted) {
            state.SkipWithError("stream failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * events_per_request);
}

void BM_EventsThroughClientAndReader(benchmark::State& state)
{
    Runtime runtime(2, 2);
    auto url = server().url("/" + std::to_string(events_per_request));
    for (auto _ : state) {
        auto const started = Clock::now();
        std::promise<Result<int>> done;
        asio::co_spawn(runtime.io(), count_events(runtime, url),
                       [&](std::exception_ptr, Result<int> result) { done.set_value(std::move(result)); });
        auto counted = done.get_future().get();
        benchmarks::record_sample(state, "events through the client and reader", started);
        if (!counted || *counted != events_per_request) {
            state.SkipWithError("stream failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * events_per_request);
}

// The reference: the same request and bytes read straight from a blocking socket, unparsed.
void BM_SameBytesFromARawSocket(benchmark::State& state)
{
    auto request = "GET /" + std::to_string(events_per_request) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (auto _ : state) {
        auto const started = Clock::now();
        benchmark::DoNotOptimize(benchmarks::read_whole_answer(server().port(), request));
        benchmarks::record_sample(state, "raw socket", started);
    }
    state.SetItemsProcessed(state.iterations() * events_per_request);
}

// The event reader alone over the same body in 16 KiB pieces.
void BM_ParserAlone(benchmark::State& state)
{
    auto const& body = event_body(events_per_request);
    std::vector<http::SseEvent> events;
    for (auto _ : state) {
        http::SseParser parser;
        std::size_t count = 0;
        for (std::size_t at = 0; at < body.size(); at += 16 << 10) {
            events.clear();
            parser.feed(std::string_view(body).substr(at, 16 << 10), events);
            count += events.size();
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations() * events_per_request);
}
BENCHMARK(BM_ParserAlone)->Unit(benchmark::kMillisecond);

// A number field of /proc/self/status ("Threads", "VmRSS" in KiB).
long status_field(std::string_view name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
            return std::stol(line.substr(name.size() + 1));
    return 0;
}

long thread_count() { return status_field("Threads"); }
long resident_kib() { return status_field("VmRSS"); }

// N concurrent streams of 1,000 events each; the peak threads and resident memory while they run.
void BM_ConcurrentStreams(benchmark::State& state)
{
    auto streams = static_cast<int>(state.range(0));
    Runtime runtime(2, 2);
    auto url = server().url("/" + std::to_string(events_per_stream));
    long peak_threads = 0;
    long peak_rss = 0;
    long base_rss = resident_kib();
    for (auto _ : state) {
        std::atomic<bool> running{true};
        std::atomic<long> threads{0}, rss{0};
        std::thread sampler([&] {
            while (running) {
                threads = std::max(threads.load(), thread_count());
                rss = std::max(rss.load(), resident_kib());
                std::this_thread::sleep_for(2ms);
            }
        });
        std::vector<std::future<Result<int>>> finished;
        for (int i = 0; i < streams; ++i) {
            auto done = std::make_shared<std::promise<Result<int>>>();
            finished.push_back(done->get_future());
            asio::co_spawn(runtime.io(), count_events(runtime, url),
                           [done](std::exception_ptr, Result<int> result) { done->set_value(std::move(result)); });
        }
        bool ok = true;
        for (auto& one : finished) {
            auto result = one.get();
            ok = ok && result && *result == events_per_stream;
        }
        running = false;
        sampler.join();
        if (!ok) {
            state.SkipWithError("a stream failed");
            return;
        }
        peak_threads = std::max(peak_threads, threads.load());
        peak_rss = std::max(peak_rss, rss.load());
    }
    state.SetItemsProcessed(state.iterations() * streams * events_per_stream);
    state.counters["streams"] = streams;
    // The sampler is one of the threads; the server's two threads too.
    state.counters["threads"] = static_cast<double>(peak_threads);
    state.counters["rss_growth_kib"] = static_cast<double>(peak_rss - base_rss);
}

BENCHMARK(BM_EventsThroughClientAndReader)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BodyThroughClient)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameBytesFromARawSocket)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcurrentStreams)->Arg(1)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"events through the client and reader", "raw socket"},
                                                      {"body through the client", "raw socket"}});
}

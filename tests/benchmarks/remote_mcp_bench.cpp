// Remote MCP: a tool call's round trip over streamable HTTP to the reference server beside the
// bare script posting the same calls with the session header; events per second through the
// strict event-stream reader beside the standard one on the same bytes. Each pair runs in the same
// run; the medians of each pair (the script's median call beside the client's) and their ratio
// (reference time over ours: 1 is as fast as the reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/sse.hpp"
#include "mcp/client/mcp_client_connection.hpp"
#include "fixture_server.hpp"
#include "percentiles.hpp"
#include "platform/child_process.hpp"
#include "support/capture_bounds.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarvex;
using namespace tarvex::mcp;
using json = nlohmann::json;
using Clock = benchmarks::SampleClock;

// The three paths are set by the build through macros, so the bench doesn't depend on the
// directory it is started from.
std::filesystem::path const peers = TARVEX_BENCH_MCP_PEERS;
std::filesystem::path const fixtures = TARVEX_BENCH_MCP_FIXTURES;
std::filesystem::path const bare_script = TARVEX_BENCH_BARE_RPC;

// Waits on the calling thread while the runtime's threads carry the task; an exception from the
// task comes out of get().
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

void BM_StreamableHttpEchoRoundTrip(benchmark::State& state)
{
    // Declared before the runtime and the connection, so it is destroyed after them and the server
    // outlives its client on the early returns too.
    FixtureServer server(peers, fixtures / "everything_http.mjs");
    if (!server.started()) {
        state.SkipWithError("the fixture server did not start");
        return;
    }
    Runtime runtime(2, 1);
    client::McpClientConnection connection(runtime);
    McpServerConfig config{"everything-http", McpStreamableHttpTransport{server.url(), {}, std::nullopt}, false, {}, {}};
    // Connecting happens once, before the loop, so the samples hold tool calls on an open session
    // and no handshake.
    auto connected = run(runtime, connection.connect_mcp_server(config));
    if (!connected) {
        state.SkipWithError(connected.error().message().c_str());
        return;
    }
    std::vector<double> micros;
    for (auto _ : state) {
        auto started = Clock::now();
        auto called = run(runtime, connection.call_mcp_tool("echo", {{"message", "hello"}}));
        // record_sample gives seconds and the percentiles want microseconds: a call of 0.00035 s
        // is kept as 350. The list is local, so each repetition reports percentiles of its own
        // calls.
        micros.push_back(benchmarks::record_sample(state, "streamable HTTP echo round trip", started) * 1e6);
        if (!called) {
            state.SkipWithError(called.error().message().c_str());
            return;
        }
    }
    report_percentiles(state, micros);
    (void)run(runtime, connection.close_mcp_connection());
}

// The bare script makes its 2,000 calls in one run over one kept-alive connection.
void BM_BareScriptHttpEchoRoundTrip(benchmark::State& state)
{
    FixtureServer server(peers, fixtures / "everything_http.mjs");
    if (!server.started()) {
        state.SkipWithError("the fixture server did not start");
        return;
    }
    // Without a PATH the two usual directories are searched; if nothing is found, the bare name is
    // left for the launch to resolve or to fail on.
    auto python = child::find_program("python3", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    child::ChildSpec launch_setup;
    launch_setup.program = python ? python->string() : "python3";
    // The count matches the iterations registered for the client's benchmark below; change them
    // together to keep the two sides alike.
    launch_setup.arguments = {bare_script.string(), "2000", "--http", server.url()};
    for (auto _ : state) {
        Runtime runtime(2, 1);
        auto ran = run(runtime, platform::run_captured(
            launch_setup, std::chrono::minutes(5), tarvex::testing::ample_capture));
        if (!ran || !ran->status.success()) {
            // A script that ran and failed explains itself on its standard error; one that
            // couldn't be run has just the launch's error.
            state.SkipWithError(ran ? ran->standard_error.c_str() : ran.error().message().c_str());
            return;
        }
        auto figures = json::parse(ran->standard_output);
        // The time is the script's own total for its calls, so starting Python and this
        // iteration's runtime is not counted.
        state.SetIterationTime(figures["total_s"].get<double>());
        state.counters["p50_us"] = figures["median_us"].get<double>();
        // Samples are kept in seconds, so a median of 420 µs goes in as 0.00042. The script gives
        // one sample per run, its median call, where the client gives one per call.
        benchmarks::keep_sample("bare script echo round trip", figures["median_us"].get<double>() / 1e6);
        state.counters["p99_us"] = figures["p99_us"].get<double>();
    }
}

// 20,000 JSON-RPC message events with an id each, fed in 16 KiB pieces.
std::string const& event_bytes()
{
    // Built once and shared by both readers, so they parse identical bytes.
    static std::string const bytes = [] {
        std::string out;
        for (int i = 0; i < 20'000; ++i)
            out += "event: message\nid: " + std::to_string(i) +
                   "\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progress\":" +
                   std::to_string(i) + ",\"message\":\"step of a long operation\"}}\n\n";
        return out;
    }();
    return bytes;
}

// The measured loop of both readers, which differ just in the options and the sample's name. The
// text is fetched before the loop, so making it is not timed.
void read_events(benchmark::State& state, http::SseOptions options, std::string const& name)
{
    auto const& bytes = event_bytes();
    std::size_t events = 0;
    for (auto _ : state) {
        auto const started = Clock::now();
        // A new parser for each pass, so nothing left from the previous one reaches the next.
        http::SseParser parser(options);
        std::vector<http::SseEvent> out;
        // Pieces are cut at 16,384 bytes without regard to event borders, so the parser has to
        // carry an unfinished event over to the next feed, as with data from a network. substr
        // shortens the last piece to what is left.
        for (std::size_t at = 0; at < bytes.size(); at += 16 << 10) {
            parser.feed(std::string_view(bytes).substr(at, 16 << 10), out);
            events += out.size();
            // Emptied after counting, or the events of earlier pieces would be counted again.
            out.clear();
        }
        parser.finish(out);
        events += out.size();
        if (parser.failure())
            state.SkipWithError(parser.failure()->text.c_str());
        benchmarks::record_sample(state, name, started);
    }
    // The count covers all passes and the library divides it by the measured time: 20,000 events
    // in 10 ms show as 2,000,000 per second.
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

void BM_StrictSseReader(benchmark::State& state)
{
    read_events(state, http::SseOptions{http::SseMode::Strict, 1 << 20, 1 << 20}, "strict reader");
}

void BM_StandardSseReaderReference(benchmark::State& state)
{
    read_events(state, http::SseOptions{}, "standard reader");
}

} // namespace

BENCHMARK(BM_StreamableHttpEchoRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(3);
// One iteration is a whole script run of 2,000 calls, hence milliseconds here and a single
// iteration per repetition.
BENCHMARK(BM_BareScriptHttpEchoRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();
// No iteration count is fixed for the two readers, so the library chooses how many passes a
// repetition makes.
BENCHMARK(BM_StrictSseReader)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_StandardSseReaderReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
int main(int argc, char** argv)
{
    // The names repeat those under which the samples were recorded, ours before its reference.
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"streamable HTTP echo round trip", "bare script echo round trip"},
                                                      {"strict reader", "standard reader"}});
}

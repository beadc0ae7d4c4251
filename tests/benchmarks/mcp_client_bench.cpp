// The MCP client: a tool call's round trip on one stdio connection to the reference server
// beside a bare JSON-RPC script doing the same calls; many callers on one connection beside one;
// a 512-tool listing beside parsing the same bytes alone; the receive path of the bounded stdio
// transport beside a raw pipe read of the same bytes. Each pair runs in the same run; the medians of
// each pair and their ratio (reference time over ours: 1 is as fast as the reference) are printed
// at the end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include "benchmarks/paired_samples.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "mcp/client/mcp_client_connection.hpp"
#include "mcp/client/stdio_transport.hpp"
#include "percentiles.hpp"
#include "platform/child_process.hpp"
#include "support/capture_bounds.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarvex;
using namespace tarvex::mcp;
using json = nlohmann::json;
using Clock = benchmarks::SampleClock;

// These three paths come from macros that the build must define; without them the file does not
// compile.
std::filesystem::path const peers = TARVEX_BENCH_MCP_PEERS;
std::filesystem::path const fixtures = TARVEX_BENCH_MCP_FIXTURES;
std::filesystem::path const bare_script = TARVEX_BENCH_BARE_RPC;
constexpr std::string_view echo_tool = "echo";

// Blocks the calling thread until the coroutine has finished on the runtime's threads. Because it
// waits, references handed to the coroutine stay valid as long as they live in the caller's scope.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

// Looks the program up on PATH, or in /usr/bin and /bin when PATH is not set. When nothing is
// found the plain name is returned, so the failure shows up where the child is started.
std::string program(std::string_view name)
{
    auto found = child::find_program(name, std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    return found ? found->string() : std::string(name);
}

// The launch of the reference server. Node is expected in a bin directory beside the packages
// directory: with peers at /x/node_modules it is /x/bin/node. The bare script is given this same
// command, so both sides talk to the same server.
McpServerConfig everything()
{
    auto entry = peers / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
    return {"everything", McpStdioTransport{(peers.parent_path() / "bin" / "node").string(), {entry.string(), "stdio"}, std::nullopt}, false, {}, {}};
}

// Connects once before the loop and closes after it, so the samples hold tool calls alone and not
// the start of the server.
void BM_EchoRoundTrip(benchmark::State& state)
{
    Runtime runtime(2, 1);
    client::McpClientConnection connection(runtime);
    auto connected = run(runtime, connection.connect_mcp_server(everything()));
    if (!connected) {
        state.SkipWithError(connected.error().message().c_str());
        return;
    }
    // Kept beside the shared samples because the percentiles are reported for this run by itself.
    std::vector<double> micros;
    for (auto _ : state) {
        auto started = Clock::now();
        auto called = run(runtime, connection.call_mcp_tool("echo", {{"message", "hello"}}));
        // record_sample returns seconds; the factor 1e6 turns them into microseconds, so 0.00025
        // becomes 250.
        micros.push_back(benchmarks::record_sample(state, "echo round trip", started) * 1e6);
        if (!called) {
            state.SkipWithError(called.error().message().c_str());
            return;
        }
    }
    report_percentiles(state, micros);
    (void)run(runtime, connection.close_mcp_connection());
}

// The bare script makes its 2,000 calls in one run; its own figures are the counters, and its
// median call stands beside the client's.
void BM_BareScriptEchoRoundTrip(benchmark::State& state)
{
    auto config = everything();
    // everything() builds a stdio transport, so this access holds; with another kind of transport
    // std::get would throw.
    auto const& stdio = std::get<McpStdioTransport>(config.transport);
    child::ChildSpec launch_setup;
    launch_setup.program = program("python3");
    // The script's own arguments come first, then the server command and its arguments, which
    // gives: python3, script, 2000, node, index.js, stdio. The 2000 matches the iteration count
    // registered for BM_EchoRoundTrip.
    launch_setup.arguments = {bare_script.string(), "2000", stdio.command};
    launch_setup.arguments.insert(launch_setup.arguments.end(), stdio.args.begin(), stdio.args.end());
    // Built from the client's own allow-list constant, so the script and the server it starts get
    // no other variables of this process.
    launch_setup.environment = child::allow_listed_environment(client::MCP_CHILD_ENV_ALLOWLIST);
    for (auto _ : state) {
        Runtime runtime(2, 1);
        // The five minutes cover the whole run: the start of Python and of the server and all
        // 2,000 calls.
        auto ran = run(runtime, platform::run_captured(
            launch_setup, std::chrono::minutes(5), tarvex::testing::ample_capture));
        // Two different failures: the script ran and ended badly, in which case its error output
        // explains it, or it could not be run, in which case the error does.
        if (!ran || !ran->status.success()) {
            state.SkipWithError(ran ? ran->standard_error.c_str() : ran.error().message().c_str());
            return;
        }
        auto figures = json::parse(ran->standard_output);
        // The iteration time is the total the script reports, so the start of Python and of the
        // server counts only as far as the script includes it. This row therefore shows 2,000
        // calls, while the client's row shows one.
        state.SetIterationTime(figures["total_s"].get<double>());
        state.counters["p50_us"] = figures["median_us"].get<double>();
        // The script reports microseconds and samples are kept in seconds, hence the division: 250
        // becomes 0.00025. One median is kept per repetition, so the reference's figure is a
        // median of medians.
        benchmarks::keep_sample("bare script echo round trip", figures["median_us"].get<double>() / 1e6);
        state.counters["p99_us"] = figures["p99_us"].get<double>();
    }
}

// Calls per second with `range(0)` callers sharing one connection.
void BM_ConcurrentCallers(benchmark::State& state)
{
    Runtime runtime(4, 1);
    client::McpClientConnection connection(runtime);
    auto connected = run(runtime, connection.connect_mcp_server(everything()));
    if (!connected) {
        state.SkipWithError(connected.error().message().c_str());
        return;
    }
    auto const callers = static_cast<int>(state.range(0));
    // One caller makes 3200 calls and 16 callers make 200 each. The division is of integers, so a
    // new Arg must divide 3200 or the runs no longer do equal work.
    int const each = 3200 / callers; // the same number of calls in every run
    // Gives "3200 calls by 1 caller" or "3200 calls by 16 callers", the exact strings that main
    // pairs.
    auto const name = "3200 calls by " + std::to_string(callers) + (callers == 1 ? " caller" : " callers");
    json const arguments = {{"message", "hello"}};
    for (auto _ : state) {
        auto const started = Clock::now();
        std::vector<std::future<int>> running;
        for (int c = 0; c < callers; ++c)
            // Parameters, not captures: the lambda is gone while the spawned coroutine runs.
            running.push_back(asio::co_spawn(
                runtime.io(),
                [](client::McpClientConnection& caller, int count, json call_arguments) -> asio::awaitable<int> {
                    int ok = 0;
                    for (int i = 0; i < count; ++i) {
                        // The callers share the connection by reference, while each has its own
                        // copy of the arguments in its coroutine frame.
                        auto called = co_await caller.call_mcp_tool(std::string(echo_tool), call_arguments);
                        ok += called ? 1 : 0;
                    }
                    co_return ok;
                }(connection, each, arguments),
                asio::use_future));
        int ok = 0;
        // Waits for each caller in turn, so no coroutine still uses the connection when the sample
        // ends or the connection is closed. The sum counts successes, so one failed call makes it
        // fall short.
        for (auto& caller : running)
            ok += caller.get();
        if (ok != callers * each)
            state.SkipWithError("a call failed");
        benchmarks::record_sample(state, name, started);
    }
    // The calls of all iterations: with 16 callers and three iterations 3 * 16 * 200 = 9600, which
    // the library turns into calls per second.
    state.SetItemsProcessed(state.iterations() * callers * each);
    (void)run(runtime, connection.close_mcp_connection());
}

// The listing the fixture server gives in many-tools mode: 512 tools, about 1 MiB.
std::string many_tools_answer()
{
    json tools = json::array();
    // The descriptions alone come to 512 * 1850 = 947,200 bytes; names, schemas and punctuation
    // add the rest.
    for (int i = 0; i < 512; ++i) {
        // A name such as tool_511 takes eight characters and its terminator, so 16 bytes are
        // enough for the numbers used here.
        char name[16];
        std::snprintf(name, sizeof name, "tool_%03d", i);
        tools.push_back({{"name", name}, {"description", std::string(1850, 'd')},
                         {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}});
    }
    return json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"tools", std::move(tools)}}}}.dump();
}

void BM_ListManyTools(benchmark::State& state)
{
    Runtime runtime(2, 1);
    client::McpClientConnection connection(runtime);
    // The same scripted server as a fixture, told by its argument to give the many-tools listing.
    McpServerConfig config{"many",
                           McpStdioTransport{program("python3"), {(fixtures / "scripted_server.py").string(), "many-tools"},
                                             std::nullopt},
                           false, {}, {}};
    auto connected = run(runtime, connection.connect_mcp_server(config));
    if (!connected) {
        state.SkipWithError(connected.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto const started = Clock::now();
        auto listed = run(runtime, connection.list_mcp_tools());
        // A short listing would be less work than the reference does, so the count must match
        // exactly.
        if (!listed || listed->size() != 512) {
            state.SkipWithError("listing failed");
            return;
        }
        benchmarks::record_sample(state, "512-tool listing", started);
    }
    // The size is taken from the text built in this file and not from what came over the pipe, so
    // the bytes per second hold as long as the fixture's listing has the same shape.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * many_tools_answer().size()));
}

// Parses the listing from memory and converts each tool to the client's own record. The difference
// from the listing benchmark is then the transport and the protocol, not the building of the
// result.
void BM_ParseListingBytesReference(benchmark::State& state)
{
    // Built before the loop, so making the text is not timed.
    auto const bytes = many_tools_answer();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto parsed = parse_json_text(bytes);
        // Grows without a reserve and is made anew in each iteration, so its allocations belong to
        // the sample.
        std::vector<client::McpToolInfo> tools;
        for (auto const& tool : (*parsed)["result"]["tools"])
            tools.push_back(*client::to_mcp_tool_info(tool));
        benchmark::DoNotOptimize(tools);
        benchmarks::record_sample(state, "listing parse alone", started);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// A tool's answer of about 1 MiB of text in lines, each line feed written as an escape, as a
// server's answer of a file or a page is.
std::string text_answer()
{
    std::string text;
    while (text.size() < (1u << 20))
        text += std::string(79, 'w') + "\n";
    return json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}}.dump();
}

// A server's message as every transport reads it (its texts as the page's are, lone surrogates
// looked for), beside the plain parse of the same text.
void BM_ReadServerMessage(benchmark::State& state)
{
    auto const bytes = text_answer();
    for (auto _ : state) {
        auto const started = Clock::now();
        // Works on text already in memory, so no pipe or process takes part in this pair.
        auto read = client::read_mcp_message(bytes);
        benchmark::DoNotOptimize(read);
        benchmarks::record_sample(state, "server message read", started);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The plain parse of the very text that BM_ReadServerMessage reads; the gap between them is what
// the client's reader adds.
void BM_ParseMessageReference(benchmark::State& state)
{
    auto const bytes = text_answer();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto parsed = parse_json_text(bytes);
        benchmark::DoNotOptimize(parsed);
        benchmarks::record_sample(state, "plain parse of the message", started);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// A file of JSON-RPC lines of `line_bytes` each (line feed included), about 32 MiB in all.
struct FramesFile {
    // line_bytes must be at least the 43 bytes of head and tail, since the filler length is an
    // unsigned subtraction and would wrap below that. For 64 KiB lines the filler is 65,536 - 43 =
    // 65,493 bytes.
    explicit FramesFile(std::size_t line_bytes)
    {
        // The process id and the line size are both in the name, so the files of parallel runs and
        // of different frame sizes do not collide.
        path = std::filesystem::temp_directory_path() / ("tarvex-mcp-frames-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(line_bytes));
        std::string head = R"({"jsonrpc":"2.0","id":1,"result":{"p":")";
        std::string tail = "\"}}\n";
        std::string line = head + std::string(line_bytes - head.size() - tail.size(), 'x') + tail;
        // 64 KiB lines give 512 frames and 1 MiB lines give 32, both exactly 32 MiB. Another size
        // rounds the count down, and bytes follows the rounded count.
        count = (32u << 20) / line_bytes;
        // The stream is closed when the constructor returns, so the file is complete before cat is
        // started on it.
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < count; ++i)
            out << line;
        bytes = count * line_bytes;
    }
    ~FramesFile() { std::filesystem::remove(path); }
    std::filesystem::path path;
    std::size_t count = 0;
    std::size_t bytes = 0;
};

// A sample's name with its frames' size.
std::string frames_name(std::string const& side, std::int64_t line_bytes)
{
    // The shift turns bytes into KiB: 65536 becomes 64 and 1 << 20 becomes 1024, which is why main
    // says 1024 KiB and not 1 MiB.
    return side + ", " + std::to_string(line_bytes >> 10) + " KiB frames";
}

// Times the whole life of a child: start cat, receive its frames until the end of the stream,
// close the transport. The raw reference covers the same span, so process start-up weighs on both
// sides alike.
void BM_ReceiveFrames(benchmark::State& state)
{
    FramesFile frames(static_cast<std::size_t>(state.range(0)));
    auto const name = frames_name("bounded stdio transport", state.range(0));
    Runtime runtime(2, 1);
    // The transport is built on this strand, and receive() and close() are both spawned on it, so
    // its state is not touched from two of the runtime's threads at once.
    auto strand = asio::make_strand(runtime.io());
    child::ChildSpec launch_setup;
    // cat writes the file as it is, so the sender's cost is the same for both sides and the
    // difference lies in the reading.
    launch_setup.program = "/bin/cat";
    launch_setup.arguments = {frames.path.string()};
    for (auto _ : state) {
        auto const started = Clock::now();
        auto spawned = client::spawn_mcp_stdio_process(runtime, strand, launch_setup, {});
        if (!spawned) {
            state.SkipWithError(spawned.error().message().c_str());
            return;
        }
        // Takes over the spawned process. It is made anew in each iteration because the stream of
        // a finished cat has nothing more to give.
        client::BoundedStdioTransport transport(std::move(*spawned), strand);
        // The transport goes in as a reference parameter, which is valid because get() waits for
        // the coroutine before the transport leaves scope.
        auto received = asio::co_spawn(strand, [](client::BoundedStdioTransport& reading) -> asio::awaitable<std::size_t> {
            std::size_t count = 0;
            // An empty result ends the loop. It does not say whether the stream ended or failed,
            // so the count is checked afterwards.
            while (auto message = co_await reading.receive())
                ++count;
            co_return count;
        }(transport), asio::use_future).get();
        if (received != frames.count)
            state.SkipWithError("frames were lost");
        (void)asio::co_spawn(strand, transport.close(), asio::use_future).get();
        // Recorded after close(), as the raw read is recorded after wait().
        benchmarks::record_sample(state, name, started);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames.count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames.bytes));
}

void BM_RawPipeReadReference(benchmark::State& state)
{
    FramesFile frames(static_cast<std::size_t>(state.range(0)));
    auto const name = frames_name("raw pipe read", state.range(0));
    Runtime runtime(2, 1);
    child::ChildSpec launch_setup;
    launch_setup.program = "/bin/cat";
    launch_setup.arguments = {frames.path.string()};
    // Asks for standard output as a pipe, which read_some needs to get at the data.
    launch_setup.standard_output = child::StreamMode::Pipe;
    for (auto _ : state) {
        auto const began = Clock::now();
        auto started = platform::start_child(runtime.io().get_executor(), launch_setup);
        if (!started) {
            state.SkipWithError("start failed");
            return;
        }
        // This coroutine may capture by reference: the lambda lives until the end of the full
        // expression, and run() blocks inside that expression until the coroutine is done.
        auto bytes = run(runtime, [&]() -> asio::awaitable<std::size_t> {
            // Uses the client's buffer size constant, so the two sides of the pair do not differ
            // through a size chosen here.
            std::vector<char> buffer(client::stdio_read_buffer_bytes);
            std::size_t total = 0;
            while (true) {
                auto read = co_await (*started)->read_some(child::OutputStream::Standard, buffer);
                // A failed read and a read of zero bytes both end the loop with the bytes counted
                // so far.
                if (!read || *read == 0)
                    co_return total;
                total += *read;
            }
        }());
        benchmark::DoNotOptimize(bytes);
        (void)run(runtime, (*started)->wait());
        // Recorded after the child has been waited for, so its exit is in the sample and no
        // finished child is left over for the next iteration.
        benchmarks::record_sample(state, name, began);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames.count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames.bytes));
}

} // namespace

// Manual time is needed because the samples are measured in the functions themselves. The
// iteration count is fixed at 2000, which gives 6000 samples over the three repetitions.
BENCHMARK(BM_EchoRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(3);
BENCHMARK(BM_BareScriptEchoRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime();
// Both caller counts must be registered, as each is one side of the pair in main.
BENCHMARK(BM_ConcurrentCallers)->UseManualTime()->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_ListManyTools)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);
BENCHMARK(BM_ParseListingBytesReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);
BENCHMARK(BM_ReadServerMessage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(3);
BENCHMARK(BM_ParseMessageReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(3);
// The sizes here must be the same as on the raw read below, and each size needs its own pair in
// main.
BENCHMARK(BM_ReceiveFrames)->UseManualTime()->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_RawPipeReadReference)->UseManualTime()->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
// Pairs the samples by name, ours first. For the callers the single caller is the reference, so a
// ratio above 1 means that 16 callers finish the same 3200 calls sooner.
int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"echo round trip", "bare script echo round trip"},
                                                      {"3200 calls by 16 callers", "3200 calls by 1 caller"},
                                                      {"512-tool listing", "listing parse alone"},
                                                      {"server message read", "plain parse of the message"},
                                                      {"bounded stdio transport, 64 KiB frames", "raw pipe read, 64 KiB frames"},
                                                      {"bounded stdio transport, 1024 KiB frames", "raw pipe read, 1024 KiB frames"}});
}

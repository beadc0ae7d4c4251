// The agent runtime supervisor's hot paths, each beside a reference doing the same work:
// - the output reader (decode, route, envelope, one event subscriber) beside a raw read loop
//   over the same pipe data, for 300-byte and 64 KiB frames;
// - an RPC round trip (get_state to the stand-in host) beside the same line written and read
//   back on the child's pipes directly, with p50 and p99;
// - launch to ready of the stand-in host and of the real host, beside Node starting and
//   printing one line, and the real host's and Node's alternated within each iteration.
// Each pair runs in the same run; the medians of each pair and their ratio (reference time over
// ours: 1 is as fast as the reference) are printed at the end.

#include "agent_runtime/supervisor.hpp"
#include "benchmarks/paired_samples.hpp"
#include "core/runtime.hpp"
#include "platform/child_process.hpp"
#include "percentiles.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tarvex;
using namespace tarvex::agent_runtime;
using namespace std::chrono_literals;
using Clock = benchmarks::SampleClock;

fs::path const node_path = TARVEX_BENCH_NODE;
fs::path const fake_host = TARVEX_BENCH_FAKE_HOST;
fs::path const frames_host = TARVEX_BENCH_FRAMES_HOST;
fs::path const real_host = fs::path(TARVEX_BENCH_DIR) / "agent-runtime" / "host.mjs";
constexpr std::size_t frames_bytes = 32 << 20;

// A sample's name with its frames' size.
std::string frames_name(std::string const& side, std::int64_t frame_bytes)
{
    return side + ", " + std::to_string(frame_bytes) + "-byte frames";
}

template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

struct Bench {
    Runtime runtime{2, 1};
    SupervisorHandle supervisor = std::make_shared<RuntimeSupervisor>(runtime);
    fs::path dir;

    Bench()
    {
        dir = fs::temp_directory_path() / ("tarvex-agent-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir / "cwd");
        fs::create_directories(dir / "data");
        std::ofstream(dir / "cwd" / "fake-host.json") << "{}";
    }
    ~Bench()
    {
        (void)run(runtime, shutdown_runtime_processes(*supervisor, 1s));
        fs::remove_all(dir);
    }

    RuntimeProcessKey key() const { return {"bench", (dir / "cwd").string(), "anthropic", std::nullopt, std::string(64, 'a')}; }

    SidecarLaunchConfig config(fs::path program, fs::path script) const
    {
        SidecarLaunchConfig config;
        config.node_path = std::move(program);
        config.host_script_path = std::move(script);
        config.data_dir = dir / "data";
        config.control_endpoint = "unix://" + (dir / "control.sock").string();
        config.control_token = std::string(64, 'c');
        config.response_locale = "en-US";
        config.timeout_ms = 60'000;
        if (config.node_path != node_path) {
            config.heap_limit_mib = 0; // the shell host takes no Node options
            config.semi_space_mib = 0;
        }
        return config;
    }

    // frames.jsonl in the working directory: frames of about `frame_bytes` up to frames_bytes.
    std::size_t write_frames(std::size_t frame_bytes) const
    {
        std::string const prefix = R"({"delta":")";
        std::string const suffix = R"(","type":"message_update"})";
        auto line = prefix + std::string(frame_bytes - prefix.size() - suffix.size() - 1, 'x') + suffix + "\n";
        std::ofstream out(dir / "cwd" / "frames.jsonl", std::ios::binary);
        std::size_t count = 0;
        for (std::size_t written = 0; written + line.size() <= frames_bytes; written += line.size(), ++count)
            out << line;
        return count;
    }
};

void BM_ReaderThroughput(benchmark::State& state)
{
    Bench bench;
    auto const frame_count = bench.write_frames(static_cast<std::size_t>(state.range(0)));
    auto const key = bench.key();
    auto const name = frames_name("output reader", state.range(0));
    std::uint64_t delivered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        (void)run(bench.runtime, stop_runtime_process(*bench.supervisor, key));
        auto launched = run(bench.runtime, launch_agent_runtime(bench.supervisor, key, bench.config("/bin/sh", frames_host)));
        if (!launched) {
            state.SkipWithError(launched.error().message().c_str());
            return;
        }
        auto receiver = subscribe_runtime_events(*bench.supervisor, key);
        state.ResumeTiming();
        auto const started = Clock::now();
        auto drained = run(bench.runtime, [&]() -> asio::awaitable<std::uint64_t> {
            RuntimeRpcCommand const go{RuntimeRpcCommandKind::GetState, "go", {}};
            std::optional<std::string> const no_run;
            auto written = co_await write_rpc_command(*bench.supervisor, key, go, no_run, 5s);
            if (!written)
                co_return 0;
            std::uint64_t seen = 0;
            while (co_await receiver->receive())
                ++seen;
            co_return seen;
        }());
        benchmarks::record_sample(state, name, started);
        delivered = drained;
    }
    if (delivered != frame_count)
        state.SkipWithError("frames were lost");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frame_count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames_bytes));
}

void BM_RawPipeReadReference(benchmark::State& state)
{
    Bench bench;
    auto const frame_count = bench.write_frames(static_cast<std::size_t>(state.range(0)));
    child::ChildSpec launch_setup;
    launch_setup.program = "/bin/cat";
    launch_setup.arguments = {(bench.dir / "cwd" / "frames.jsonl").string()};
    launch_setup.standard_output = child::StreamMode::Pipe;
    auto const name = frames_name("raw read loop", state.range(0));
    for (auto _ : state) {
        auto const began = Clock::now();
        auto started = platform::start_child(bench.runtime.io().get_executor(), launch_setup);
        if (!started) {
            state.SkipWithError("start failed");
            return;
        }
        auto bytes = run(bench.runtime, [&]() -> asio::awaitable<std::size_t> {
            std::vector<char> buffer(16'384);
            std::size_t total = 0;
            while (true) {
                auto read = co_await (*started)->read_some(child::OutputStream::Standard, buffer);
                if (!read || *read == 0)
                    co_return total;
                total += *read;
            }
        }());
        benchmark::DoNotOptimize(bytes);
        (void)run(bench.runtime, (*started)->wait());
        benchmarks::record_sample(state, name, began);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frame_count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames_bytes));
}

void BM_RpcRoundTrip(benchmark::State& state)
{
    Bench bench;
    auto const key = bench.key();
    auto launched = run(bench.runtime, launch_agent_runtime(bench.supervisor, key, bench.config(node_path, fake_host)));
    if (!launched) {
        state.SkipWithError(launched.error().message().c_str());
        return;
    }
    std::vector<double> micros;
    for (auto _ : state) {
        auto started = Clock::now();
        auto reply = run(bench.runtime, send_runtime_rpc(*bench.supervisor, key,
                                                         {RuntimeRpcCommandKind::GetState, "state-bench", {}}, 5s, std::nullopt));
        micros.push_back(benchmarks::record_sample(state, "RPC round trip", started) * 1e6);
        if (!reply) {
            state.SkipWithError(reply.error().message().c_str());
            return;
        }
    }
    report_percentiles(state, micros);
}

void BM_RawLineRoundTripReference(benchmark::State& state)
{
    Bench bench;
    child::ChildSpec launch_setup;
    launch_setup.program = node_path;
    launch_setup.arguments = {fake_host.string()};
    launch_setup.working_directory = bench.dir / "cwd";
    launch_setup.environment = {"TARVEX_AGENT_DATA_DIR=" + (bench.dir / "data").string()};
    launch_setup.standard_input = child::StreamMode::Pipe;
    launch_setup.standard_output = child::StreamMode::Pipe;
    auto started = platform::start_child(bench.runtime.io().get_executor(), launch_setup);
    if (!started) {
        state.SkipWithError("start failed");
        return;
    }
    auto& host = **started;
    std::vector<double> micros;
    for (auto _ : state) {
        auto begun = Clock::now();
        auto line = run(bench.runtime, [&]() -> asio::awaitable<Result<std::optional<std::string>>> {
            std::string const request = "{\"id\":\"state-bench\",\"type\":\"get_state\"}\n";
            auto written = co_await host.write(request, std::chrono::milliseconds(5000));
            if (!written)
                co_return std::unexpected(written.error());
            co_return co_await host.read_line(child::OutputStream::Standard);
        }());
        micros.push_back(benchmarks::record_sample(state, "raw line round trip", begun) * 1e6);
        if (!line || !*line) {
            state.SkipWithError("no reply");
            return;
        }
    }
    report_percentiles(state, micros);
}

void launch_to_ready(benchmark::State& state, fs::path const& script, std::string const& name)
{
    Bench bench;
    auto const key = bench.key();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto launched = run(bench.runtime, launch_agent_runtime(bench.supervisor, key, bench.config(node_path, script)));
        benchmarks::record_sample(state, name, started);
        if (!launched) {
            state.SkipWithError(launched.error().message().c_str());
            return;
        }
        state.PauseTiming();
        (void)run(bench.runtime, stop_runtime_process(*bench.supervisor, key));
        state.ResumeTiming();
    }
}

void BM_LaunchToReadyFakeHost(benchmark::State& state) { launch_to_ready(state, fake_host, "stand-in host ready"); }
void BM_LaunchToReadyRealHost(benchmark::State& state) { launch_to_ready(state, real_host, "real host ready"); }

void BM_NodeFirstLineReference(benchmark::State& state)
{
    Runtime runtime{2, 1};
    child::ChildSpec launch_setup;
    launch_setup.program = node_path;
    launch_setup.arguments = {"-e", "process.stdout.write('ready\\n')"};
    launch_setup.standard_output = child::StreamMode::Pipe;
    for (auto _ : state) {
        auto const began = Clock::now();
        auto started = platform::start_child(runtime.io().get_executor(), launch_setup);
        if (!started) {
            state.SkipWithError("start failed");
            return;
        }
        auto line = run(runtime, (*started)->read_line(child::OutputStream::Standard));
        benchmark::DoNotOptimize(line);
        (void)run(runtime, (*started)->wait());
        benchmarks::record_sample(state, "Node's first line", began);
    }
}

// Launch to ready of the real host and Node printing its first line, sampled in turns so that
// both see the same machine load; the iteration time is the host's. The data directory (and so the host's compile cache) is kept across
// launches, as the program keeps it. Argument 1: launches as the program makes them, the first
// taking the spare start-up left and each later one the spare the launch before left; argument 0:
// every host started directly.
void BM_LaunchToReadyBesideNodeFirstLine(benchmark::State& state)
{
    Bench bench;
    auto const key = bench.key();
    bool const spare = state.range(0) != 0;
    auto host_config = [&] {
        auto config = bench.config(node_path, real_host);
        config.keep_spare_host = spare;
        return config;
    };
    if (spare) {
        // The spare start-up leaves for the run's first session, loaded by the time it is taken.
        if (auto kept = keep_spare_runtime_host(*bench.supervisor, host_config()); !kept) {
            state.SkipWithError(kept.error().message().c_str());
            return;
        }
        std::this_thread::sleep_for(3s);
    }
    child::ChildSpec first_line;
    first_line.program = node_path;
    first_line.arguments = {"-e", "process.stdout.write('ready\\n')"};
    first_line.standard_output = child::StreamMode::Pipe;
    auto const host_name = spare ? "real host ready, from the spare" : "real host ready, started directly";
    auto const node_name = spare ? "Node's first line, in turns with the spare" : "Node's first line, in turns";
    for (auto _ : state) {
        auto started = Clock::now();
        auto launched = run(bench.runtime, launch_agent_runtime(bench.supervisor, key, host_config()));
        benchmarks::record_sample(state, host_name, started);
        if (!launched) {
            state.SkipWithError(launched.error().message().c_str());
            return;
        }
        // A session's host lives on after it is ready; by then it has written its compile cache,
        // and the next spare has loaded the coding agent.
        std::this_thread::sleep_for(3s);
        (void)run(bench.runtime, stop_runtime_process(*bench.supervisor, key));

        started = Clock::now();
        auto node = platform::start_child(bench.runtime.io().get_executor(), first_line);
        if (!node) {
            state.SkipWithError("node did not start");
            return;
        }
        auto line = run(bench.runtime, (*node)->read_line(child::OutputStream::Standard));
        benchmarks::keep_sample(node_name, started);
        benchmark::DoNotOptimize(line);
        (void)run(bench.runtime, (*node)->wait());
    }
}

} // namespace

// Nine launches of each kind in all, as three repetitions that take turns with the rest.
BENCHMARK(BM_LaunchToReadyBesideNodeFirstLine)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3)->Repetitions(3);
BENCHMARK(BM_ReaderThroughput)->UseManualTime()->Arg(300)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_RawPipeReadReference)->UseManualTime()->Arg(300)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_RpcRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(5);
BENCHMARK(BM_RawLineRoundTripReference)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(5);
BENCHMARK(BM_LaunchToReadyFakeHost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);
BENCHMARK(BM_LaunchToReadyRealHost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);
BENCHMARK(BM_NodeFirstLineReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"output reader, 300-byte frames", "raw read loop, 300-byte frames"},
                                                      {"output reader, 65536-byte frames", "raw read loop, 65536-byte frames"},
                                                      {"RPC round trip", "raw line round trip"},
                                                      {"stand-in host ready", "Node's first line"},
                                                      {"real host ready", "Node's first line"},
                                                      {"real host ready, started directly", "Node's first line, in turns"},
                                                      {"real host ready, from the spare", "Node's first line, in turns with the spare"}});
}

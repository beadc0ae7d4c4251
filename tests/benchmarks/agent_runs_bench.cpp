// Agent run benchmarks on a file database: runtime events through the projection (a streamed
// delta against an ended message, which writes its sequence), a settlement, and a watchdog pass
// over 100 live runs. Each stands beside a reference doing the bare part of the same work: parsing
// the event's line, one single-statement write, the pass's statements written without the pass.
// The program's peak memory per byte of a long reply: N MiB of 64 KiB text deltas projected into a
// run, the finished message's frame truncated, the run settled; each size in a process of its own,
// so that each peak is its own; the reply one word throughout, and a reply of words.
// And the latency (p50, p99) from a text delta frame written by a runtime child to the
// "agent:event" reaching the front-end, beside the same frame read from the child's pipe by a
// plain read loop. Each pair runs in the same run; the medians of each pair and their ratio
// (reference time over ours: 1 is as fast as the reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <semaphore>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_runtime/run_context.hpp"
#include "benchmarks/paired_samples.hpp"
#include "agent_runtime/run_liveness.hpp"
#include "agent_runtime/run_projection.hpp"
#include "agent_runtime/run_settlement.hpp"
#include "agent_runtime/run_side.hpp"
#include "agent_runtime/supervisor.hpp"
#include "core/broadcast.hpp"
#include "core/runtime.hpp"
#include "percentiles.hpp"
#include "platform/child_process.hpp"
#include "storage/storage.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::agent_runtime;
using nlohmann::json;
using Clock = benchmarks::SampleClock;

template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

struct Bench {
    explicit Bench(FrontEndEmit front_end = nullptr)
        : side(std::make_shared<RunSide>(runtime, std::move(front_end)))
    {
        directory = std::filesystem::temp_directory_path() / ("tarvex-runs-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(directory);
        engine = *storage::StorageEngine::open_in_directory(runtime, directory);
        auto writer = engine->writer();
        (void)run(runtime, writer.exec_raw_with_params(
                               "INSERT INTO chat_sessions (id, adapter_kind) VALUES ('chat', 'agent_runtime')", {}));
        (void)run(runtime, writer.exec_raw_with_params(
                               "INSERT INTO agent_sessions (id, chat_session_id, runtime_session_id, "
                               "runtime_session_path, working_directory, provider_id, resource_snapshot_hash) "
                               "VALUES ('agent', 'chat', 'rs', '/rs', '/w', 'openai', 'h')",
                               {}));
        context.emplace(RunContext{runtime, side->runs, side->pending_ui, side->events, writer, side});
    }
    ~Bench() { std::filesystem::remove_all(directory); }

    void add_run(std::string const& id)
    {
        (void)run(runtime, engine->writer().exec_raw_with_params(
                               "INSERT INTO agent_runs (id, agent_session_id, provider_id, model_id, status, "
                               "resource_snapshot_hash) VALUES (?, 'agent', 'openai', 'm', 'running', 'h')",
                               {id}));
        ActiveRun record;
        record.summary.execution_id = id;
        record.summary.session_id = "chat";
        record.summary.status = "running";
        record.agent_session_id = "agent";
        record.liveness = new_active_run_state("t0");
        record.started = RunClock::now();
        record.deadline = record.started + run_time_limit;
        run(runtime, side->runs.put(std::move(record)));
    }

    Runtime runtime{2, 2};
    std::filesystem::path directory;
    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<RunSide> side;
    std::optional<RunContext> context;
};

json const delta_event = {{"type", "message_update"},
                          {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", "Hello "}}}};
json const end_event = {{"type", "message_end"},
                        {"message", {{"role", "assistant"}, {"content", "Hello world"},
                                     {"usage", {{"input", 10}, {"output", 5}}}}}};

void project_events(benchmark::State& state, json const& payload, std::string const& name)
{
    Bench bench;
    bench.add_run("run");
    RunEventProjection projection(*bench.context, RuntimeProcessKey{}, 1);
    RuntimeEventEnvelope event{.event_id = "e", .chat_session_id = "chat", .run_id = "run", .emitted_at = "t",
                               .event_type = payload.at("type"), .payload = payload};
    for (auto _ : state) {
        auto const started = Clock::now();
        ++event.sequence;
        auto projected = run(bench.runtime, projection.project(event));
        benchmarks::record_sample(state, name, started);
        benchmark::DoNotOptimize(projected);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ProjectMessageUpdate(benchmark::State& state) { project_events(state, delta_event, "project a delta"); }
void BM_ProjectMessageEnd(benchmark::State& state) { project_events(state, end_event, "project a message end"); }

// Reference: reading the frame of one event, which every projection is preceded by.
void BM_ReferenceParseEventLine(benchmark::State& state)
{
    auto const line = end_event.dump();
    for (auto _ : state) {
        auto const started = Clock::now();
        benchmark::DoNotOptimize(json::parse(line));
        benchmarks::record_sample(state, "parse the event line", started);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SettleRun(benchmark::State& state)
{
    Bench bench;
    std::uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto id = "run-" + std::to_string(n++);
        bench.add_run(id);
        state.ResumeTiming();
        auto const started = Clock::now();
        auto settled = run(bench.runtime, settle_run(*bench.context, id, "completed", std::nullopt));
        benchmarks::record_sample(state, "settle_run", started);
        benchmark::DoNotOptimize(settled);
    }
}

// Reference: one single-statement write of the same row through the write actor.
void BM_ReferenceOneRowWrite(benchmark::State& state)
{
    Bench bench;
    bench.add_run("run");
    for (auto _ : state) {
        auto const started = Clock::now();
        auto written = run(bench.runtime, bench.engine->writer().exec_raw_with_params(
                                              "UPDATE agent_runs SET updated_at = datetime('now') WHERE id = 'run'", {}));
        benchmark::DoNotOptimize(written);
        benchmarks::record_sample(state, "one-row write", started);
    }
}

// ---- memory per byte of a long reply ----

constexpr std::size_t reply_delta_bytes = 64 << 10;

std::int64_t peak_resident_bytes()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

// A delta of one letter throughout: the whole reply is one word, which the search index's
// tokenizer folds into a buffer as long as the word.
std::string one_word_delta() { return std::string(reply_delta_bytes, 'x'); }

// A delta of words, as a reply reads.
std::string words_delta()
{
    constexpr std::string_view words = "lorem ipsum dolor sit amet ";
    std::string delta;
    delta.reserve(reply_delta_bytes);
    while (delta.size() < reply_delta_bytes)
        delta.append(words.substr(0, reply_delta_bytes - delta.size()));
    return delta;
}

// In a fresh process: the peak's growth per reply byte, or a negative value when the run did not
// end as a reply past the frame limit does (failed, every delta kept).
double reply_peak_growth_per_byte(std::size_t reply_mib, std::string const& delta)
{
    Bench bench;
    bench.add_run("run");
    (void)run(bench.runtime, bench.engine->writer().exec_raw_with_params(
                                 "INSERT INTO chat_messages (id, session_id, role, content) "
                                 "VALUES ('a1', 'chat', 'assistant', '')",
                                 {}));
    (void)run(bench.runtime, [&]() -> boost::asio::awaitable<void> {
        auto guard = co_await bench.side->runs.lock().lock();
        bench.side->runs.map().at("run").assistant_message_id = "a1";
    }());
    RunEventProjection projection(*bench.context, RuntimeProcessKey{}, 1);
    RuntimeEventEnvelope event{.event_id = "e", .chat_session_id = "chat", .run_id = "run", .emitted_at = "t"};
    auto project = [&](json payload) {
        ++event.sequence;
        event.event_type = payload.at("type");
        event.payload = std::move(payload);
        (void)run(bench.runtime, projection.project(event));
    };
    project({{"type", "message_start"}, {"message", {{"role", "assistant"}}}});
    auto const before = peak_resident_bytes();
    std::size_t const deltas = (reply_mib << 20) / reply_delta_bytes;
    for (std::size_t i = 0; i < deltas; ++i)
        project({{"type", "message_update"},
                 {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", delta}}}});
    project({{"type", "frame_truncated"}, {"maxFrameBytes", 8 << 20}});
    project({{"type", "agent_settled"}});
    auto const growth = static_cast<double>(peak_resident_bytes() - before) / static_cast<double>(reply_mib << 20);
    auto const kept = run(bench.runtime, bench.engine->read<std::int64_t>([&](storage::Connection& c) {
        return c.query_integer("SELECT COUNT(*) FROM agent_runs r JOIN chat_messages m ON m.id = 'a1' "
                               "WHERE r.id = 'run' AND r.status = 'failed' AND r.stop_reason = 'frame_truncated' "
                               "AND length(m.content) = " + std::to_string(deltas * reply_delta_bytes));
    }));
    return kept && *kept == 1 ? growth : -1;
}

void reply_peak_memory_per_byte(benchmark::State& state, std::string const& delta)
{
    auto const reply_mib = static_cast<std::size_t>(state.range(0));
    double growth = -1;
    for (auto _ : state) {
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        pid_t const child = ::fork();
        if (child == 0) {
            ::close(pipe_ends[0]);
            double const measured = reply_peak_growth_per_byte(reply_mib, delta);
            (void)!::write(pipe_ends[1], &measured, sizeof measured);
            ::_exit(0);
        }
        ::close(pipe_ends[1]);
        if (::read(pipe_ends[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth))
            growth = -1;
        ::close(pipe_ends[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    if (growth < 0) {
        state.SkipWithError("the run did not settle as failed with every delta kept");
        return;
    }
    state.counters["peak_bytes_per_reply_byte"] = growth;
}

void BM_ReplyPeakMemoryPerByte(benchmark::State& state) { reply_peak_memory_per_byte(state, one_word_delta()); }
void BM_ReplyOfWordsPeakMemoryPerByte(benchmark::State& state) { reply_peak_memory_per_byte(state, words_delta()); }

void BM_WatchdogPass100Runs(benchmark::State& state)
{
    Bench bench;
    for (int i = 0; i < 100; ++i)
        bench.add_run("run-" + std::to_string(i));
    RunAbort never = [](RuntimeProcessKey, std::string) -> boost::asio::awaitable<Result<bool>> { co_return true; };
    for (auto _ : state) {
        auto const started = Clock::now();
        run(bench.runtime, run_watchdog_tick(*bench.context, never));
        benchmarks::record_sample(state, "watchdog pass", started);
    }
}

// Reference: the pass's heartbeat and sweep statements written as one transaction, without
// collecting them or the liveness reports.
void BM_ReferenceHeartbeatWrite100Runs(benchmark::State& state)
{
    Bench bench;
    std::vector<std::pair<std::string, std::string>> active;
    for (int i = 0; i < 100; ++i) {
        bench.add_run("run-" + std::to_string(i));
        active.emplace_back("run-" + std::to_string(i), "agent");
    }
    for (auto _ : state) {
        auto const started = Clock::now();
        auto written = run(bench.runtime, bench.engine->writer().exec_transaction(heartbeat_and_sweep(active)));
        benchmark::DoNotOptimize(written);
        benchmarks::record_sample(state, "heartbeat and sweep statements", started);
    }
}

// The child's end of the frames: the frames host execs `cat` on frames.jsonl in its working
// directory, made a FIFO here so that each frame is written when the benchmark says.
using namespace std::chrono_literals;
std::filesystem::path const frames_host = TARVEX_BENCH_FRAMES_HOST;

struct FrameFifo {
    explicit FrameFifo(std::filesystem::path const& cwd) : path(cwd / "frames.jsonl")
    {
        std::filesystem::create_directories(cwd);
        std::filesystem::remove(path);
        ok = ::mkfifo(path.c_str(), 0600) == 0;
    }
    ~FrameFifo()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Blocks until the child opens its end.
    bool open_writer()
    {
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        return fd >= 0;
    }
    bool write(std::string const& frame) const
    {
        return ::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    }

    std::filesystem::path path;
    bool ok = false;
    int fd = -1;
};

std::string const delta_frame =
    R"({"assistantMessageEvent":{"delta":"Hello ","type":"text_delta"},"type":"message_update"})"
    "\n";

// Arrival of what a frame became, handed from the runtime's thread to the benchmark's.
struct Arrivals {
    void arrived()
    {
        at = std::chrono::steady_clock::now();
        signal.release();
    }
    // Microseconds from `written` to the arrival, or nothing if none came within 5 s.
    std::optional<double> wait_since(std::chrono::steady_clock::time_point written)
    {
        if (!signal.try_acquire_for(5s))
            return std::nullopt;
        return std::chrono::duration<double, std::micro>(at - written).count();
    }

    std::chrono::steady_clock::time_point at;
    std::binary_semaphore signal{0};
};

void time_frames(benchmark::State& state, FrameFifo& fifo, Arrivals& arrivals, std::string const& name)
{
    std::vector<double> micros;
    for (auto _ : state) {
        auto const written = std::chrono::steady_clock::now();
        if (!fifo.write(delta_frame)) {
            state.SkipWithError("frame write failed");
            return;
        }
        auto latency = arrivals.wait_since(written);
        if (!latency) {
            state.SkipWithError("the frame never arrived");
            return;
        }
        micros.push_back(benchmarks::record_sample(state, name, *latency / 1e6) * 1e6);
    }
    report_percentiles(state, micros);
}

void BM_FrameToAgentEvent(benchmark::State& state)
{
    Arrivals arrivals;
    Bench bench([&](std::string_view event, json const&) {
        if (event == agent_event_name)
            arrivals.arrived();
    });
    bench.add_run("run");
    auto const cwd = bench.directory / "cwd";
    FrameFifo fifo(cwd);
    auto supervisor = std::make_shared<RuntimeSupervisor>(bench.runtime);
    RuntimeProcessKey const key{"bench", cwd.string(), "openai", std::nullopt, std::string(64, 'a')};
    SidecarLaunchConfig config;
    config.node_path = "/bin/sh";
    config.host_script_path = frames_host;
    config.heap_limit_mib = 0; // the shell takes no Node options
    config.semi_space_mib = 0;
    config.data_dir = bench.directory / "data";
    config.control_endpoint = "unix://" + (bench.directory / "control.sock").string();
    config.control_token = std::string(64, 'c');
    config.response_locale = "en-US";
    config.timeout_ms = 60'000;
    auto launched = run(bench.runtime, launch_agent_runtime(supervisor, key, config));
    auto receiver = subscribe_runtime_events(*supervisor, key);
    if (!fifo.ok || !launched || !receiver) {
        state.SkipWithError("the runtime child did not start");
        return;
    }
    // As the service does: one projection fed the process's events in order.
    auto consumed = boost::asio::co_spawn(
        bench.runtime.io(),
        [&, receiver = std::move(*receiver)]() mutable -> boost::asio::awaitable<void> {
            RunEventProjection projection(*bench.context, key, 1);
            while (auto event = co_await receiver.receive())
                co_await projection.project_and_log(*event);
        },
        boost::asio::use_future);
    // The command that turns the host into `cat` of the FIFO also names the run its events belong to.
    RuntimeRpcCommand const command{RuntimeRpcCommandKind::GetState, "go", {}};
    std::optional<std::string> const run_id = "run";
    auto go = run(bench.runtime, write_rpc_command(*supervisor, key, command, run_id, 5s));
    if (!go || !fifo.open_writer()) {
        state.SkipWithError("the frames host did not take the FIFO");
    } else {
        time_frames(state, fifo, arrivals, "frame to agent:event");
    }
    ::close(std::exchange(fifo.fd, -1));
    (void)run(bench.runtime, shutdown_runtime_processes(*supervisor, 1s));
    consumed.wait();
}

// Reference: the same frame through the same FIFO and `cat`, read off the child's pipe by a plain
// line-read loop.
void BM_ReferenceFrameRawPipeRead(benchmark::State& state)
{
    Runtime runtime{2, 2};
    auto const cwd = std::filesystem::temp_directory_path() / ("tarvex-runs-bench-pipe-" + std::to_string(::getpid()));
    FrameFifo fifo(cwd);
    child::ChildSpec launch_setup;
    launch_setup.program = "/bin/cat";
    launch_setup.arguments = {fifo.path.string()};
    launch_setup.standard_output = child::StreamMode::Pipe;
    auto started = platform::start_child(runtime.io().get_executor(), launch_setup);
    if (!fifo.ok || !started) {
        state.SkipWithError("cat did not start");
        return;
    }
    Arrivals arrivals;
    auto reader = boost::asio::co_spawn(
        runtime.io(),
        [&]() -> boost::asio::awaitable<void> {
            for (;;) {
                auto line = co_await (*started)->read_line(child::OutputStream::Standard);
                if (!line || !*line)
                    co_return;
                arrivals.arrived();
            }
        },
        boost::asio::use_future);
    if (fifo.open_writer())
        time_frames(state, fifo, arrivals, "frame through a plain read loop");
    else
        state.SkipWithError("cat did not open the FIFO");
    ::close(std::exchange(fifo.fd, -1));
    reader.wait();
    (void)run(runtime, (*started)->wait());
    std::filesystem::remove_all(cwd);
}

} // namespace

BENCHMARK(BM_FrameToAgentEvent)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(3);
BENCHMARK(BM_ReferenceFrameRawPipeRead)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(3);
BENCHMARK(BM_ProjectMessageUpdate)->UseManualTime();
BENCHMARK(BM_ProjectMessageEnd)->UseManualTime();
BENCHMARK(BM_ReferenceParseEventLine)->UseManualTime();
BENCHMARK(BM_SettleRun)->UseManualTime();
BENCHMARK(BM_ReferenceOneRowWrite)->UseManualTime();
BENCHMARK(BM_WatchdogPass100Runs)->UseManualTime();
BENCHMARK(BM_ReferenceHeartbeatWrite100Runs)->UseManualTime();
// The peaks have no reference: each size is measured once, in a process of its own.
BENCHMARK(BM_ReplyPeakMemoryPerByte)->Arg(10)->Arg(50)->Arg(100)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplyOfWordsPeakMemoryPerByte)->Arg(10)->Arg(50)->Arg(100)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"frame to agent:event", "frame through a plain read loop"},
                                                      {"project a delta", "parse the event line"},
                                                      {"project a message end", "parse the event line"},
                                                      {"settle_run", "one-row write"},
                                                      {"watchdog pass", "heartbeat and sweep statements"}});
}

// Agent run benchmarks on a file database: runtime events through the projection (a streamed
// delta against an ended message, which writes its sequence), a settlement, and a watchdog pass
// over 100 live runs. Each stands beside a reference doing the bare part of the same work: parsing
// the event's line, one single-statement write, the pass's statements written without the pass.

#include <benchmark/benchmark.h>

#include <filesystem>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_runtime/run_context.hpp"
#include "agent_runtime/run_liveness.hpp"
#include "agent_runtime/run_projection.hpp"
#include "agent_runtime/run_settlement.hpp"
#include "agent_runtime/run_side.hpp"
#include "core/broadcast.hpp"
#include "core/runtime.hpp"
#include "storage/storage.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::agent_runtime;
using nlohmann::json;

template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

struct Bench {
    Bench()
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
    std::shared_ptr<RunSide> side = std::make_shared<RunSide>(runtime, nullptr);
    std::optional<RunContext> context;
};

json const delta_event = {{"type", "message_update"},
                          {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", "Hello "}}}};
json const end_event = {{"type", "message_end"},
                        {"message", {{"role", "assistant"}, {"content", "Hello world"},
                                     {"usage", {{"input", 10}, {"output", 5}}}}}};

void project_events(benchmark::State& state, json const& payload)
{
    Bench bench;
    bench.add_run("run");
    RunEventProjection projection(*bench.context, RuntimeProcessKey{}, 1);
    RuntimeEventEnvelope event{.event_id = "e", .chat_session_id = "chat", .run_id = "run", .emitted_at = "t",
                               .event_type = payload.at("type"), .payload = payload};
    for (auto _ : state) {
        ++event.sequence;
        auto projected = run(bench.runtime, projection.project(event));
        benchmark::DoNotOptimize(projected);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ProjectMessageUpdate(benchmark::State& state) { project_events(state, delta_event); }
void BM_ProjectMessageEnd(benchmark::State& state) { project_events(state, end_event); }

// Reference: reading the frame of one event, which every projection is preceded by.
void BM_ReferenceParseEventLine(benchmark::State& state)
{
    auto const line = end_event.dump();
    for (auto _ : state)
        benchmark::DoNotOptimize(json::parse(line));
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
        auto settled = run(bench.runtime, settle_run(*bench.context, id, "completed", std::nullopt));
        benchmark::DoNotOptimize(settled);
    }
}

// Reference: one single-statement write of the same row through the write actor.
void BM_ReferenceOneRowWrite(benchmark::State& state)
{
    Bench bench;
    bench.add_run("run");
    for (auto _ : state) {
        auto written = run(bench.runtime, bench.engine->writer().exec_raw_with_params(
                                              "UPDATE agent_runs SET updated_at = datetime('now') WHERE id = 'run'", {}));
        benchmark::DoNotOptimize(written);
    }
}

void BM_WatchdogPass100Runs(benchmark::State& state)
{
    Bench bench;
    for (int i = 0; i < 100; ++i)
        bench.add_run("run-" + std::to_string(i));
    RunAbort never = [](RuntimeProcessKey, std::string) -> boost::asio::awaitable<Result<bool>> { co_return true; };
    for (auto _ : state)
        run(bench.runtime, run_watchdog_tick(*bench.context, never));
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
        auto written = run(bench.runtime, bench.engine->writer().exec_transaction(heartbeat_and_sweep(active)));
        benchmark::DoNotOptimize(written);
    }
}

} // namespace

BENCHMARK(BM_ProjectMessageUpdate);
BENCHMARK(BM_ProjectMessageEnd);
BENCHMARK(BM_ReferenceParseEventLine);
BENCHMARK(BM_SettleRun);
BENCHMARK(BM_ReferenceOneRowWrite);
BENCHMARK(BM_WatchdogPass100Runs);
BENCHMARK(BM_ReferenceHeartbeatWrite100Runs);
BENCHMARK_MAIN();

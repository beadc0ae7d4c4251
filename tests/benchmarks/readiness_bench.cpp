// Runtime readiness, each beside a reference doing the same work in the same run:
// - prepare_runtime with the real doctor (nothing to migrate, recovery done) beside
//   `node host.mjs --doctor` alone through run_captured;
// - the migration of one legacy session of 100 messages beside the real bridge run alone on the
//   same request (started, fed, read to its end).
// Each sample is one call; the two sides take turns, and the medians of each pair and their ratio
// (reference time over ours: 1 is as fast as the reference) are printed at the end.

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/legacy_migration.hpp"
#include "agent_runtime/migration_bridge.hpp"
#include "agent_runtime/runtime_readiness.hpp"
#include "benchmarks/paired_samples.hpp"
#include "core/runtime.hpp"
#include "platform/child_process.hpp"
#include "platform/dialogs.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/headless_window.hpp"
#include "storage/storage.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include <filesystem>
#include "support/capture_bounds.hpp"
#include "support/time_net.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tarvex;
using namespace tarvex::agent_runtime;
using Clock = benchmarks::SampleClock;

// Far above what the bridge answers: the bench times the bridge, not a bound.
constexpr std::size_t bridge_output_bytes = 16 << 20;

// Blocks the calling thread until the task has finished on the runtime's own threads, then hands
// back its result. An exception that leaves the task is thrown again here by get(). The benchmarks
// call it from outside the runtime, so the wait doesn't hold up a thread the task needs.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

// What the four benchmarks share. Members are destroyed in reverse order of declaration, so the
// runtime, which the storage and the app were given, has to stay first to outlive them.
struct Readiness {
    Runtime runtime{2, 2};
    // The process id in the name keeps two benches running at once apart: process 4242 works in
    // tarvex-readiness-bench-4242 under the temporary directory.
    fs::path dir = fs::temp_directory_path() / ("tarvex-readiness-bench-" + std::to_string(::getpid()));
    std::shared_ptr<storage::StorageEngine> storage;
    std::shared_ptr<shell::AppHandle> app;
    std::unique_ptr<AgentRuntimeService> service;
    fs::path node;
    // Counts on across repetitions and across both benchmarks that make sessions, so no id, and so
    // no message text, comes twice in a run.
    int next_session = 0;

    Readiness()
    {
        fs::create_directories(dir / "data");
        storage = *storage::StorageEngine::open_in_directory(runtime, dir / "data");
        app = std::make_shared<shell::AppHandle>(shell::AppServices{
            .runtime = &runtime,
            .windows = std::make_shared<shell::HeadlessWindowHost>(),
            .dialogs = std::make_shared<platform::HeadlessDialogs>(),
            .data_dir = dir / "data",
            .resource_dir = fs::path(TARVEX_BENCH_APP_DIR),
        });
        service = std::make_unique<AgentRuntimeService>(*app, dir / "data", AgentRuntimeServiceParts{storage});
        // The first preparation installs the Node runtime and runs the recovery pass.
        auto first = run(runtime, prepare_runtime(*service));
        // Throwing here keeps a fixture whose first preparation failed from being used: the
        // samples would otherwise time something other than a runtime that is ready.
        if (!first)
            throw std::runtime_error("preparation failed: " + first.error().message());
        // Asked for after the preparation and kept, so that the reference sides start this
        // executable directly without timing the lookup.
        node = run(runtime, service->ensure_platform_node_runtime())->node_executable;
    }
    ~Readiness()
    {
        // The service was built on the storage and the app, so it goes first. The storage is
        // closed next, and the directory goes last, once its database is no longer open. The error
        // code overload keeps a failed removal from throwing out of the destructor.
        service.reset();
        storage->close();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Both scripts are taken from the directory the app was given as its resource_dir.
    fs::path host_script() const { return fs::path(TARVEX_BENCH_APP_DIR) / "agent-runtime" / "host.mjs"; }
    fs::path bridge_script() const { return fs::path(TARVEX_BENCH_APP_DIR) / "agent-runtime" / "migrate-session.mjs"; }

    // A legacy session of 100 messages whose content is new each time (the bridge answers a
    // repeated request from its earlier file).
    std::vector<BridgeMessage> legacy_session(std::string const& id)
    {
        // The session row and its 100 message rows go into one transaction, the session first, so
        // a failure can't leave a session with part of its messages.
        auto writer = storage->writer();
        std::vector<storage::SqlStatement> statements;
        statements.push_back({"INSERT INTO chat_sessions (id, adapter_kind) VALUES (?, 'desktop')", {id}});
        std::vector<BridgeMessage> messages;
        // Even numbers are the user's and odd ones the assistant's, 50 of each. The times rise
        // with i and lie in the past: message 0 is dated 1000 seconds ago and message 99 is dated
        // 901 seconds ago.
        for (int i = 0; i < 100; ++i) {
            std::string role = i % 2 == 0 ? "user" : "assistant";
            std::string content = id + " message " + std::to_string(i) + ": " + std::string(200, 'x');
            statements.push_back({"INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES "
                                  "(?, ?, ?, ?, datetime('now', ?))",
                                  {id + "-" + std::to_string(i), id, role, content,
                                   "-" + std::to_string(1000 - i) + " seconds"}});
            messages.push_back({role, content, 0});
        }
        if (!run(runtime, writer.exec_transaction(std::move(statements))))
            throw std::runtime_error("legacy session rows");
        return messages;
    }
};

// Built at the first call, by whichever benchmark runs first, and destroyed at exit. If the
// constructor throws, the object doesn't count as built and a later call would try again.
Readiness& fixture()
{
    static Readiness readiness;
    return readiness;
}

void BM_PrepareRuntime(benchmark::State& state)
{
    // Taking the fixture before the loop keeps its construction, with the first and longer
    // preparation, out of the samples; what is timed is a preparation that finds that work done.
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto prepared = run(f.runtime, prepare_runtime(*f.service));
        if (!prepared)
            state.SkipWithError(prepared.error().message().c_str());
        benchmarks::record_sample(state, "prepare_runtime", started);
    }
}

void BM_DoctorAlone(benchmark::State& state)
{
    auto& f = fixture();
    // The launch is set up once outside the loop, so a sample holds the start of the process, its
    // run and the capture of its output.
    child::ChildSpec launch_setup;
    launch_setup.program = f.node;
    launch_setup.arguments = {f.host_script().string(), "--doctor"};
    launch_setup.environment = child::allow_listed_environment(child::runtime_environment_allow_list);
    for (auto _ : state) {
        auto const started = Clock::now();
        auto ran = run(f.runtime, platform::run_captured(
            launch_setup, tarvex::test::time_net(std::chrono::seconds(90)), tarvex::testing::ample_capture));
        // A process that couldn't be run to its end and one that ended with a failure both count
        // as a failed doctor.
        if (!ran || !ran->status.success())
            state.SkipWithError("doctor failed");
        benchmarks::record_sample(state, "doctor alone", started);
    }
}

void BM_MigrateOneSessionOf100Messages(benchmark::State& state)
{
    auto& f = fixture();
    // Filled with the path found by the fixture, so the timed call is handed its Node runtime.
    platform_node_runtime::PlatformNodeRuntime node;
    node.node_executable = f.node;
    for (auto _ : state) {
        // Writing the rows is preparation. The sample counts from the clock read further down,
        // after the insert, so database setup stays out of it. One new session is added per
        // iteration.
        state.PauseTiming();
        (void)f.legacy_session("migrate-" + std::to_string(f.next_session++));
        state.ResumeTiming();
        auto const started = Clock::now();
        auto migrated = run(f.runtime, migrate_legacy_sessions(*f.service, node));
        benchmarks::record_sample(state, "migration of one session", started);
        if (!migrated)
            state.SkipWithError(migrated.error().message().c_str());
    }
}

// Runs one bridge process from start to exit and tells whether every step succeeded. The arguments
// are taken by value because the coroutine suspends: its frame then owns them for as long as the
// child needs them.
asio::awaitable<bool> bridge_alone(fs::path node, fs::path script, fs::path cwd, std::string request)
{
    child::ChildSpec launch_setup;
    launch_setup.program = std::move(node);
    launch_setup.arguments = {script.string()};
    launch_setup.environment = child::allow_listed_environment(child::runtime_environment_allow_list);
    launch_setup.working_directory = cwd;
    launch_setup.standard_input = child::StreamMode::Pipe;
    launch_setup.standard_output = child::StreamMode::Pipe;
    launch_setup.standard_error = child::StreamMode::Pipe;
    auto started = platform::start_child(co_await asio::this_coro::executor, launch_setup);
    if (!started)
        co_return false;
    // The child stays owned by started, which lives in the coroutine's frame until the end.
    auto& process = **started;
    auto written = co_await process.write(request, std::chrono::seconds(60));
    // Closing the pipe after the request gives the child its end of input; a child that reads
    // until then would otherwise keep waiting, and so would the reads below.
    process.close_input();
    // Reading runs until the child closes the stream, so the sample covers the whole answer. The
    // exit status is awaited after both streams have ended.
    auto output = co_await child::read_to_end_capped(process, child::OutputStream::Standard, bridge_output_bytes);
    auto errors = co_await child::read_to_end_capped(process, child::OutputStream::Error, bridge_output_bytes);
    auto status = co_await process.wait();
    co_return written && output && errors && status && status->success();
}

void BM_BridgeAloneOnTheSameRequest(benchmark::State& state)
{
    auto& f = fixture();
    auto const data = f.dir / "data" / "agent-runtime";
    auto const cwd = data / "workspaces" / "legacy";
    // The child is started in this directory, so it has to exist before the first launch.
    fs::create_directories(cwd);
    for (auto _ : state) {
        state.PauseTiming();
        auto id = "bridge-" + std::to_string(f.next_session++);
        // The same roles, text pattern and length as legacy_session makes, without the database
        // rows, so both sides carry equal work. A fresh id makes each request new to the bridge; a
        // repeated one would be answered from its earlier file and look too fast.
        std::vector<BridgeMessage> messages;
        for (int i = 0; i < 100; ++i)
            messages.push_back({i % 2 == 0 ? "user" : "assistant",
                                id + " message " + std::to_string(i) + ": " + std::string(200, 'x'), 0});
        // Built before the clock starts: the reference times the bridge, not the making of its
        // request. The newline ends the request.
        auto request = build_bridge_request(cwd.string(), (data / "sessions" / "migrated").string(), messages) + "\n";
        state.ResumeTiming();
        auto const started = Clock::now();
        bool const bridged = run(f.runtime, bridge_alone(f.node, f.bridge_script(), cwd, std::move(request)));
        benchmarks::record_sample(state, "bridge alone", started);
        if (!bridged)
            state.SkipWithError("bridge failed");
    }
}

// One call per sample, the repetitions in turns.
BENCHMARK(BM_PrepareRuntime)->UseManualTime()->Iterations(1)->Repetitions(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoctorAlone)->UseManualTime()->Iterations(1)->Repetitions(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MigrateOneSessionOf100Messages)->UseManualTime()->Iterations(1)->Repetitions(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeAloneOnTheSameRequest)->UseManualTime()->Iterations(1)->Repetitions(7)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The pairs use the names passed to record_sample, ours first and the reference second, so a
    // name has to be changed in both places. With medians of 200 ms for ours and 220 ms for the
    // reference, the ratio is 1.1.
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Milliseconds,
                                                     {{"prepare_runtime", "doctor alone"},
                                                      {"migration of one session", "bridge alone"}});
}

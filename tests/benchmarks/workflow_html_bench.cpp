// The HTML workflow runtime: a health round trip beside a loopback server answering a constant,
// one trivial step end to end beside starting the same Python with "-c pass", and resolving a
// step against a 1,000-entry registry beside parsing that registry alone. The medians of each
// pair and their ratio (reference time over ours: 1 is as fast as the reference) are printed at
// the end.

#include <benchmark/benchmark.h>

#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "benchmarks/paired_samples.hpp"
#include "benchmarks/raw_socket.hpp"
#include "core/async.hpp"
#include "core/child_process.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/loopback_server.hpp"
#include "core/runtime.hpp"
#include "platform/child_process.hpp"
#include "workflow_html_runtime/package_export.hpp"
#include "workflow_html_runtime/registry.hpp"
#include "workflow_html_runtime/runtime_server.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::workflow_html_runtime;
namespace fs = std::filesystem;
using Clock = benchmarks::SampleClock;

// Times three operations of the runtime against one reference each and prints the results in
// pairs. The benchmarks share one Setup, built on the first call of setup(), which owns the
// runtime, the running server, the exported package and its token. run_on bridges the benchmark
// thread and the coroutines: it spawns a task on the runtime's io context and blocks for its
// value. The timed loops pass their start time and a label to record_sample, and main joins those
// labels into pairs. fill_registry rewrites the shared registry on disk, so benchmarks that run
// after it see the enlarged one.
template <class T>
T run_on(Runtime& runtime, asio::awaitable<T> task)
{
    std::promise<T> done;
    auto answer = done.get_future();
    asio::co_spawn(runtime.io(), std::move(task), [&done](std::exception_ptr, T value) { done.set_value(std::move(value)); });
    // Blocks the calling thread until the completion handler has set the value. The lambda refers
    // to done in this frame, so the wait also keeps the frame alive. Called from the sole thread
    // running the io context, it would wait for itself.
    return answer.get();
}

// One data directory with the dedicated Python, a runtime and one exported package.
struct Setup {
    Setup()
    {
        data = fs::temp_directory_path() / ("tarvex-html-bench-" + new_uuid_v4());
        auto root = data / "runtimes" / "python";
        fs::create_directories(root / "installations" / "py" / "bin");
        std::ofstream(root / "current.json") << R"({"dir_name":"py","executable":"bin/python3"})";
        fs::create_symlink("/usr/bin/python3", root / "installations" / "py" / "bin" / "python3");
        WorkflowHtmlRuntimeOptions options;
        options.port = 0;
        server = *WorkflowHtmlRuntime::serve(runtime, data, options);
        WorkflowHtmlPackageExportRequest request;
        request.name = "bench";
        request.python_source = "def run(p):\n    return 1\n";
        WorkflowHtmlStep step;
        step.id = "s";
        step.user_name = "U";
        step.action_label = "Go";
        step.python_entry = "run";
        request.steps = {step};
        package = *run_on(runtime, export_workflow_html_package(*server, request));
        std::ifstream page(package.html_path);
        std::string text((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
        auto marker = std::string("const packageToken = \"");
        // The page holds the token as a JavaScript constant. find gives the start of the marker,
        // and adding its length moves at past the opening quote, so the 64 characters taken begin
        // with the token's first. The marker must match the exported page's wording exactly.
        auto at = text.find(marker) + marker.size();
        token = text.substr(at, 64);
    }
    ~Setup()
    {
        server->stop();
        std::error_code ignored;
        fs::remove_all(data, ignored);
    }

    // Declared first so that it is built before the constructor body uses it and destroyed after
    // server, since members go in reverse order of declaration.
    Runtime runtime{2, 2};
    fs::path data;
    std::shared_ptr<WorkflowHtmlRuntime> server;
    WorkflowHtmlPackageExportResult package;
    std::string token;
};

Setup& setup()
{
    static Setup instance;
    return instance;
}

std::string health_request(std::uint16_t port)
{
    return "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

void BM_HealthRoundTrip(benchmark::State& state)
{
    auto request = health_request(setup().server->port());
    for (auto _ : state) {
        auto const started = Clock::now();
        benchmark::DoNotOptimize(benchmarks::read_whole_answer(setup().server->port(), request));
        benchmarks::record_sample(state, "health round trip", started);
    }
}
// With UseManualTime the library counts the time set on state for an iteration, not its own
// measurement, which is why the loops pass state along with the start time. The five repetitions
// are reported as aggregates such as the median.
BENCHMARK(BM_HealthRoundTrip)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

asio::awaitable<http::LoopbackResponse> constant(http::LoopbackRequest)
{
    co_return http::LoopbackResponse{200, {{"Content-Type", "application/json"}}, R"({"available":true})"};
}

void BM_ReferenceConstantLoopback(benchmark::State& state)
{
    // Runs on the same io context as the measured server, so both sides of the pair share its
    // threads. The library may call this function several times, and each call starts and stops
    // its own server.
    auto server = *http::LoopbackServer::start(setup().runtime.io(), {}, constant);
    auto request = health_request(server->port());
    for (auto _ : state) {
        auto const started = Clock::now();
        benchmark::DoNotOptimize(benchmarks::read_whole_answer(server->port(), request));
        benchmarks::record_sample(state, "loopback server, constant", started);
    }
    server->stop();
}
BENCHMARK(BM_ReferenceConstantLoopback)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_TrivialStep(benchmark::State& state)
{
    auto& s = setup();
    for (auto _ : state) {
        auto const started = Clock::now();
        // Built anew in each iteration because the call below moves it away, so its construction
        // is part of the measured time. The step id "s" is the one Setup exported.
        WorkflowHtmlExecuteRequest request{s.package.package_dir, "x", "s", nullptr};
        auto ran = run_on(s.runtime, run_workflow_html_step(s.data, std::move(request), s.token));
        if (!ran)
            state.SkipWithError(ran.error().message().c_str());
        benchmarks::record_sample(state, "run_workflow_html_step", started);
    }
}
BENCHMARK(BM_TrivialStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

asio::awaitable<bool> python_pass()
{
    child::ChildSpec launch_setup;
    // The same interpreter that Setup links into the data directory, so both sides of the pair
    // start one Python.
    launch_setup.program = "/usr/bin/python3";
    launch_setup.arguments = {"-c", "pass"};
    auto started = platform::start_child(co_await asio::this_coro::executor, launch_setup);
    if (!started)
        co_return false;
    auto waited = co_await (*started)->wait();
    co_return waited && waited->success();
}

void BM_ReferencePythonPass(benchmark::State& state)
{
    for (auto _ : state) {
        auto const started = Clock::now();
        if (!run_on(setup().runtime, python_pass()))
            state.SkipWithError("python -c pass failed");
        benchmarks::record_sample(state, "python3 -c pass", started);
    }
}
BENCHMARK(BM_ReferencePythonPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// 999 other entries before the package's own.
void fill_registry()
{
    auto& s = setup();
    auto registry = *read_workflow_html_registry(s.data);
    // Both registry benchmarks call this, and the library may enter them repeatedly. The first
    // call leaves 999 + 1 = 1,000 entries, so later calls return here without writing.
    if (registry.packages.size() >= 1000)
        return;
    // Copied out before clear() destroys the entry. It is put back last because resolving the step
    // needs the package's real entry, not one of the fillers.
    auto own = registry.packages.back();
    registry.packages.clear();
    for (int i = 0; i < 999; ++i)
        registry.packages.push_back({new_uuid_v4(), "/data/workflow-html-packages/p-" + std::to_string(i),
                                     std::string(64, 'a'), std::string(64, 'b')});
    registry.packages.push_back(own);
    (void)write_file_atomically(workflow_html_registry_path(s.data), serialize_workflow_html_registry(registry), private_file_mode);
}

void BM_ResolveStep1000(benchmark::State& state)
{
    fill_registry();
    auto& s = setup();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto resolved = resolve_workflow_html_step(s.package.package_dir, s.token, "s", s.data);
        if (!resolved)
            state.SkipWithError(resolved.error().message().c_str());
        benchmark::DoNotOptimize(resolved);
        benchmarks::record_sample(state, "resolve_workflow_html_step", started);
    }
}
BENCHMARK(BM_ResolveStep1000)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ReferenceParseRegistry1000(benchmark::State& state)
{
    fill_registry();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto registry = read_workflow_html_registry(setup().data);
        benchmark::DoNotOptimize(registry);
        benchmarks::record_sample(state, "registry parse alone", started);
    }
}
BENCHMARK(BM_ReferenceParseRegistry1000)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    // In each pair our label comes first and the reference second, spelled as in the record_sample
    // calls. If the reference's median is 50 microseconds and ours is 100, the ratio is 50 / 100 =
    // 0.5: half as fast.
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"health round trip", "loopback server, constant"},
                                                      {"run_workflow_html_step", "python3 -c pass"},
                                                      {"resolve_workflow_html_step", "registry parse alone"}});
}

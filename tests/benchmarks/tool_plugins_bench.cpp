// The tool plugins: a doc-ai call of a trivial module through the registry beside running the
// same "python3 -S -m module" through the child frame directly (the difference is the runner's
// own cost: pointer and component look-ups, checks, output conversion), and
// tool_plugin_list_status through the dispatcher beside reading and parsing the three files it
// consults. The medians of each pair and their ratio (reference time over ours: 1 is as fast as
// the reference) are printed at the end.

#include <fstream>
#include <future>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "tool_plugins/commands/tool_plugin_commands.hpp"
#include "core/file_io.hpp"
#include "core/runtime.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/child_process.hpp"
#include "platform/dialogs.hpp"
#include "platform/opener.hpp"
#include "platform/shell/headless_window.hpp"
#include "project_context/project_permissions.hpp"
#include "tool_plugins/definitions.hpp"
#include "support/files.hpp"
#include "support/capture_bounds.hpp"
#include "support/time_net.hpp"

namespace tarvex::tool_plugins {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = benchmarks::SampleClock;

// Blocks the calling thread until the task has finished on the runtime's io context. An exception
// thrown inside the task is rethrown here by get(). Call it from the benchmark thread, not from a
// handler on io(), which would hold a thread the task may need.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

using testing::write_file;

// A data directory with the machine's python3 as the dedicated runtime, a doc-ai component
// whose module prints "{}", its engines manifest and writer folders, and a project file.
struct Layout {
    // Builds the whole tree on disk. Names written into the JSON files must match the folders made
    // here, so change them together.
    Layout()
    {
        // The path depends only on the process id, so each Layout in this process uses the same
        // root. Clearing it first matters because create_symlink fails if the link already exists.
        fs::remove_all(root);
        auto python = data / "runtimes" / "python";
        fs::create_directories(python / "installations" / "py" / "bin");
        fs::create_symlink("/usr/bin/python3", python / "installations" / "py" / "bin" / "python3");
        // dir_name picks the folder under installations and executable is relative to it: "py" and
        // "bin/python3" lead to installations/py/bin/python3, the link made above.
        write_file(python / "current.json", R"({"dir_name": "py", "executable": "bin/python3"})");
        // component and target repeat the last two folder names of the component path, python_path
        // names the folder that holds the module, and module is the file name below without ".py".
        write_file(component / "component.json",
                   R"({"component": "doc-ai", "version": "1.0.0", "target": "linux-x86_64", "python_path": "python",)"
                   R"( "module": "bench_module", "sha256": "00", "signature": "c2ln"})");
        write_file(component / "python" / "bench_module.py", "print('{}')\n");
        write_file(component / "python" / "tarvex-doc-ai-engines.json",
                   R"({"schemaVersion": 2, "officeWriters": {"docx": "a", "xlsx": "b", "pptx": "c"}})");
        // One folder for each officeWriters key above. The xlsx writer is the openpyxl package, so
        // that folder's name differs from its key.
        for (auto folder : {"docx", "openpyxl", "pptx"})
            fs::create_directories(component / "python" / folder);
        // Not a real workbook: bench_module prints its answer without opening the path it is
        // given.
        write_file(project / "book.xlsx", "x");
    }
    // Removes the tree that every Layout of this process shares, so two of them must not be alive
    // at once.
    ~Layout() { fs::remove_all(root); }

    // Members are initialised in declaration order, before the constructor body runs. data and
    // project need root, and component needs data, so this order must stay.
    fs::path root = fs::temp_directory_path() / ("tarvex-tool-plugins-bench-" + std::to_string(::getpid()));
    fs::path data = root / "data";
    fs::path project = root / "project";
    fs::path component = data / "runtimes" / "python" / "components" / "doc-ai" / "linux-x86_64";
};

// The handle receives a plain pointer to the runtime, so the runtime must outlive it; callers
// declare the runtime first. data_dir leads the app to the files a Layout wrote.
std::shared_ptr<shell::AppHandle> make_app(Runtime& runtime, fs::path const& data)
{
    return std::make_shared<shell::AppHandle>(shell::AppServices{
        .runtime = &runtime,
        .windows = std::make_shared<shell::HeadlessWindowHost>(),
        .opener = std::make_shared<platform::RecordingOpener>(),
        .dialogs = std::make_shared<platform::HeadlessDialogs>(),
        .data_dir = data,
    });
}

// Layout, runtime, app and registry are set up before the loop, outside the samples. The layout is
// declared first and so destroyed last, after everything that may use its files.
void BM_DocAiCallThroughRegistry(benchmark::State& state)
{
    Layout layout;
    Runtime runtime(2, 1);
    auto projects = std::make_shared<project_context::LocalProjectPermissionState>();
    (void)projects->add_root(layout.project);
    auto app = make_app(runtime, layout.data);
    tools::ToolRegistry registry;
    if (!run(runtime, tool_plugin_definitions(registry, {app, projects, {}}, nullptr)))
        state.SkipWithError("registration failed");
    json const arguments = {{"path", (layout.project / "book.xlsx").string()}};
    for (auto _ : state) {
        auto const started = Clock::now();
        auto result = run(runtime, registry.execute_tool("tarvex.doc_ai.xlsx_read", "call", arguments));
        // Two levels of failure: the call itself may return an error, or it may return a result
        // whose success flag is false.
        if (!result || !result->success)
            state.SkipWithError("the call failed");
        benchmark::DoNotOptimize(result);
        benchmarks::record_sample(state, "doc-ai call through the registry", started);
    }
}
// The library counts the time reported for each iteration, not the whole loop. Each of the five
// repetitions calls the function again with a new Layout, and only aggregates such as the mean and
// median are shown.
BENCHMARK(BM_DocAiCallThroughRegistry)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Builds the launch description once, then times only the child run. It goes through the same
// run() helper as the registry call, so the cost of spawning and waiting on the future is in both
// samples.
void BM_DocAiReferencePythonModuleDirectly(benchmark::State& state)
{
    Layout layout;
    Runtime runtime(2, 1);
    child::ChildSpec launch_setup;
    launch_setup.program = "/usr/bin/python3";
    launch_setup.arguments = {"-S", "-m", "bench_module", "xlsx-read", (layout.project / "book.xlsx").string()};
    // With -m, Python looks for bench_module on its module path, so the environment is derived
    // from the folder that holds bench_module.py.
    launch_setup.environment = python_runtime::python_component_environment(layout.component / "python");
    for (auto _ : state) {
        auto const started = Clock::now();
        auto ran = run(runtime, platform::run_captured(
            launch_setup, tarvex::test::time_net(std::chrono::seconds(120)), tarvex::testing::ample_capture));
        if (!ran || !ran->status.success())
            state.SkipWithError("the module failed");
        benchmark::DoNotOptimize(ran);
        benchmarks::record_sample(state, "python3 -S -m module directly", started);
    }
}
BENCHMARK(BM_DocAiReferencePythonModuleDirectly)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ToolPluginListStatusCommand(benchmark::State& state)
{
    Layout layout;
    Runtime runtime(2, 1);
    auto app = make_app(runtime, layout.data);
    dispatch::Dispatcher dispatcher(dispatch::CommandTable::build(tool_plugins::commands::tool_plugin_commands()).value(), app);
    for (auto _ : state) {
        auto const started = Clock::now();
        // A promise can be fulfilled only once, so every iteration needs its own. The responder
        // captures it by reference, and it must stay in scope until the answer arrives.
        std::promise<std::size_t> answered;
        shell::Call call;
        call.name = "tool_plugin_list_status";
        call.args = json::object();
        call.respond = shell::Responder([&](shell::CallAnswer answer) { answered.set_value(answer.body.size()); });
        auto size = answered.get_future();
        (void)dispatcher.dispatch(call);
        // get() waits for the responder, so the sample runs from building the call to receiving
        // its answer, even if that comes from another thread.
        benchmark::DoNotOptimize(size.get());
        benchmarks::record_sample(state, "tool_plugin_list_status", started);
    }
}
BENCHMARK(BM_ToolPluginListStatusCommand)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ToolPluginListStatusReferenceReadThreeFiles(benchmark::State& state)
{
    Layout layout;
    // These paths repeat the ones Layout writes; a file renamed there must be renamed here too.
    fs::path const files[] = {layout.data / "runtimes" / "python" / "current.json", layout.component / "component.json",
                              layout.component / "python" / "tarvex-doc-ai-engines.json"};
    for (auto _ : state) {
        auto const started = Clock::now();
        std::size_t members = 0;
        // size() of a JSON object is its number of top-level keys: 2 + 7 + 2 gives 11 per
        // iteration. The sum makes the parsed results count, so the work cannot be dropped as
        // unused.
        for (auto const& file : files)
            members += json::parse(read_file_bytes(file).value()).size();
        benchmark::DoNotOptimize(members);
        benchmarks::record_sample(state, "three files read and parsed", started);
    }
}
BENCHMARK(BM_ToolPluginListStatusReferenceReadThreeFiles)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace
} // namespace tarvex::tool_plugins

// In each pair our sample comes first and the reference second, and both names must match the
// strings given to record_sample. Medians of 40 ms for ours and 30 ms for the reference give a
// ratio of 0.75. The single sample unit covers both pairs, although the doc-ai benchmarks are
// registered in milliseconds.
int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"doc-ai call through the registry", "python3 -S -m module directly"},
                                                      {"tool_plugin_list_status", "three files read and parsed"}});
}

// The tool registry with 1,000 registered tools: a trivial tool run by its model-facing name
// (the aliases are recomputed on every call), the function-tool definitions, and
// capability_node_list through the dispatcher. Each beside a reference doing the same work
// without the registry: the handler awaited directly, the definitions built from a ready list,
// the nodes serialised from a ready list. Each pair runs in the same run; the medians of each pair
// and their ratio (reference time over ours: 1 is as fast as the reference) are printed at the end.

#include <future>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "tools/commands/capability_node_commands.hpp"
#include "core/runtime.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/dialogs.hpp"
#include "platform/opener.hpp"
#include "platform/shell/headless_window.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::tools {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using Clock = benchmarks::SampleClock;

// Tools are numbered from 0 to 999. The lookup benchmark asks for number 500, so this must stay
// above 500.
constexpr int tool_count = 1000;

// Starts the task on the io context and blocks until its value is ready, rethrowing what the task
// throws. The measured calls that use it carry the same spawn and wait cost on both sides of their
// pair.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

// Returns its arguments unchanged, so almost no time goes to the tool itself. The lambda captures
// nothing and takes its parameters by value, so the coroutine frame owns all that it uses.
ToolHandler trivial_handler()
{
    return make_tool_handler([](json arguments, std::optional<ToolCallContext>) -> asio::awaitable<Result<json>> {
        co_return arguments;
    });
}

// Dotted names, so that every model-facing name differs from its tool's name.
std::shared_ptr<ToolRegistry> filled_registry(Runtime& runtime)
{
    auto registry = std::make_shared<ToolRegistry>();
    // The JSON library turns a braced list into an object when every element is a two-item list
    // starting with a string. {"query"} does not fit that, so "required" becomes the array
    // ["query"], as JSON Schema expects.
    json schema = {{"type", "object"},
                   {"properties", {{"query", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}},
                   {"required", {"query"}}};
    // Each registration is waited for before the next begins, so the registry is complete when it
    // is returned. The index keeps the names distinct, and every tool gets its own copy of the
    // schema and its own handler.
    for (int i = 0; i < tool_count; ++i) {
        RegisteredTool tool{McpToolSource{"server"}, "web.search." + std::to_string(i), "searches", schema,
                            trivial_handler(), false, ToolSourceCategory::Mcp};
        (void)run(runtime, registry->register_legacy_tool(std::move(tool)));
    }
    return registry;
}

// Filling the registry and deriving the alias happen once, before the loop. The samples hold only
// the call, including the search for the tool behind the alias.
void BM_ExecuteByModelFacingName(benchmark::State& state)
{
    Runtime runtime(2, 1);
    auto registry = filled_registry(runtime);
    auto const alias = model_safe_tool_name("web.search.500");
    json const arguments = {{"query", "q"}};
    for (auto _ : state) {
        auto const started = Clock::now();
        auto result = run(runtime, registry->execute_tool(alias, "call", arguments));
        benchmark::DoNotOptimize(result);
        benchmarks::record_sample(state, "execute_tool by its model-facing name", started);
    }
}
BENCHMARK(BM_ExecuteByModelFacingName)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Uses the same handler, arguments and run() helper as the benchmark above, which leaves the
// registry's work as the difference.
void BM_ExecuteReferenceHandlerDirectly(benchmark::State& state)
{
    Runtime runtime(2, 1);
    auto handler = trivial_handler();
    json const arguments = {{"query", "q"}};
    for (auto _ : state) {
        auto const started = Clock::now();
        // arguments is const, so the handler's by-value parameter takes a fresh copy in every
        // iteration and the original stays intact for the next.
        auto result = run(runtime, (*handler)(arguments, std::nullopt));
        benchmark::DoNotOptimize(result);
        benchmarks::record_sample(state, "handler awaited directly", started);
    }
}
BENCHMARK(BM_ExecuteReferenceHandlerDirectly)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The definitions are built by a plain call on the benchmark thread; the runtime is needed only to
// fill the registry.
void BM_LlmToolDefinitions(benchmark::State& state)
{
    Runtime runtime(2, 1);
    auto registry = filled_registry(runtime);
    for (auto _ : state) {
        auto const started = Clock::now();
        benchmark::DoNotOptimize(registry->llm_tool_definitions());
        benchmarks::record_sample(state, "llm_tool_definitions", started);
    }
}
BENCHMARK(BM_LlmToolDefinitions)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_LlmToolDefinitionsReferenceFromReadyList(benchmark::State& state)
{
    Runtime runtime(2, 1);
    // The registry is a temporary that this function does not keep; the loop works from the list
    // alone.
    auto tools = filled_registry(runtime)->list_tools();
    for (auto _ : state) {
        auto const started = Clock::now();
        std::vector<LlmToolDefinition> definitions;
        // Reserving room for all the tools avoids regrowing the vector inside the timed part.
        definitions.reserve(tools.size());
        for (auto const& tool : tools)
            definitions.push_back({tool.name, tool.description, tool.input_schema});
        benchmark::DoNotOptimize(definitions);
        benchmarks::record_sample(state, "definitions from a ready list", started);
    }
}
BENCHMARK(BM_LlmToolDefinitionsReferenceFromReadyList)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Times the full path of the command, from building the call to receiving the answer body.
void BM_CapabilityNodeListCommand(benchmark::State& state)
{
    Runtime runtime(2, 1);
    auto app = std::make_shared<shell::AppHandle>(shell::AppServices{
        .runtime = &runtime,
        .windows = std::make_shared<shell::HeadlessWindowHost>(),
        .opener = std::make_shared<platform::RecordingOpener>(),
        .dialogs = std::make_shared<platform::HeadlessDialogs>(),
    });
    (void)app->state().manage(filled_registry(runtime));
    dispatch::Dispatcher dispatcher(dispatch::CommandTable::build(commands::capability_node_commands()).value(), app);
    for (auto _ : state) {
        auto const started = Clock::now();
        // New for every iteration, because a promise accepts one value. It outlives the
        // responder's use of it, since the loop body waits for the answer below.
        std::promise<std::size_t> answered;
        shell::Call call;
        call.name = "capability_node_list";
        call.args = json::object();
        call.respond = shell::Responder([&](shell::CallAnswer answer) { answered.set_value(answer.body.size()); });
        auto size = answered.get_future();
        // A refused call may never be answered, and waiting on the future would then block for
        // good. The return is also needed because SkipWithError does not leave a range-based loop
        // by itself.
        if (!dispatcher.dispatch(call)) {
            state.SkipWithError("capability_node_list is not a command");
            return;
        }
        benchmark::DoNotOptimize(size.get());
        benchmarks::record_sample(state, "capability_node_list", started);
    }
}
BENCHMARK(BM_CapabilityNodeListCommand)->UseManualTime()->Unit(benchmark::kMillisecond);

// The node list is fetched once before the loop, so the samples hold only the serialising. Adding
// up the sizes uses every result, which keeps the compiler from removing the work.
void BM_CapabilityNodeListReferenceSerialiseReadyNodes(benchmark::State& state)
{
    Runtime runtime(2, 1);
    auto nodes = filled_registry(runtime)->list_enabled_capabilities();
    for (auto _ : state) {
        auto const started = Clock::now();
        std::size_t bytes = 0;
        for (auto const& node : nodes)
            bytes += serialize_executable_tool_node(node)->size();
        benchmark::DoNotOptimize(bytes);
        benchmarks::record_sample(state, "ready nodes serialised", started);
    }
}
BENCHMARK(BM_CapabilityNodeListReferenceSerialiseReadyNodes)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tarvex::tools

// Each pair names our sample first and its reference second, spelled exactly as in the
// record_sample calls; rename them in both places. With medians of 8 µs for ours and 2 µs for the
// reference, the ratio is 0.25.
int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"execute_tool by its model-facing name", "handler awaited directly"},
                                                      {"llm_tool_definitions", "definitions from a ready list"},
                                                      {"capability_node_list", "ready nodes serialised"}});
}

// The session commands of the agent runtime, each beside a reference doing the same work:
// - agent_session_get_state through the command table, with the stand-in session host bound,
//   beside the same get_state round trip through the supervisor alone (and beside the two
//   round trips the command makes, get_state and get_entries);
// - agent_session_get_tree's conversion of a 5,000-entry tree (100 branches of 50 entries, as
//   deep as the runtime's frames may nest) into its reply, beside parsing the same reply alone.
// The medians of each pair and their ratio (reference time over ours: 1 is as fast as the
// reference) are printed at the end.

#include "agent_runtime/agent_runtime_service.hpp"
#include "benchmarks/paired_samples.hpp"
#include "agent_runtime/commands/agent_session_commands.hpp"
#include "agent_runtime/session_entries.hpp"
#include "agent_runtime/supervisor.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/dialogs.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/headless_window.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tarvex;
using namespace tarvex::agent_runtime;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = benchmarks::SampleClock;

template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

// One chat session "bench" bound to the stand-in host, in a service that the command table reaches.
struct BoundBench {
    Runtime runtime{2, 1};
    fs::path dir;
    std::shared_ptr<shell::AppHandle> app;
    std::shared_ptr<AgentRuntimeService> service;
    RuntimeProcessKey key;
    std::string error;

    BoundBench()
    {
        dir = fs::temp_directory_path() / ("tarvex-session-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir / "cwd");
        fs::create_directories(dir / "data");
        app = std::make_shared<shell::AppHandle>(shell::AppServices{
            .runtime = &runtime,
            .windows = std::make_shared<shell::HeadlessWindowHost>(),
            .dialogs = std::make_shared<platform::HeadlessDialogs>(),
            .data_dir = dir / "data",
        });
        service = std::make_shared<AgentRuntimeService>(*app, dir / "data");
        key = {"bench", (dir / "cwd").string(), "openai_compatible", std::string("acc"), std::string(64, 'a')};
        SidecarLaunchConfig config;
        config.node_path = TARVEX_BENCH_NODE;
        config.host_script_path = TARVEX_BENCH_SESSION_HOST;
        config.data_dir = dir / "data";
        config.control_endpoint = "unix://" + (dir / "control.sock").string();
        config.control_token = std::string(64, 'c');
        config.response_locale = "en-US";
        config.timeout_ms = 60'000;
        auto launched = run(runtime, launch_agent_runtime(service->supervisor(), key, std::move(config)));
        if (!launched) {
            error = launched.error().message();
            return;
        }
        BoundSession bound;
        bound.binding.session_id = "bench";
        bound.binding.runtime_session_id = launched->runtime_session_id;
        bound.binding.status = "ready";
        bound.process_key = key;
        bound.response_locale = "en-US";
        (void)run(runtime, service->put_session(std::move(bound)));
        (void)app->state().manage(service);
    }
    ~BoundBench()
    {
        (void)run(runtime, shutdown_runtime_processes(*service->supervisor(), 1s));
        fs::remove_all(dir);
    }
};

void BM_GetStateCommand(benchmark::State& state)
{
    BoundBench bench;
    if (!bench.error.empty()) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    dispatch::Dispatcher dispatcher(dispatch::CommandTable::build(commands::agent_session_commands()).value(), bench.app);
    for (auto _ : state) {
        auto const started = Clock::now();
        std::promise<shell::CallAnswer> answered;
        shell::Call call;
        call.name = "agent_session_get_state";
        call.args = json{{"sessionId", "bench"}};
        call.respond = shell::Responder([&](shell::CallAnswer answer) { answered.set_value(std::move(answer)); });
        auto answer = answered.get_future();
        if (!dispatcher.dispatch(call)) {
            state.SkipWithError("agent_session_get_state is not in the table");
            return;
        }
        auto got = answer.get();
        if (!got.ok) {
            state.SkipWithError(got.body.c_str());
            return;
        }
        benchmark::DoNotOptimize(got.body.size());
        benchmarks::record_sample(state, "agent_session_get_state", started);
    }
}
BENCHMARK(BM_GetStateCommand)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_GetStateRoundTripReference(benchmark::State& state)
{
    BoundBench bench;
    if (!bench.error.empty()) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    for (auto _ : state) {
        auto const started = Clock::now();
        RuntimeRpcCommand command{RuntimeRpcCommandKind::GetState, "state-bench", {}};
        auto reply = run(bench.runtime, send_runtime_rpc(*bench.service->supervisor(), bench.key, command, 20s, std::nullopt));
        if (!reply) {
            state.SkipWithError(reply.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(reply->size());
        benchmarks::record_sample(state, "get_state round trip", started);
    }
}
BENCHMARK(BM_GetStateRoundTripReference)->UseManualTime()->Unit(benchmark::kMicrosecond);

// get_state then get_entries, the two answers the command reads, through the supervisor alone.
void BM_StateAndEntriesRoundTripsReference(benchmark::State& state)
{
    BoundBench bench;
    if (!bench.error.empty()) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    for (auto _ : state) {
        auto const started = Clock::now();
        RuntimeRpcCommand command{RuntimeRpcCommandKind::GetState, "state-bench", {}};
        auto& supervisor = *bench.service->supervisor();
        auto reply = run(bench.runtime, send_runtime_rpc(supervisor, bench.key, command, 20s, std::nullopt));
        auto entries = run(bench.runtime, call_official_command(supervisor, bench.key, std::nullopt, "get_entries",
                                                                json::object()));
        if (!reply || !entries) {
            state.SkipWithError("round trip failed");
            return;
        }
        benchmark::DoNotOptimize(entries->size());
        benchmarks::record_sample(state, "get_state and get_entries round trips", started);
    }
}
BENCHMARK(BM_StateAndEntriesRoundTripsReference)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A get_tree answer of 100 branches, each a chain of 50 message entries with a line of text.
std::string const& tree_reply_text()
{
    static std::string const text = [] {
        json tree = json::array();
        int next = 0;
        for (int branch = 0; branch < 100; ++branch) {
            json chain;
            for (int depth = 49; depth >= 0; --depth) {
                auto const id = "entry-" + std::to_string(next + depth);
                json node{{"entry",
                           {{"type", "message"},
                            {"id", id},
                            {"parentId", depth ? json("entry-" + std::to_string(next + depth - 1)) : json(nullptr)},
                            {"timestamp", "2026-01-01T00:00:00.000Z"},
                            {"message",
                             {{"role", depth % 2 ? "assistant" : "user"},
                              {"content", json::array({{{"type", "text"},
                                                        {"text", "A line of the conversation, long enough to be "
                                                                 "cut down to its preview in the tree: " + id}}})}}}}},
                          {"children", chain.is_null() ? json::array() : json::array({chain})}};
                chain = std::move(node);
            }
            tree.push_back(std::move(chain));
            next += 50;
        }
        json reply{{"type", "response"}, {"id", "get_tree-bench"}, {"command", "get_tree"}, {"success", true},
                   {"data", {{"tree", std::move(tree)}, {"leafId", "entry-4999"}}}};
        return reply.dump();
    }();
    return text;
}

void BM_TreeConversion(benchmark::State& state)
{
    auto const reply = parse_json_text(tree_reply_text());
    if (!reply) {
        state.SkipWithError(reply.error().message.c_str());
        return;
    }
    for (auto _ : state) {
        auto const started = Clock::now();
        auto tree = session_tree_of_reply(*reply);
        auto out = nlohmann::ordered_json::array();
        for (auto const& node : *tree)
            out.push_back(session_tree_node_json(node));
        benchmark::DoNotOptimize(out.dump().size());
        benchmarks::record_sample(state, "tree conversion", started);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 5000);
}
BENCHMARK(BM_TreeConversion)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TreeReplyParseReference(benchmark::State& state)
{
    auto const& text = tree_reply_text();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto parsed = parse_json_text(text);
        benchmark::DoNotOptimize(parsed->size());
        benchmarks::record_sample(state, "reply parse alone", started);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 5000);
}
BENCHMARK(BM_TreeReplyParseReference)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"agent_session_get_state", "get_state round trip"},
                                                      {"agent_session_get_state", "get_state and get_entries round trips"},
                                                      {"tree conversion", "reply parse alone"}});
}

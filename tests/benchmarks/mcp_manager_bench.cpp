// The MCP connection manager against the reference everything server: a tool call through the
// registry's MCP handler beside the same call made directly on the connection (the cost of the
// registry, the lookup and the read lock), and a replacement of the live server by a new
// connection to it beside connect plus list alone. Each pair runs in the same run; the medians of
// each pair and their ratio (reference time over ours: 1 is as fast as the reference) are printed
// at the end.

#include <benchmark/benchmark.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "mcp/client/mcp_client_connection.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "tools/registry/tool_registry.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarvex;
using namespace tarvex::mcp;
using json = nlohmann::json;
using Clock = benchmarks::SampleClock;

std::filesystem::path const peers = TARVEX_BENCH_MCP_PEERS;

template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

McpServerConfig everything()
{
    auto entry = peers / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
    return {"everything",
            McpStdioTransport{(peers.parent_path() / "bin" / "node").string(), {entry.string(), "stdio"}, std::nullopt},
            false, {}, McpToolSecurityPolicy::AllAsk};
}

struct LiveServer {
    Runtime runtime{2, 1};
    std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
    std::shared_ptr<McpConnectionManager> manager = make_mcp_connection_manager(runtime, registry);

    Result<void> start()
    {
        auto staged = run(runtime, prepare_mcp_replacement(*manager, everything()));
        if (!staged)
            return std::unexpected(staged.error());
        return run(runtime, activate_mcp_connection(*manager, std::move(*staged)));
    }
    ~LiveServer() { (void)run(runtime, unregister_mcp_server(*manager, "everything")); }
};

void BM_CallThroughRegistry(benchmark::State& state)
{
    LiveServer live;
    if (auto started = live.start(); !started) {
        state.SkipWithError(started.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto const started = Clock::now();
        auto called = run(live.runtime, live.registry->execute_tool("mcp__everything__echo", "c", json{{"message", "hi"}}));
        if (!called || !called->success) {
            state.SkipWithError("call failed");
            return;
        }
        benchmarks::record_sample(state, "call through the registry", started);
    }
}

// Reference: the same call on a connection held directly.
void BM_CallOnConnectionReference(benchmark::State& state)
{
    Runtime runtime(2, 1);
    client::McpClientConnection connection(runtime);
    if (auto connected = run(runtime, connection.connect_mcp_server(everything())); !connected) {
        state.SkipWithError(connected.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto const started = Clock::now();
        auto called = run(runtime, connection.call_mcp_tool("echo", {{"message", "hi"}}));
        if (!called) {
            state.SkipWithError(called.error().message().c_str());
            return;
        }
        benchmarks::record_sample(state, "call on the connection", started);
    }
    (void)run(runtime, connection.close_mcp_connection());
}

void BM_ReplaceLiveServer(benchmark::State& state)
{
    LiveServer live;
    if (auto started = live.start(); !started) {
        state.SkipWithError(started.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto const started = Clock::now();
        if (auto replaced = live.start(); !replaced) {
            state.SkipWithError(replaced.error().message().c_str());
            return;
        }
        benchmarks::record_sample(state, "replacement of the live server", started);
    }
}

// Reference: connect and list on a new connection, then close it (replacement closes the old one).
void BM_ConnectListReference(benchmark::State& state)
{
    Runtime runtime(2, 1);
    for (auto _ : state) {
        auto const started = Clock::now();
        client::McpClientConnection connection(runtime);
        auto connected = run(runtime, connection.connect_mcp_server(everything()));
        auto listed = connected ? run(runtime, connection.list_mcp_tools()) : std::unexpected(connected.error());
        if (!listed) {
            state.SkipWithError(listed.error().message().c_str());
            return;
        }
        (void)run(runtime, connection.close_mcp_connection());
        benchmarks::record_sample(state, "connect and list", started);
    }
}

} // namespace

BENCHMARK(BM_CallThroughRegistry)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000)->Repetitions(5);
BENCHMARK(BM_CallOnConnectionReference)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000)->Repetitions(5);
BENCHMARK(BM_ReplaceLiveServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5);
BENCHMARK(BM_ConnectListReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5);

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"call through the registry", "call on the connection"},
                                                      {"replacement of the live server", "connect and list"}});
}

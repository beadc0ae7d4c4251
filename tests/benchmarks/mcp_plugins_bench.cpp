// The MCP plugin lifecycle against the reference everything server on one Node: an enable of a
// stdio plugin from its stored row to published tools beside starting the same server and
// answering initialize alone, an auto-connect pass over ten plugins beside ten bare connects of
// the same servers, and the activation of a bundle of four stdio servers beside four enables of
// the same servers (what the enable command runs). Each pair runs in the same run; the medians of
// each pair and their ratio (reference time over ours: 1 is as fast as the reference) are printed
// at the end.

#include <benchmark/benchmark.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/async_mutex.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "mcp/client/mcp_client_connection.hpp"
#include "mcp/lifecycle/bundle_mcp.hpp"
#include "mcp/lifecycle/mcp_plugin_lifecycle.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "platform/credential_store.hpp"
#include "storage/storage.hpp"
#include "tools/registry/tool_registry.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tarvex;
using namespace tarvex::mcp;
using json = nlohmann::json;
using Clock = benchmarks::SampleClock;

// The build supplies `peers`; Node is looked up beside it, so a value of /x/node_modules gives
// /x/bin/node. The value must not end in a slash, as parent_path() would then give back
// /x/node_modules itself.
fs::path const peers = TARVEX_BENCH_MCP_PEERS;
fs::path const node = peers.parent_path() / "bin" / "node";
fs::path const entry = peers / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";

// Starts the coroutine on the runtime's io context and blocks the calling thread until it ends; an
// exception thrown inside comes out of get() here. Call it from the benchmark thread and not from
// a coroutine, where it would hold up an io thread.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

// Member order matters: the manager is built from the runtime and the registry, and the lock from
// the runtime, so both come first. As members are destroyed in reverse, the runtime goes last,
// after what was built on it.
struct Lifecycle {
    Runtime runtime{3, 2};
    // The process id keeps two concurrent runs apart, but two Lifecycle objects in one process
    // would share this folder and wipe each other's database. Each benchmark here holds one at a
    // time.
    fs::path folder = fs::temp_directory_path() / ("tarvex-mcp-plugins-bench-" + std::to_string(::getpid()));
    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
    std::shared_ptr<McpConnectionManager> manager = make_mcp_connection_manager(runtime, registry);
    std::shared_ptr<SecretStore> secrets =
        std::make_shared<McpCredentialStore>(std::make_shared<platform::MemoryCredentialStore>());
    AsyncMutex lock{runtime};
    // The same Node as the reference: the lifecycle moves a "node" command onto the managed launch.
    ManagedNpxLaunch launch{node, node.parent_path() / "npm-cli.js", node.parent_path() / "npx-cli.js", {}};

    // The engine is opened in the body, not by a member initialiser, because the folder must be
    // emptied first: rows left by an earlier process with the same id would otherwise be there at
    // the start.
    Lifecycle()
    {
        fs::remove_all(folder);
        engine = storage::StorageEngine::open_in_directory(runtime, folder).value();
    }
    // The process trees are ended while the runtime still runs, then the engine is closed, then
    // its files are deleted. Benchmarks that return early on an error skip unregister_all() and
    // leave their servers to this destructor.
    ~Lifecycle()
    {
        manager->tracker->end_all_trees(runtime, std::chrono::seconds(5));
        engine->close();
        fs::remove_all(folder);
    }
    // The bundle holds a plain pointer to this object's lock, so it must not outlive the
    // Lifecycle. The callers pass it straight into run(), which waits for the work to end.
    McpLifecycleServices services() { return {&lock, engine, secrets, manager}; }
    // Writes one plugin row with auto_connect set; `status` and `tools` decide what state the
    // plugin appears to be in. Seeding an id again replaces its row.
    void seed(std::string const& id, std::string const& status, int tools)
    {
        // Four values for ?1 to ?4. The arguments are dumped to JSON text first, since args_json
        // takes a string such as ["/x/index.js","stdio"], and ?1 fills plugin_id, server_name and
        // display_name alike.
        std::vector<json> params = {id, json::array({entry.string(), "stdio"}).dump(), status, tools};
        (void)run(runtime, engine->writer().exec_raw_with_params(
                               "INSERT OR REPLACE INTO mcp_plugin_configs (plugin_id, server_name, display_name, "
                               "auth_type, transport, command, args_json, approval_policy, risk_level, status, "
                               "auto_connect, tool_count, source_kind) VALUES (?1, ?1, ?1, 'none', 'stdio', 'node', ?2, "
                               "'all_ask', 'high', ?3, 1, ?4, 'mcp_json')",
                               params));
    }
    Result<McpEnableResult> enable(std::string id)
    {
        return run(runtime, enable_mcp_plugin(services(), McpPluginEnableRequest{std::move(id), {}, true}, launch,
                                              std::nullopt));
    }
    // Takes the list of names first and then removes them one by one, so the removals do not
    // disturb the loop. It is handed the manager and not the engine, and seeds nothing again.
    void unregister_all()
    {
        for (auto const& name : run(runtime, list_mcp_server_names(*manager)))
            (void)run(runtime, unregister_mcp_server(*manager, name));
    }
};

// Uses the same Node binary, script and "stdio" argument as the rows written by seed(), so both
// sides of a pair start the same server and differ in the work around it.
McpServerConfig everything(std::string name)
{
    return {std::move(name), McpStdioTransport{node.string(), {entry.string(), "stdio"}, std::nullopt}, false, {},
            McpToolSecurityPolicy::AllAsk};
}

// Each round enables the plugins one after the other; their servers go between rounds.
void enable_each_round(benchmark::State& state, Lifecycle& lifecycle, std::vector<std::string> const& ids,
                       std::string const& name)
{
    for (auto _ : state) {
        // One sample spans the whole list of ids: with four ids it is the sum of four enables,
        // which is what the bundle's single sample is set against.
        auto const started = Clock::now();
        for (auto const& id : ids) {
            auto enabled = lifecycle.enable(id);
            if (!enabled) {
                // The loop is left at once, before record_sample, so a failed round adds no
                // sample.
                state.SkipWithError(enabled.error().message().c_str());
                return;
            }
        }
        benchmarks::record_sample(state, name, started);
        state.PauseTiming();
        lifecycle.unregister_all();
        state.ResumeTiming();
    }
}

void BM_EnableStdioPlugin(benchmark::State& state)
{
    Lifecycle lifecycle;
    // Seeded once for each call of the function, so the first round enables a draft row and later
    // rounds start from the row as the previous enable left it.
    lifecycle.seed("everything", "draft", 0);
    enable_each_round(state, lifecycle, {"everything"}, "enable of a stdio plugin");
}

// Reference: the same server started on the same Node and initialised, nothing else.
void BM_StartAndInitializeReference(benchmark::State& state)
{
    Runtime runtime(3, 2);
    for (auto _ : state) {
        auto const started = Clock::now();
        // A new connection for each round, built after the clock is read, so its construction
        // counts. It is closed after the sample is taken and before it goes out of scope.
        client::McpClientConnection connection(runtime);
        auto connected = run(runtime, connection.connect_mcp_server(everything("everything")));
        if (!connected) {
            state.SkipWithError(connected.error().message().c_str());
            return;
        }
        benchmarks::record_sample(state, "start and initialize", started);
        state.PauseTiming();
        (void)run(runtime, connection.close_mcp_connection());
        state.ResumeTiming();
    }
}

void BM_AutoConnectTenPlugins(benchmark::State& state)
{
    Lifecycle lifecycle;
    // Unlike the enable benchmarks, the rows start as "enabled" with a tool count of 10: plugins
    // for the pass to reconnect, not drafts.
    for (int i = 0; i < 10; ++i)
        lifecycle.seed("everything-" + std::to_string(i), "enabled", 10);
    McpAutoConnectSteps steps;
    auto launch = lifecycle.launch;
    // A coroutine lambda reads its captures from the closure and not from its own frame, so the
    // closure must outlive the call. `steps` does, as it is a local of this function and run()
    // blocks until the pass ends.
    steps.resolve_launch = [launch]() -> asio::awaitable<std::optional<ManagedNpxLaunch>> { co_return launch; };
    steps.profile_dir = [] { return Result<fs::path>(fs::path("/profile")); };
    for (auto _ : state) {
        auto const started = Clock::now();
        auto passed = run(lifecycle.runtime, auto_connect_mcp_plugins(lifecycle.services(), steps));
        benchmarks::record_sample(state, "auto-connect of ten", started);
        state.PauseTiming();
        // The live names must be read before unregister_all() empties the manager. The count is
        // checked besides the result, so a pass that reports success with nine servers up still
        // fails the benchmark.
        auto live = run(lifecycle.runtime, list_mcp_server_names(*lifecycle.manager));
        lifecycle.unregister_all();
        state.ResumeTiming();
        if (!passed || live.size() != 10) {
            state.SkipWithError("the pass did not reconnect all ten plugins");
            return;
        }
    }
}

// Reference: ten bare connects (start and initialize) of the same servers, one after the other.
void BM_TenConnectsReference(benchmark::State& state)
{
    Runtime runtime(3, 2);
    for (auto _ : state) {
        auto const started = Clock::now();
        // Holding the connections here keeps the earlier servers up while the later ones start, as
        // in the auto-connect pass. The pointers keep each connection at a fixed address when the
        // vector grows.
        std::vector<std::unique_ptr<client::McpClientConnection>> connections;
        for (int i = 0; i < 10; ++i) {
            connections.push_back(std::make_unique<client::McpClientConnection>(runtime));
            auto connected = run(runtime, connections.back()->connect_mcp_server(everything("e" + std::to_string(i))));
            if (!connected) {
                state.SkipWithError(connected.error().message().c_str());
                return;
            }
        }
        benchmarks::record_sample(state, "ten connects", started);
        state.PauseTiming();
        for (auto& connection : connections)
            (void)run(runtime, connection->close_mcp_connection());
        state.ResumeTiming();
    }
}

// Shared by both sides of the pair so that they start equally many servers. The word "four" in the
// sample names is plain text and does not follow a change here.
constexpr int bundle_servers = 4;

void BM_ActivateBundleOfFourStdioServers(benchmark::State& state)
{
    Lifecycle lifecycle;
    std::vector<installed_plugins::BundleMcpServer> servers;
    for (int i = 0; i < bundle_servers; ++i) {
        installed_plugins::BundleMcpServer server;
        server.owner_plugin_id = "owner";
        server.declared_name = "everything-" + std::to_string(i);
        // The index makes each declared name and plugin id unique within the bundle. No rows are
        // seeded for these servers: the activation gets them as arguments.
        server.mcp_plugin_id = "bundle-everything-" + std::to_string(i);
        server.command = "node";
        server.args = {entry.string(), "stdio"};
        servers.push_back(std::move(server));
    }
    auto launch = lifecycle.launch;
    McpLaunchResolver resolve = [launch]() -> asio::awaitable<std::optional<ManagedNpxLaunch>> { co_return launch; };
    for (auto _ : state) {
        auto const started = Clock::now();
        auto activated = run(lifecycle.runtime, activate_bundle_mcp(lifecycle.services(), resolve, servers, {}));
        // Success alone is not enough: with three of four servers live the round would look faster
        // than it is. The error is read only when the activation failed, as a success holds none.
        if (!activated || activated->size() != bundle_servers) {
            state.SkipWithError(activated ? "not every bundle server went live" : activated.error().message().c_str());
            return;
        }
        benchmarks::record_sample(state, "activation of a bundle of four", started);
        state.PauseTiming();
        lifecycle.unregister_all();
        state.ResumeTiming();
    }
}

// Reference: the same four servers enabled one after the other from their stored rows.
void BM_FourEnablesReference(benchmark::State& state)
{
    Lifecycle lifecycle;
    std::vector<std::string> ids;
    for (int i = 0; i < bundle_servers; ++i) {
        ids.push_back("everything-" + std::to_string(i));
        lifecycle.seed(ids.back(), "draft", 0);
    }
    enable_each_round(state, lifecycle, ids, "four enables");
}

} // namespace

// Iterations are fixed, as each one starts real processes: 5 x 5 gives 25 samples a side here, 2 x
// 3 gives 6 for the groups of ten and 2 x 5 gives 10 for the groups of four. Keep both sides of a
// pair alike.
BENCHMARK(BM_EnableStdioPlugin)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5);
BENCHMARK(BM_StartAndInitializeReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5);
BENCHMARK(BM_AutoConnectTenPlugins)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);
BENCHMARK(BM_TenConnectsReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);
BENCHMARK(BM_ActivateBundleOfFourStdioServers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5);
BENCHMARK(BM_FourEnablesReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5);

int main(int argc, char** argv)
{
    // Each pair names our sample first and its reference second. The strings must equal those
    // given to record_sample letter for letter, as they are what links a pair to its samples.
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Milliseconds,
                                                     {{"enable of a stdio plugin", "start and initialize"},
                                                      {"auto-connect of ten", "ten connects"},
                                                      {"activation of a bundle of four", "four enables"}});
}

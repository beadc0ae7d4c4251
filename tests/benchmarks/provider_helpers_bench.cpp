// The two Node helper bridges with the real scripts on the managed Node, each beside a reference
// doing the same work in the same run:
// - one runtime package operation "list" (run_package_operation: Node runtime slot, control
//   channel, bridge run) beside package-bridge.mjs started directly through the child frame with
//   the same request line;
// - one sign-in helper run "catalog" (run_provider_auth_helper) beside provider-auth.mjs started
//   directly likewise.
// The references get no control server, only a listening socket to connect to (both scripts
// refuse to work without a reachable channel, and neither asks it anything for these actions).
// Each sample is one call; the two sides take turns, and the medians of each pair and their ratio
// (reference time over ours: 1 is as fast as the reference) are printed at the end.

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/binding_prerequisites.hpp"
#include "agent_runtime/package_operation.hpp"
#include "agent_runtime/provider_auth_run.hpp"
#include "benchmarks/paired_samples.hpp"
#include "core/child_process.hpp"
#include "core/runtime.hpp"
#include "platform/child_process.hpp"
#include "platform/dialogs.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/headless_window.hpp"
#include "platform_node_runtime/environment.hpp"
#include "storage/storage.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tarvex;
using namespace tarvex::agent_runtime;
using nlohmann::json;
using Clock = benchmarks::SampleClock;

// Bridges from the benchmark's thread to the runtime: the task runs on the runtime's threads while
// this one waits in get(). Calling it from a task on the same runtime would block a thread that
// the task may need.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

// Sets up the services for the measured side and, for the references, the Node executable with a
// socket that can be reached. The runtime is declared before its users, so it outlives them when
// members are destroyed.
struct Helpers {
    Runtime runtime{2, 2};
    fs::path dir = fs::temp_directory_path() / ("tarvex-helpers-bench-" + std::to_string(::getpid()));
    std::shared_ptr<storage::StorageEngine> storage;
    std::shared_ptr<shell::AppHandle> app;
    std::shared_ptr<AgentRuntimeService> service;
    ProviderAuthService auth;
    platform_node_runtime::PlatformNodeRuntime node;
    fs::path socket_path;
    std::unique_ptr<asio::local::stream_protocol::acceptor> listener;

    Helpers()
    {
        // The data lies in a subfolder, so the socket can sit beside it and one removal of the
        // parent clears both.
        fs::create_directories(dir / "data");
        storage = *storage::StorageEngine::open_in_directory(runtime, dir / "data");
        // The headless window host and dialogs let the service run without a display. The resource
        // folder is fixed at build time by a macro and must hold the agent-runtime scripts.
        app = std::make_shared<shell::AppHandle>(shell::AppServices{
            .runtime = &runtime,
            .windows = std::make_shared<shell::HeadlessWindowHost>(),
            .dialogs = std::make_shared<platform::HeadlessDialogs>(),
            .data_dir = dir / "data",
            .resource_dir = fs::path(TARVEX_BENCH_APP_DIR),
        });
        service = std::make_shared<AgentRuntimeService>(*app, dir / "data", AgentRuntimeServiceParts{storage});
        // The sign-in service shares the same agent service, so both measured calls use one Node
        // runtime and one data folder.
        auth.agent = service;
        // The Node runtime is made ready here once, so preparing it for the first time does not
        // fall into the first sample. The references need the result as well, for the executable
        // and its environment.
        auto prepared = run(runtime, service->ensure_platform_node_runtime());
        // Without Node no benchmark in this program can work, so the fixture gives up and passes
        // on the reason.
        if (!prepared)
            throw std::runtime_error("node runtime: " + prepared.error().message());
        node = *prepared;
        // Connections complete in the backlog; nobody needs to accept them.
        socket_path = dir / "reference.sock";
        // This constructor opens, binds and listens in one step, so the socket accepts connections
        // as soon as it returns. The path of a Unix socket must fit in roughly a hundred bytes; a
        // deeper folder could make the bind fail.
        listener = std::make_unique<asio::local::stream_protocol::acceptor>(
            runtime.io(), asio::local::stream_protocol::endpoint(socket_path.string()));
    }
    // Takes things down in the reverse order of their use: the socket first, then both owners of
    // the agent service, then the storage it was given, and the files last.
    ~Helpers()
    {
        listener.reset();
        auth.agent.reset();
        service.reset();
        storage->close();
        // The overload with an error code is used because a destructor must not throw; a folder
        // that cannot be removed is left behind.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    fs::path resources() const { return fs::path(TARVEX_BENCH_APP_DIR) / "agent-runtime"; }
    // Derived from the same data folder the service was given, so the references work on the same
    // agent data as the measured calls.
    fs::path agent_dir() const { return agent_runtime_data_dir(dir / "data"); }

    // The script alone: started, given the line, read to its end within the same limits.
    bool alone(fs::path const& script, std::vector<std::string> environment, std::string request)
    {
        // The environment and request arrive by value, so this call can extend and move them
        // without touching what the benchmark keeps for its next round.
        child::ChildSpec launch_setup;
        launch_setup.program = node.node_executable;
        launch_setup.arguments = {script.string()};
        launch_setup.environment = std::move(environment);
        // Descriptor 3 is the first after the three standard streams, and the JSON pushed next is
        // the only inherited data, so the script finds its endpoint there.
        launch_setup.environment.push_back("TARVEX_AGENT_CONTROL_FD=3");
        launch_setup.inherited_data.push_back(
            json{{"endpoint", "unix://" + socket_path.string()}, {"token", std::string(64, 't')}}.dump());
        launch_setup.working_directory = script.parent_path();
        // All three streams are pipes: the request goes in on one, and the answer and any error
        // text come back on the others. The exchange needs them to talk to the child.
        launch_setup.standard_input = child::StreamMode::Pipe;
        launch_setup.standard_output = child::StreamMode::Pipe;
        launch_setup.standard_error = child::StreamMode::Pipe;
        // The values go in as parameters, which the coroutine frame owns across its suspensions.
        // The lambda captures nothing, so the coroutine does not depend on the lambda object.
        auto exchanged = run(runtime, [](child::ChildSpec setup, std::string line) -> asio::awaitable<bool> {
            auto started = platform::start_child(co_await asio::this_coro::executor, setup);
            if (!started)
                co_return false;
            // The two sizes are 4 MiB and 64 KiB. The limits are filled by position, so their
            // order must follow the struct.
            child::ExchangeLimits const limits{std::chrono::seconds(600), 4 << 20, 64 << 10, std::chrono::seconds(5)};
            auto out = co_await child::exchange_once(**started, std::move(line), limits);
            // Success needs a run within time, an exit status that reports success and some
            // output. The tests run left to right, so status and output are looked into only after
            // each is known to be present.
            co_return !out.timed_out && out.status && out.status->success() && out.output &&
                !out.output->bytes.empty();
        }(std::move(launch_setup), std::move(request)));
        return exchanged;
    }
};

Helpers& fixture()
{
    static Helpers helpers;
    return helpers;
}

void BM_PackageOperationList(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        // Built anew in every round, because the call below takes it by move.
        PackageBridgeRequest request = PackageListRequest{PackageScope::User};
        auto listed = run(f.runtime, run_package_operation(*f.service, std::move(request), std::nullopt));
        if (!listed)
            state.SkipWithError(listed.error().message().c_str());
        benchmarks::record_sample(state, "run_package_operation list", started);
    }
}

// Everything that stays the same between rounds is built before the loop, apart from the
// environment, which is read again for each start.
void BM_PackageBridgeAlone(benchmark::State& state)
{
    auto& f = fixture();
    auto const cwd = f.agent_dir() / package_workspace_dir;
    // Creates the working folder itself, so this benchmark also works when a filter runs it
    // without the measured one.
    fs::create_directories(cwd);
    // The ordered type writes the keys in the order they are set here; the plain json type would
    // sort them by name.
    nlohmann::ordered_json envelope;
    envelope["schemaVersion"] = 1;
    envelope["agentDir"] = f.agent_dir().string();
    envelope["cwd"] = cwd.string();
    envelope["request"] = {{"action", "list"}, {"scope", "user"}};
    // The newline ends the request, as the script gets exactly one line.
    auto const line = envelope.dump() + "\n";
    // Only these variables are asked for from the parent's environment, so the child does not
    // inherit the rest.
    constexpr std::string_view names[] = {"PATH", "HOME", "TMPDIR", "TEMP", "TMP", "LANG", "LC_ALL", "SSL_CERT_FILE",
                                          "SSL_CERT_DIR"};
    for (auto _ : state) {
        auto const started = Clock::now();
        if (!f.alone(f.resources() / package_bridge_script, child::allow_listed_environment(names), line))
            state.SkipWithError("bridge failed");
        benchmarks::record_sample(state, "package bridge alone", started);
    }
}

void BM_ProviderAuthCatalog(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto catalog = run(f.runtime, fetch_provider_auth_catalog(f.auth));
        // An empty catalogue counts as a failure as well. It carries no error, so the message is
        // chosen by whether the call itself succeeded.
        if (!catalog || catalog->empty())
            state.SkipWithError(catalog ? "empty catalogue" : catalog.error().message().c_str());
        benchmarks::record_sample(state, "provider auth catalog", started);
    }
}

void BM_ProviderAuthHelperAlone(benchmark::State& state)
{
    auto& f = fixture();
    // Starts from the environment of the prepared Node runtime, unlike the bridge benchmark, which
    // picks variables by name.
    auto environment = platform_node_runtime::node_child_environment(f.node.env);
    // An empty JSON object: no provider accounts are passed to the helper.
    environment.push_back("TARVEX_PROVIDER_ACCOUNT_MAP={}");
    environment.push_back("TARVEX_AGENT_DATA_DIR=" + f.agent_dir().string());
    // The newline is a literal of its own because a backslash in the raw string would reach the
    // script as two plain characters.
    std::string const line = R"({"action":"catalog","authType":null,"providerId":null})"
                             "\n";
    for (auto _ : state) {
        auto const started = Clock::now();
        // The environment is copied for each call, so the control variable added inside does not
        // pile up from round to round.
        if (!f.alone(f.resources() / provider_auth_script, environment, line))
            state.SkipWithError("helper failed");
        benchmarks::record_sample(state, "sign-in helper alone", started);
    }
}

// One iteration per repetition makes every repetition a single helper start, so each side gives
// nine samples. These calls start a process each, so the library is not left to pick a larger
// count.
BENCHMARK(BM_PackageOperationList)->UseManualTime()->Iterations(1)->Repetitions(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageBridgeAlone)->UseManualTime()->Iterations(1)->Repetitions(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProviderAuthCatalog)->UseManualTime()->Iterations(1)->Repetitions(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProviderAuthHelperAlone)->UseManualTime()->Iterations(1)->Repetitions(9)->Unit(benchmark::kMillisecond);

} // namespace

// The summary is in milliseconds, which suits calls that start a Node process. The first name of
// each pair is the measured call and the second its reference.
int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Milliseconds,
                                                     {{"run_package_operation list", "package bridge alone"},
                                                      {"provider auth catalog", "sign-in helper alone"}});
}

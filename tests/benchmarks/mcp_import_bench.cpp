// The MCP configuration import: validation of a 1 MiB document of 32 servers with 128 arguments
// each beside parsing the same bytes alone; prepare and apply of eight stdio servers (the
// reference everything server on the reference Node) beside eight bare connects of the same
// servers, which shows the share of Node's start-up; and the export of 32 configurations beside
// serialising the same records with nlohmann/json. Each pair runs in the same run; the medians of
// each pair and their ratio (reference time over ours: 1 is as fast as the reference) are printed
// at the end.

#include <benchmark/benchmark.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "mcp/client/mcp_client_connection.hpp"
#include "mcp/config_file/mcp_json_writer.hpp"
#include "mcp/import/mcp_import_apply.hpp"
#include "mcp/import/mcp_json_validation.hpp"
#include "mcp/launch/mcp_child_launch.hpp"
#include "mcp/manager/mcp_connection_manager.hpp"
#include "mcp/oauth/mcp_secret_store.hpp"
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

fs::path const peers = TARVEX_BENCH_MCP_PEERS;
// Node lies in the bin directory beside the packages directory. The import and the bare connects
// both use this path, so the same Node is started on each side.
fs::path const node = peers.parent_path() / "bin" / "node";
fs::path const everything_entry = peers / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";

// Runs the coroutine on the runtime's threads and blocks the caller until it is done. An exception
// from the coroutine is thrown again here.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

// 32 servers of 128 arguments, padded to just under the 1 MiB limit.
std::string large_document()
{
    // The arguments alone come to 32 * 128 * 240 = 983,040 bytes. Quotes and commas add about
    // three bytes for each of the 4096 arguments, which still leaves room below 1 MiB for the
    // padding.
    json servers = json::object();
    std::size_t const arg_bytes = 240;
    for (int s = 0; s < 32; ++s) {
        json args = json::array();
        // The letter goes round the alphabet, so argument 0 and argument 26 are both made of 'a'.
        // Plain letters need no escapes, which keeps the size of the dumped text predictable.
        for (int a = 0; a < 128; ++a)
            args.push_back(std::string(arg_bytes, static_cast<char>('a' + a % 26)));
        servers["server-" + std::to_string(s)] = {{"command", "node"}, {"args", std::move(args)}};
    }
    auto text = json{{"mcpServers", std::move(servers)}}.dump();
    // Spaces after the closing brace are valid JSON, so the text reaches exactly
    // max_mcp_json_bytes without changing its meaning. The unsigned subtraction needs the text to
    // be no longer than the limit; larger arguments would make it wrap.
    text.append(max_mcp_json_bytes - text.size(), ' ');
    return text;
}

// Runs the validation on text in memory; nothing is stored and no server is started.
void BM_ValidateLargeDocument(benchmark::State& state)
{
    auto const text = large_document();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto validated = validate_mcp_config_root(text, false, std::nullopt);
        // A refused document would be less work than a full validation, so an error ends the
        // benchmark instead of giving a sample.
        if (!validated) {
            state.SkipWithError(std::string(validated.error()).c_str());
            return;
        }
        benchmark::DoNotOptimize(validated);
        benchmarks::record_sample(state, "validation of 1 MiB", started);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Reference: the parse alone.
void BM_ParseSameBytesReference(benchmark::State& state)
{
    auto const text = large_document();
    for (auto _ : state) {
        auto const started = Clock::now();
        // Uses the import's own depth limit, so the reference parses under the bound that applies
        // to these documents.
        auto parsed = parse_json_text(text, {.max_depth = max_mcp_json_depth});
        benchmark::DoNotOptimize(parsed);
        benchmarks::record_sample(state, "parse alone", started);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Eight entries with different names and the same command. The names must differ because they are
// the keys of one JSON object, and equal ones would leave fewer than eight servers.
std::string eight_servers()
{
    json servers = json::object();
    for (int s = 0; s < 8; ++s)
        servers["everything-" + std::to_string(s)] = {{"command", "node"},
                                                      {"args", {everything_entry.string(), "stdio"}}};
    return json{{"mcpServers", std::move(servers)}}.dump();
}

// Everything an import needs, put together once per benchmark call. The member order matters: the
// runtime and the registry come before the manager made from them, and destruction runs the other
// way, with the runtime last.
struct ImportBench {
    Runtime runtime{2, 2};
    fs::path directory = fs::temp_directory_path() / ("tarvex-import-bench-" + std::to_string(::getpid()));
    std::shared_ptr<storage::StorageEngine> engine;
    std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
    std::shared_ptr<McpConnectionManager> manager = make_mcp_connection_manager(runtime, registry);
    std::shared_ptr<McpConfigImportService> service;

    ImportBench()
    {
        // Clears what an earlier process with the same id may have left, so the storage opens
        // without old configurations.
        fs::remove_all(directory);
        engine = *storage::StorageEngine::open_in_directory(runtime, directory);
        // Secrets go to a store in memory, so the benchmark neither needs a keyring nor writes to
        // one.
        service = std::make_shared<McpConfigImportService>(
            runtime, engine, manager,
            std::make_shared<McpCredentialStore>(std::make_shared<platform::MemoryCredentialStore>()));
        // The reference servers' Node stands in for the managed runtime.
        auto launch = std::make_shared<ManagedNpxLaunch const>(ManagedNpxLaunch{node, node, node, {}});
        // Replaces the launch lookup with a coroutine that returns the prepared paths at once. It
        // reads its capture from the closure kept in managed_launch, so that field must not be
        // replaced while a call is running.
        service->managed_launch = [launch]() -> asio::awaitable<std::shared_ptr<ManagedNpxLaunch const>> {
            co_return launch;
        };
    }
    ~ImportBench()
    {
        // reset() deletes rows through the engine's writer, so it has to come before close(); the
        // files go last.
        reset();
        engine->close();
        fs::remove_all(directory);
    }
    // Takes every server down and forgets the rows, so that the next apply connects again.
    void reset()
    {
        // Walks the list of names returned by the call while the servers are unregistered one by
        // one. The rows are deleted afterwards, so both the manager and the table are empty for
        // the next import.
        for (auto const& name : run(runtime, list_mcp_server_names(*manager)))
            (void)run(runtime, unregister_mcp_server(*manager, name));
        (void)run(runtime, engine->writer().exec_raw_with_params("DELETE FROM mcp_plugin_configs", {}));
    }
};

// Times the two steps of an import together. Prepare turns the text into a preview, and apply
// finds that preview again by its id and brings the servers up.
void BM_PrepareAndApplyEightServers(benchmark::State& state)
{
    ImportBench bench;
    auto const text = eight_servers();
    for (auto _ : state) {
        auto const started = Clock::now();
        // Built in each iteration because prepare takes it by move; the copy of the short text is
        // part of the sample.
        McpConfigPrepareImportRequest request;
        request.source = {McpConfigImportSource::Kind::Json, text, std::nullopt, {}};
        auto preview = run(bench.runtime, prepare_mcp_config_import(*bench.service, std::move(request)));
        if (!preview) {
            state.SkipWithError(preview.error().kind.c_str());
            return;
        }
        auto applied = run(bench.runtime, apply_import_preview(bench.service, preview->preview_id));
        // All eight servers must be in the result and the first must be enabled, so an apply that
        // returned early without connecting does not count as a fast one.
        if (!applied || applied->size() != 8 || applied->front().status != McpServerApplyStatus::Enabled) {
            state.SkipWithError("apply failed");
            return;
        }
        benchmarks::record_sample(state, "prepare and apply of eight servers", started);
        // The sample has been recorded by now, so the reset is in no median. Pausing keeps it out
        // of the library's own clocks as well.
        state.PauseTiming();
        bench.reset();
        state.ResumeTiming();
    }
    // Eight servers per iteration, as in the reference, so the items per second of both can be
    // compared directly.
    state.SetItemsProcessed(state.iterations() * 8);
}

// Reference: the same eight servers connected, listed and closed directly.
void BM_EightBareConnectsReference(benchmark::State& state)
{
    Runtime runtime(2, 2);
    McpServerConfig config{"everything", McpStdioTransport{node.string(), {everything_entry.string(), "stdio"}, std::nullopt},
                           true, {}, McpToolSecurityPolicy::AllAsk};
    for (auto _ : state) {
        auto const started = Clock::now();
        // The servers are started one after another, and each is closed before the next begins.
        // The times of the eight therefore add up in one sample.
        for (int s = 0; s < 8; ++s) {
            client::McpClientConnection connection(runtime);
            auto connected = run(runtime, connection.connect_mcp_server(config));
            // A failed connect passes its error on into listed, so the single check below covers
            // both steps and no listing is tried on a connection that was never made.
            auto listed = connected ? run(runtime, connection.list_mcp_tools()) : std::unexpected(connected.error());
            if (!listed) {
                state.SkipWithError(listed.error().message().c_str());
                return;
            }
            (void)run(runtime, connection.close_mcp_connection());
        }
        benchmarks::record_sample(state, "eight bare connects", started);
    }
    state.SetItemsProcessed(state.iterations() * 8);
}

// Half the entries are stdio servers and half are HTTP ones, so the export goes through both
// forms. Even numbers, such as server-0, are stdio with two environment values and connect
// automatically; odd ones, such as server-1, have a URL, a header and a token.
std::vector<McpServerConfig> thirty_two_configs()
{
    std::vector<McpServerConfig> configs;
    for (int i = 0; i < 32; ++i) {
        McpServerConfig config;
        config.name = "server-" + std::to_string(i);
        config.auto_connect = i % 2 == 0;
        if (i % 2 == 0) {
            config.transport = McpStdioTransport{"npx", {"-y", "@scope/pkg-" + std::to_string(i), "--flag"}, "/srv"};
            config.env = {{"A", "1"}, {"B", "two"}};
        } else {
            config.transport = McpStreamableHttpTransport{"https://mcp.example.com/" + std::to_string(i),
                                                          {{"X-Team", "t"}}, std::string("token")};
        }
        configs.push_back(std::move(config));
    }
    return configs;
}

void BM_ExportThirtyTwo(benchmark::State& state)
{
    // Built before the loop, so only the writing is timed.
    auto const configs = thirty_two_configs();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto text = write_mcp_config_json(configs);
        benchmark::DoNotOptimize(text);
        benchmarks::record_sample(state, "export of 32", started);
    }
}

// Reference: the same records as plain nlohmann/json objects, dumped indented.
void BM_NlohmannSerialiseReference(benchmark::State& state)
{
    auto const configs = thirty_two_configs();
    for (auto _ : state) {
        auto const started = Clock::now();
        // Building the objects is part of the sample, because the export also starts from the
        // configuration records and not from ready JSON.
        json document = json::object();
        for (auto const& config : configs) {
            json entry = {{"autoConnect", config.auto_connect}, {"env", config.env}};
            // Tells the two transports apart. The else branch relies on there being no third kind
            // in these configurations, since std::get would throw for one.
            if (auto const* stdio = std::get_if<McpStdioTransport>(&config.transport)) {
                entry["command"] = stdio->command;
                entry["args"] = stdio->args;
            } else {
                auto const& http = std::get<McpStreamableHttpTransport>(config.transport);
                entry["url"] = http.url;
                entry["headers"] = http.headers;
            }
            // The first use of "mcpServers" creates the object and later ones add to it. The entry
            // is moved in, which saves a deep copy.
            document["mcpServers"][config.name] = std::move(entry);
        }
        auto text = document.dump(2);
        benchmark::DoNotOptimize(text);
        benchmarks::record_sample(state, "nlohmann dump of 32", started);
    }
}

} // namespace

// The cheap benchmarks leave the iteration count to the library, which repeats them until the time
// is long enough to measure.
BENCHMARK(BM_ValidateLargeDocument)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ParseSameBytesReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
// Two iterations are fixed here because each one starts eight Node processes, and a count chosen
// by the library could make the run very long. The reference has the same count.
BENCHMARK(BM_PrepareAndApplyEightServers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);
BENCHMARK(BM_EightBareConnectsReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);
BENCHMARK(BM_ExportThirtyTwo)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_NlohmannSerialiseReference)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);

// The names must match those given to record_sample, with ours first. If eight bare connects take
// 800 and prepare and apply takes 1000, the ratio is 0.8, and the missing part is what the import
// adds around the connects.
int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"validation of 1 MiB", "parse alone"},
                                                      {"prepare and apply of eight servers", "eight bare connects"},
                                                      {"export of 32", "nlohmann dump of 32"}});
}

// The MCP market, each beside a reference doing the same work in the same run:
// - converting a registry answer of 100 servers (reading the answer's records and converting
//   every server) beside parsing its bytes into JSON alone;
// - mcp_market_list_configured's listing with 100 catalogue entries and 20 installed rows, and its
//   answer encoded as the handler does, beside the bare query of those rows.
// The medians of each pair and their ratio (reference time over ours: 1 is as fast as the
// reference) are printed at the end.

#include "benchmarks/paired_samples.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "mcp/market/mcp_registry.hpp"
#include "mcp/mcp_catalog.hpp"
#include "storage/storage.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tarvex;
using namespace tarvex::mcp;
using nlohmann::json;
using Clock = benchmarks::SampleClock;

// Runs a coroutine on the runtime's io context and blocks the calling thread until it ends. The
// caller must not be a thread which that context needs to make progress, or get() would wait
// forever. An exception that leaves the task is rethrown here by get().
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

// Builds the input as text from the loop index alone, so both benchmarks of the pair work on
// identical bytes and their ratio reflects only the extra work of conversion.
std::string registry_answer()
{
    json servers = json::array();
    for (int i = 0; i < 100; ++i) {
        // For i = 5 this gives version 1.5.0 and the npm package @vendor/weather-5 at 1.0.5; for i
        // = 4 it gives the pypi package vendor-weather-4 at 1.0.4.
        json server = {{"name", "io.github.vendor" + std::to_string(i) + "/Weather_Tools_" + std::to_string(i)},
                       {"description", "Forecasts, maps and calendar events for travel planning " + std::to_string(i)},
                       {"version", "1." + std::to_string(i) + ".0"},
                       {"repository", {{"url", "https://github.com/vendor/weather" + std::to_string(i)}, {"source", "github"}}},
                       {"packages", {{{"registry_name", i % 2 ? "npm" : "pypi"},
                                      {"name", i % 2 ? "@vendor/weather-" + std::to_string(i) : "vendor-weather-" + std::to_string(i)},
                                      {"version", "1.0." + std::to_string(i)}}}}};
        // Servers 0, 5, 10 up to 95 also get a remote, so 20 of the 100 carry both a package and a
        // remote.
        if (i % 5 == 0)
            server["remotes"] = {{{"type", "streamable-http"}, {"url", "https://mcp.vendor.example/" + std::to_string(i)}}};
        // isLatest is true for all 100 servers. The converting benchmark drops servers that fail
        // its latest check and then expects exactly 100 entries, so a false here would make it
        // report an error.
        servers.push_back({{"server", server},
                           {"_meta", {{"io.modelcontextprotocol.registry/official", {{"status", "active"}, {"isLatest", true}}}}}});
    }
    return json{{"servers", servers}, {"metadata", {{"count", 100}}}}.dump();
}

void BM_ConvertRegistryAnswerOf100Servers(benchmark::State& state)
{
    // The answer is built before the loop, which keeps its construction out of the samples.
    auto const body = registry_answer();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto servers = read_registry_servers_response(body);
        if (!servers) {
            state.SkipWithError("the registry answer was refused");
            break;
        }
        // Filtering and converting belong to the timed work. The vector and the parsed servers are
        // destroyed at the end of the loop body, after the sample has been recorded.
        std::vector<McpCatalogEntry> entries;
        for (auto const& server : *servers)
            if (registry_server_is_latest(server))
                entries.push_back(convert_registry_server(server, default_mcp_registry_base));
        if (entries.size() != 100)
            state.SkipWithError("unexpected conversion");
        benchmark::DoNotOptimize(entries);
        benchmarks::record_sample(state, "registry answer converted", started);
    }
}

void BM_ParseTheSameBytesIntoJsonAlone(benchmark::State& state)
{
    auto const body = registry_answer();
    for (auto _ : state) {
        auto const started = Clock::now();
        // With exceptions turned off, malformed input would give a discarded value instead of a
        // throw.
        auto value = json::parse(body, nullptr, false);
        benchmark::DoNotOptimize(value);
        benchmarks::record_sample(state, "JSON parse alone", started);
    }
}

// 31 curated and 69 registry entries, 20 installed rows (10 of the catalogue, 10 imported).
struct Installed {
    // Declared first so that it is destroyed last: the storage engine is opened on this runtime
    // and its handle must go before it.
    Runtime runtime{2, 2};
    // The process id keeps parallel runs apart, but repetitions within one process reuse the same
    // path. The row counts checked below therefore rely on the destructor having emptied it.
    fs::path dir = fs::temp_directory_path() / ("tarvex-mcp-market-bench-" + std::to_string(::getpid()));
    std::shared_ptr<storage::StorageEngine> storage;

    Installed()
    {
        fs::create_directories(dir);
        auto opened = storage::StorageEngine::open_in_directory(runtime, dir);
        if (!opened)
            throw std::runtime_error(opened.error().message());
        storage = std::move(*opened);
        std::vector<McpCatalogEntry> remote;
        for (int i = 0; i < 69; ++i) {
            McpCatalogEntry entry;
            entry.id = "registry-" + std::to_string(i);
            entry.display_name = entry.id;
            remote.push_back(entry);
        }
        // The 69 remote entries join the 31 curated ones to make 100. If the number of curated
        // entries changes, the loop bound above must change with it, or the check below stops the
        // setup.
        auto stored = store_remote_mcp_catalog(std::move(remote), 100);
        if (!stored || stored->size() != 100)
            throw std::runtime_error("the catalogue does not hold 100 entries");
        auto const& curated = builtin_mcp_catalog();
        for (int i = 0; i < 20; ++i) {
            // Rows 0 to 9 reuse ids of curated entries and so overlap the catalogue, while rows 10
            // to 19 become imported-10 to imported-19 and match nothing in it. This split is what
            // gives the listing its expected size.
            auto const id = i < 10 ? curated[static_cast<std::size_t>(i)].id : "imported-" + std::to_string(i);
            // ?1 is bound once and fills three columns: for i = 12 the plugin id, server name and
            // display name are all imported-12.
            auto written = run(runtime, storage->writer().exec_raw_with_params(
                "INSERT INTO mcp_plugin_configs (plugin_id, server_name, display_name, category, provider, "
                "official_status, auth_type, transport, args_json, approval_policy, risk_level, status, tool_count) "
                "VALUES (?1, ?1, ?1, 'custom', 'user', 'custom', 'none', 'stdio', '[]', 'all_ask', 'high', 'enabled', 3)",
                {json(id)}));
            if (!written)
                throw std::runtime_error(written.error().message());
        }
    }
    // The remote catalogue is held outside this object, so it is replaced with an empty one here;
    // otherwise the 69 entries would outlive this setup.
    ~Installed()
    {
        (void)store_remote_mcp_catalog({}, 0);
        // The engine is closed before its directory is deleted. The error_code overload of
        // remove_all reports a failure without throwing, which matters inside a destructor.
        storage->close();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

void BM_ListConfiguredWith100EntriesAnd20Rows(benchmark::State& state)
{
    Installed installed;
    for (auto _ : state) {
        auto const started = Clock::now();
        // Fetching the current catalogue is part of the timed command, as are the listing and the
        // encoding.
        auto catalog = current_mcp_catalog();
        auto listed = run(installed.runtime, list_installed_mcp_plugins(installed.storage, std::move(*catalog)));
        // 100 catalogue entries plus the 10 imported rows make 110. The other 10 rows share an id
        // with a catalogue entry and must not add entries of their own.
        if (!listed || listed->size() != 110) {
            state.SkipWithError("unexpected listing");
            break;
        }
        // The command answers the entries encoded, as its handler does.
        auto answer = nlohmann::ordered_json::array();
        for (auto const& entry : *listed)
            answer.push_back(mcp_catalog_entry_json(entry));
        benchmark::DoNotOptimize(answer);
        benchmarks::record_sample(state, "mcp_market_list_configured", started);
    }
}

void BM_BareRowQueryOfThe20Rows(benchmark::State& state)
{
    Installed installed;
    for (auto _ : state) {
        auto const started = Clock::now();
        // The type is spelled out because the lambda goes to read as a std::function that takes
        // the connection and returns a Result.
        std::function<Result<std::int64_t>(storage::Connection&)> query =
            [](storage::Connection& c) -> Result<std::int64_t> {
            // Selecting 14 columns instead of COUNT(*) makes the reference fetch the row data
            // itself. Only the number of rows leaves the lambda, and TRY passes a query error on
            // to the caller.
            auto read = TRY(c.query("SELECT plugin_id, display_name, description, category, provider, official_status, "
                                    "auth_type, permissions_json, source_urls_json, install_notes, transport, risk_level, "
                                    "status, tool_count FROM mcp_plugin_configs"));
            return static_cast<std::int64_t>(read.size());
        };
        auto rows = run(installed.runtime, installed.storage->read<std::int64_t>(std::move(query)));
        if (!rows || *rows != 20)
            state.SkipWithError("unexpected rows");
        benchmark::DoNotOptimize(rows);
        benchmarks::record_sample(state, "bare row query", started);
    }
}

// No iteration count is fixed for these four, so the library chooses one from the manual times. A
// benchmark function is entered again for each repetition, which repeats its setup outside the
// samples.
BENCHMARK(BM_ConvertRegistryAnswerOf100Servers)->UseManualTime()->Repetitions(7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseTheSameBytesIntoJsonAlone)->UseManualTime()->Repetitions(7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListConfiguredWith100EntriesAnd20Rows)->UseManualTime()->Repetitions(7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRowQueryOfThe20Rows)->UseManualTime()->Repetitions(7)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // In each pair our label comes first and the reference second, and both must match the strings
    // given to record_sample. With medians of 200 and 50 microseconds the ratio is 50 / 200 =
    // 0.25.
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"registry answer converted", "JSON parse alone"},
                                                      {"mcp_market_list_configured", "bare row query"}});
}

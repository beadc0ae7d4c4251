// User nodes: one run of a 10-rule dsl node (beside the bare pair of inserts its run keeps), the
// node list of 1,000 nodes with 4 KiB sources and the review inbox of 250 pending entries (each
// beside the bare SELECT of the same rows). One database per process, built once. The medians of
// each pair and their ratio (reference time over ours: 1 is as fast as the reference) are printed
// at the end.

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/ids.hpp"
#include "core/runtime.hpp"
#include "rule/node_queries.hpp"
#include "rule/node_runs.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace {

using namespace tarvex;
using nlohmann::json;
using Clock = benchmarks::SampleClock;

// Hands the task to the runtime's io context and waits for it on the calling thread. Both sides of
// each pair go through here, so both carry the same cost of crossing threads.
template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

// Turns a failed write into an exception. Thrown while the database is being built, it leaves the
// static in database() unset, and the next call would build it again.
void check(Result<void> done)
{
    if (!done)
        throw std::runtime_error(format_app_error(done.error()));
}

// Builds TOML text with one [[rules]] table per rule, where rule i matches an amount above i *
// 100. For the amount 450 used below, rules 0 to 4 match (limits 0 to 400) and rules 5 to 9 don't.
std::string ten_rules()
{
    std::string source;
    for (int i = 0; i < 10; ++i)
        source += "[[rules]]\nid = \"r" + std::to_string(i) + "\"\nname = \"r\"\nmatch_conditions = {conditions = [{field = "
                  "\"amount\", op = \"gt\", value = " + std::to_string(i * 100) + "}]}\naction_payload = {route = \"r" +
                  std::to_string(i) + "\"}\n";
    return source;
}

// The rows all the benchmarks share: one dsl node, 999 script nodes and 250 review entries. The
// benchmarks that write add to the same tables, so later ones see those rows as well.
struct Database {
    Database()
    {
        directory = std::filesystem::temp_directory_path() / ("tarvex-user-nodes-bench-" + std::to_string(::getpid()));
        // Removes what an earlier process with the same id may have left, since the inserts below
        // use fixed ids and expect a new database.
        std::filesystem::remove_all(directory);
        engine = *storage::StorageEngine::open_in_directory(runtime, directory);
        auto const writer = engine->writer();
        // The node that gets run, stored as confirmed and enabled. The script nodes below leave
        // both columns at the table's defaults.
        check(run(runtime, writer.exec_raw_with_params(
                               "INSERT INTO user_nodes (id, name, kind, source, inputs_schema, outputs_schema, description, "
                               "generated_by, confirmed_by_user, enabled) VALUES ('dsl', 'd', 'dsl', ?, '{}', '{}', 'd', 'm', 1, 1)",
                               {ten_rules()})));
        // The recursion counts from 0 to 998, and these 999 nodes with the dsl node make 1,000.
        // The printf pads 'x' with spaces to 4,096 characters, which gives each source its 4 KiB.
        check(run(runtime, writer.exec_raw_with_params(
                               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 998) "
                               "INSERT INTO user_nodes (id, name, kind, source, inputs_schema, outputs_schema, description, "
                               "generated_by) SELECT 'node-' || i, 'n', 'script', printf('%4096s', 'x'), '{}', '{}', 'd', 'm' FROM n",
                               {})));
        // Entries 0 to 249 spread over nodes 0 to 49, five to a node: node-3 gets q3, q53, q103,
        // q153 and q203. Their times are one second apart, so sorting the seeded entries by
        // created_at meets no ties.
        check(run(runtime, writer.exec_raw_with_params(
                               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 249) "
                               "INSERT INTO script_review_queue (id, audit_id, node_id, output_data, created_at) "
                               "SELECT 'q' || i, 'a', 'node-' || (i % 50), '{}', datetime('2026-01-01', '+' || i || ' seconds') FROM n",
                               {})));
    }
    ~Database()
    {
        // Closing comes before deleting, so the engine no longer holds the files that remove_all
        // takes away.
        engine->close();
        std::filesystem::remove_all(directory);
    }
    // First among the members, so it is ready when the constructor opens the engine on it and is
    // destroyed after the engine.
    Runtime runtime{2, 2};
    std::filesystem::path directory;
    std::shared_ptr<storage::StorageEngine> engine;
    // Passed to execute_user_node with each run, although the node run here is of the dsl kind.
    scripts::QuickJsExecutor executor;
};

Database& database()
{
    // One instance for all benchmarks and repetitions, built by the first benchmark to ask for it
    // and before its loop starts.
    static Database shared;
    return shared;
}

void BM_ExecuteDslNode(benchmark::State& state)
{
    auto& db = database();
    for (auto _ : state) {
        auto const started = Clock::now();
        // Each iteration is a full run that leaves its rows behind, so the tables grow while this
        // is measured.
        auto ran = run(db.runtime, rule::execute_user_node(*db.engine, db.executor, "dsl", json{{"amount", 450}}));
        if (!ran)
            state.SkipWithError(format_app_error(ran.error()).c_str());
        benchmarks::record_sample(state, "execute_user_node", started);
    }
}

// The same two rows a run keeps, as bare inserts on the same write actor.
void BM_AuditAndReviewInsertPair(benchmark::State& state)
{
    auto& db = database();
    auto const writer = db.engine->writer();
    for (auto _ : state) {
        auto const started = Clock::now();
        // The audit id is made first because both rows carry it: the audit row as its id, the
        // review row as its audit_id. New ids in each iteration keep the inserts from colliding
        // with earlier ones.
        auto const audit = new_uuid_v4();
        std::vector<storage::SqlStatement> pair{
            {"INSERT INTO script_audit (id, node_id, input_hash, output_hash, routed_to) VALUES (?, 'dsl', 'h', 'h', 'review_queue')",
             {audit}},
            {"INSERT INTO script_review_queue (id, audit_id, node_id, output_data) VALUES (?, ?, 'dsl', '{}')",
             {new_uuid_v4(), audit}}};
        // Both inserts share one transaction and so one commit. A failure here throws instead of
        // marking the benchmark as skipped.
        check(run(db.runtime, writer.exec_transaction(std::move(pair))));
        benchmarks::record_sample(state, "bare pair of inserts", started);
    }
}

void BM_ListUserNodes(benchmark::State& state)
{
    auto& db = database();
    for (auto _ : state) {
        auto const started = Clock::now();
        // The result type is spelled out because it can't be deduced from a lambda. The lambda
        // runs with a connection that the engine supplies.
        auto listed = run(db.runtime, db.engine->read<rule::OrderedJson>([](storage::Connection& c) { return rule::list_user_nodes(c); }));
        benchmark::DoNotOptimize(listed);
        benchmarks::record_sample(state, "list_user_nodes", started);
    }
}

void BM_SelectUserNodesRaw(benchmark::State& state)
{
    auto& db = database();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto rows = run(db.runtime, db.engine->read<std::vector<storage::Row>>([](storage::Connection& c) {
            // SELECT * also fetches the sources, about 4 MB of text over the 999 script nodes. The
            // id at the end of the ordering settles ties between nodes with equal times.
            return c.query("SELECT * FROM user_nodes ORDER BY updated_at DESC, created_at DESC, id ASC");
        }));
        benchmark::DoNotOptimize(rows);
        benchmarks::record_sample(state, "bare node SELECT", started);
    }
}

void BM_ReviewGetData(benchmark::State& state)
{
    auto& db = database();
    for (auto _ : state) {
        auto const started = Clock::now();
        // Timed with its trip through the engine's read, as the bare SELECT is, so the difference
        // between the two lies in what review_get_data does on the connection.
        auto inbox = run(db.runtime, db.engine->read<rule::OrderedJson>([](storage::Connection& c) {
            return rule::review_get_data(c, std::nullopt);
        }));
        benchmark::DoNotOptimize(inbox);
        benchmarks::record_sample(state, "review_get_data", started);
    }
}

void BM_SelectReviewJoinRaw(benchmark::State& state)
{
    auto& db = database();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto rows = run(db.runtime, db.engine->read<std::vector<storage::Row>>([](storage::Connection& c) {
            // The LEFT JOIN keeps an entry whose node is gone, with a null kind. The limit cuts
            // the 250 seeded entries, and any that the write benchmarks added, to the newest 200
            // pending ones.
            return c.query("SELECT q.id, q.node_id, q.status, q.created_at, n.kind FROM script_review_queue q "
                           "LEFT JOIN user_nodes n ON n.id = q.node_id WHERE q.status = 'pending' "
                           "ORDER BY q.created_at DESC LIMIT 200");
        }));
        benchmark::DoNotOptimize(rows);
        benchmarks::record_sample(state, "bare review SELECT", started);
    }
}

// The library runs each benchmark five times and prints only the aggregates, such as mean and
// median. Benchmarks run in the order of these lines unless told otherwise, so the two that write
// come before the four that read, and all repetitions work on the same growing database.
BENCHMARK(BM_ExecuteDslNode)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_AuditAndReviewInsertPair)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_ListUserNodes)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_SelectUserNodesRaw)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_ReviewGetData)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_SelectReviewJoinRaw)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

} // namespace

int main(int argc, char** argv)
{
    // Our sample comes first in each pair and the bare SQL second. The strings repeat the names
    // used in the record_sample calls and must change together with them.
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"execute_user_node", "bare pair of inserts"},
                                                      {"list_user_nodes", "bare node SELECT"},
                                                      {"review_get_data", "bare review SELECT"}});
}

// Workflow designer benchmarks, each beside a reference doing the same raw work in the same run:
// the list of 1,000 workflows with 50-node drafts (against its SELECT alone), the detail of a
// 500-node draft with 100 revisions (against parsing the draft alone), and a revision of a
// 200 KiB draft (against one raw INSERT of the same text). The medians of each pair and their
// ratio (reference time over ours: 1 is as fast as the reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <filesystem>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/json_canonical.hpp"
#include "core/runtime.hpp"
#include "storage/storage.hpp"
#include "workflow_designer/workflow_queries.hpp"
#include "workflow_designer/workflow_store.hpp"

namespace {

using namespace tarvex;
namespace fs = std::filesystem;
namespace wd = tarvex::workflow_designer;
using nlohmann::json;
using Clock = benchmarks::SampleClock;

// Runs a coroutine to its end from plain code: it is spawned on the runtime's io context while
// this thread blocks on the future. The task is moved because an awaitable can't be copied.
template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

// Returns a draft as canonical JSON text: a chain in which each node is connected to the one
// before it, so 50 nodes have 49 connections. Padding adds a settings note of that many
// characters, which makes the text large without adding nodes.
std::string draft_with_nodes(int nodes, std::size_t padding = 0)
{
    // Both arrays are created up front, so a draft without nodes or connections still has [] in
    // their place.
    json document{{"name", "W"}, {"nodes", json::array()}, {"connections", json::array()}};
    for (int i = 0; i < nodes; ++i) {
        // Every seventh node from n0 on requires approval: 8 of 50 nodes (0, 7, and so on to 49).
        document["nodes"].push_back({{"id", "n" + std::to_string(i)}, {"label", "Node " + std::to_string(i)},
                                     {"type", "llm"}, {"requires_approval", i % 7 == 0}});
        if (i > 0)
            document["connections"].push_back({{"from", "n" + std::to_string(i - 1)}, {"to", "n" + std::to_string(i)}});
    }
    if (padding > 0)
        document["settings"] = {{"notes", std::string(padding, 'x')}};
    return write_canonical_json(document);
}

// Seeds one database for the three pairs: 1,000 small workflows for the list, 'big' with its 100
// revisions for the detail and 'heavy' for new revisions. It also keeps the two large drafts as
// text for the references that work without reading them back.
struct Fixture {
    Fixture()
    {
        directory = fs::temp_directory_path() / ("tarvex-workflow-bench-" + std::to_string(::getpid()));
        // A directory left by an earlier process with the same id would already hold rows with
        // these ids, and the inserts would fail.
        fs::remove_all(directory);
        fs::create_directories(directory);
        engine = *storage::StorageEngine::open_in_directory(runtime, directory);
        // Serialized once and stored in all the thousand rows, which differ only in id and name.
        auto small = draft_with_nodes(50);
        std::vector<storage::SqlStatement> rows;
        for (int i = 0; i < 1000; ++i)
            rows.push_back({"INSERT INTO workflows (id, name, draft_document) VALUES (?, ?, ?)",
                            {"w" + std::to_string(i), "W" + std::to_string(i), small}});
        big_draft = draft_with_nodes(500);
        // Names 'big:v100' as the current revision, the last one the loop below inserts. The two
        // have to change together if the number of revisions does.
        rows.push_back({"INSERT INTO workflows (id, name, draft_document, current_draft_revision_id) VALUES ('big', "
                        "'Big', ?, 'big:v100')",
                        {big_draft}});
        // The snapshots are just '{}', so the revisions add to the number of rows the detail may
        // have to read but hardly to their size.
        for (int v = 1; v <= 100; ++v)
            rows.push_back({"INSERT INTO workflow_revisions (id, workflow_id, version_number, snapshot_json, "
                            "created_at, updated_at) VALUES (?, 'big', ?, '{}', 't', 't')",
                            {"big:v" + std::to_string(v), v}});
        // The revision benchmark's workflow, kept out of the list's thousand.
        heavy_draft = draft_with_nodes(10, 200 * 1024);
        rows.push_back({"INSERT INTO workflows (id, name, draft_document, is_preset) VALUES ('heavy', 'H', ?, 0)",
                        {heavy_draft}});
        // All 1,102 rows go in as one transaction, which means one commit instead of one for each
        // row.
        auto seeded = run(runtime, engine->writer().exec_transaction(std::move(rows)));
        if (!seeded)
            throw std::runtime_error(format_app_error(seeded.error()));
    }
    ~Fixture()
    {
        // The database has to be closed before its files are deleted with the directory.
        engine->close();
        fs::remove_all(directory);
    }

    // Comes before the engine so that it is there when the engine opens and is still there when
    // the engine is destroyed.
    Runtime runtime{2, 2};
    fs::path directory;
    std::shared_ptr<storage::StorageEngine> engine;
    // The text stored in 'big', parsed directly by the detail's reference.
    std::string big_draft;
    // The text stored in 'heavy', about 200 KiB, which the raw insert writes as its snapshot.
    std::string heavy_draft;
};

Fixture& fixture()
{
    // Created by the first benchmark that runs and used by the rest, so rows written by one stay
    // visible to those after it.
    static Fixture instance;
    return instance;
}

void BM_WorkflowList1000(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto listed = run(f.runtime, wd::list_workflows(*f.engine));
        if (!listed)
            state.SkipWithError(listed.error().c_str());
        // The list is never used afterwards; this keeps the compiler from treating the work on it
        // as dead.
        benchmark::DoNotOptimize(listed);
        benchmarks::record_sample(state, "list_workflows", started);
    }
}
BENCHMARK(BM_WorkflowList1000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReferenceListSelect(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        // Made anew in each iteration because the call below moves it away. That falls inside the
        // sample, but is small beside reading the rows.
        std::function<Result<std::size_t>(storage::Connection&)> query = [](storage::Connection& c) -> Result<std::size_t> {
            // There is no WHERE, so 'big' and 'heavy' are read along with the thousand, drafts
            // included. The LEFT JOINs keep workflows that have no chat session or project, with a
            // null project name.
            auto rows = TRY(c.query(
                "SELECT w.id, w.name, w.description, w.draft_document, w.is_preset, w.status AS template_status, "
                "p.name AS project_name FROM workflows w LEFT JOIN chat_sessions cs ON cs.id = "
                "w.created_from_chat_session_id LEFT JOIN chat_projects p ON p.id = cs.project_id ORDER BY "
                "w.is_preset DESC, w.updated_at DESC"));
            return rows.size();
        };
        auto read = run(f.runtime, f.engine->read<std::size_t>(std::move(query)));
        benchmark::DoNotOptimize(read);
        benchmarks::record_sample(state, "list SELECT alone", started);
    }
}
BENCHMARK(BM_ReferenceListSelect)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WorkflowDetail500Nodes100Revisions(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto detail = run(f.runtime, wd::get_workflow_detail(*f.engine, "big"));
        // The workflow functions report errors as strings, which can be passed on as they are;
        // storage errors go through format_app_error first.
        if (!detail)
            state.SkipWithError(detail.error().c_str());
        benchmark::DoNotOptimize(detail);
        benchmarks::record_sample(state, "get_workflow_detail", started);
    }
}
BENCHMARK(BM_WorkflowDetail500Nodes100Revisions)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ReferenceParseDraft(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        // Parses on this thread, without the database or a handoff to the runtime, so the ratio
        // shows everything the detail does around the parse as well as the parse.
        auto parsed = json::parse(f.big_draft);
        benchmark::DoNotOptimize(parsed);
        benchmarks::record_sample(state, "draft parse alone", started);
    }
}
BENCHMARK(BM_ReferenceParseDraft)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_WorkflowCreateRevision200KiB(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        // The draft is the same in each iteration, and the new revisions all belong to 'heavy'.
        // The raw inserts go to 'w0', so the version numbers of the two benchmarks can't collide.
        auto created = run(f.runtime, wd::create_workflow_revision(*f.engine, "heavy", std::nullopt, std::nullopt));
        if (!created)
            state.SkipWithError(created.error().c_str());
        benchmark::DoNotOptimize(created);
        benchmarks::record_sample(state, "create_workflow_revision", started);
    }
}
// Each iteration keeps a 200 KiB revision: a fixed count over the repetitions keeps the database
// (and a run cut short, which leaves it behind) in the tens of megabytes.
BENCHMARK(BM_WorkflowCreateRevision200KiB)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40);

void BM_ReferenceRawInsert200KiB(benchmark::State& state)
{
    auto& f = fixture();
    // Across repetitions too: each insert needs a version of its own.
    static std::int64_t version = 0;
    for (auto _ : state) {
        auto const started = Clock::now();
        // Raised before its use, so the first row is 'w0:raw1' with version 1. It isn't reset
        // between repetitions, since the earlier rows are still in the table.
        ++version;
        auto inserted = run(f.runtime, f.engine->writer().exec_raw_with_params(
                                           "INSERT INTO workflow_revisions (id, workflow_id, version_number, "
                                           "snapshot_json, created_at, updated_at) VALUES (?, 'w0', ?, ?, 't', 't')",
                                           {"w0:raw" + std::to_string(version), version, f.heavy_draft}));
        if (!inserted)
            state.SkipWithError(format_app_error(inserted.error()).c_str());
        benchmarks::record_sample(state, "raw INSERT", started);
    }
}
// The same 40 iterations as the benchmark it is paired with: about 8 MB of snapshots for each
// repetition, and as many samples on both sides.
BENCHMARK(BM_ReferenceRawInsert200KiB)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40);

} // namespace

int main(int argc, char** argv)
{
    // Ours first, then the reference, by the names under which the samples were recorded. A new
    // pair needs both its benchmarks registered above and an entry here.
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"list_workflows", "list SELECT alone"},
                                                      {"get_workflow_detail", "draft parse alone"},
                                                      {"create_workflow_revision", "raw INSERT"}});
}

// UI artifact store benchmarks on a file database, each beside the part of its work that does
// not depend on the store: a session list of 50 artifacts of 20 KiB beside the same SELECT read
// raw, a patch of a 100 KiB document beside the patch engine alone, and a put of 1 MiB of data
// beside its canonical writing and SHA-256 alone. Each pair runs in the same run, and the medians
// of each pair and their ratio (reference time over ours: 1 is as fast as the reference) are
// printed at the end.

#include <benchmark/benchmark.h>

#include <filesystem>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/crypto.hpp"
#include "core/json_canonical.hpp"
#include "core/runtime.hpp"
#include "generative_ui/artifacts.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace {

using namespace tarvex;
using nlohmann::json;
namespace genui = contracts::generative_ui;
using Clock = benchmarks::SampleClock;

// Starts the coroutine on the runtime's io_context and blocks the calling thread until the future
// is filled; an exception thrown in the coroutine comes out of get(). Call it from the benchmark
// thread: blocking a thread that the io_context needs could keep the task from running. The hop to
// the runtime and back is part of each sample taken around it.
template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

// Turns a refused outcome into an exception, so a benchmark never records a time for work that
// failed. The value is moved out, which spares a copy of a large artifact.
template <class T>
T must(generative_ui::UiOutcome<T> outcome)
{
    if (!outcome)
        throw std::runtime_error(outcome.error().error.message());
    return std::move(*outcome);
}

// Builds a one-node document whose size is governed by the body; body_bytes leaves out the small
// JSON frame around it. The binding id "b1" is the one BM_PutData writes to, so the two must stay
// equal.
json summary_document(std::size_t body_bytes, std::string const& title = "a")
{
    return {{"root",
             {{"id", "root"}, {"type", "summary"}, {"props", {{"title", title}, {"body", std::string(body_bytes, 'x')}}}}},
            {"bindings", json::array({{{"id", "b1"}, {"sensitivity", "private"}, {"dataRef", "d1"}}})}};
}

// State shared by the store benchmarks. The artifacts of 'list' are left alone after seeding,
// while patches and data go to the single artifact of 'edit', so the count of 50 holds whichever
// benchmarks ran before.
struct Database {
    Database()
    {
        // The process id keeps two concurrent runs apart; the removal clears what an earlier
        // process with the same id may have left.
        directory = std::filesystem::temp_directory_path() / ("tarvex-genui-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(directory);
        engine = *storage::StorageEngine::open_in_directory(runtime, directory);
        auto seeded = run(runtime, engine->writer().exec_raw_with_params(
                                       "INSERT INTO chat_sessions (id, adapter_kind) VALUES ('list', 'builtin'), "
                                       "('edit', 'builtin')",
                                       {}));
        if (!seeded)
            throw std::runtime_error(format_app_error(seeded.error()));
        // 50 bodies of 20 KiB make 1,000 KiB of body text for the list to read back.
        for (int i = 0; i < 50; ++i)
            create("list", summary_document(20 * 1024));
        edited = create("edit", summary_document(100 * 1024));
    }
    ~Database()
    {
        // The engine is closed before its directory is deleted, so the files are not removed under
        // an open database.
        engine->close();
        std::filesystem::remove_all(directory);
    }

    // Passes the document through the request reader and the store's own create call, so the
    // seeded rows have the hash and sequence that later patches must refer to.
    generative_ui::UiArtifactV1 create(std::string session, json document)
    {
        json request = {{"sessionId", std::move(session)}, {"title", "T"}, {"status", "ready"},
                        {"document", std::move(document)}};
        auto read = genui::read_create_ui_artifact_request(request);
        return must(run(runtime, generative_ui::create_artifact(*engine, engine->writer(), *read, std::nullopt)));
    }

    // Declared before the engine, hence constructed before it and destroyed after it.
    Runtime runtime{2, 2};
    std::filesystem::path directory;
    std::shared_ptr<storage::StorageEngine> engine;
    generative_ui::UiArtifactV1 edited;
};

// The first benchmark to call this pays for the seeding. Callers fetch the reference ahead of
// their loop, which keeps that cost out of the samples.
Database& database()
{
    static Database instance;
    return instance;
}

void BM_ListForSession(benchmark::State& state)
{
    auto& db = database();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto listed = must(run(db.runtime, generative_ui::list_artifacts_for_session(*db.engine, "list", std::nullopt)));
        // Only the start is passed, so the end is taken inside this call; the count check and the
        // freeing of the list come later and are not measured.
        benchmarks::record_sample(state, "list_artifacts_for_session", started);
        if (listed.size() != 50)
            state.SkipWithError("not 50 artifacts");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ListForSession)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// Selects the same session through the engine's read path and the same run() hop, but takes just
// the document text from each row and parses nothing.
void BM_ReferenceListRawSelect(benchmark::State& state)
{
    auto& db = database();
    using Texts = std::vector<std::string>;
    for (auto _ : state) {
        auto const started = Clock::now();
        auto rows = run(db.runtime, db.engine->read<Texts>([](storage::Connection& connection) -> Result<Texts> {
            // The owner is bound twice. With a null owner the first branch matches rows without
            // one, since in SQL "owner_user_id = NULL" is never true.
            std::vector<json> params{"list", nullptr, nullptr};
            auto found = TRY(connection.query(
                "SELECT id, owner_user_id, session_id, message_id, execution_id, workflow_id, schema_version, title, "
                "summary, status, sequence, document_hash, document_json, created_at, updated_at FROM ui_artifacts "
                "WHERE session_id = ? AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?) "
                "ORDER BY sequence DESC, updated_at DESC",
                params));
            Texts documents;
            for (auto const& row : found)
                documents.push_back(TRY(row.text("document_json")));
            return documents;
        }));
        benchmarks::record_sample(state, "raw SELECT", started);
        if (!rows || rows->size() != 50)
            state.SkipWithError("not 50 rows");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_ReferenceListRawSelect)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// Replaces the whole root with a body of the same size and a new title, so the document changes
// but does not grow. The hash and sequence tie the patch to one state of base: with base at
// sequence 7 it carries 8.
genui::UiArtifactPatchV1 title_patch(generative_ui::UiArtifactV1 const& base, std::int64_t round)
{
    json node = summary_document(100 * 1024, "t" + std::to_string(round))["root"];
    json value = {{"artifactId", base.id},
                  {"baseHash", base.document_hash},
                  {"sequence", base.sequence + 1},
                  {"operations", json::array({{{"op", "replace_node"}, {"node_id", "root"}, {"node", node}}})}};
    return *genui::read_ui_artifact_patch(value);
}

void BM_ApplyPatch(benchmark::State& state)
{
    auto& db = database();
    std::int64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Built before the sample's start is taken, so making the 100 KiB node is not measured.
        auto patch = title_patch(db.edited, ++round);
        state.ResumeTiming();
        auto const started = Clock::now();
        // The result becomes the base of the next patch. Without this assignment the next round
        // would send the hash and sequence of a state already replaced.
        db.edited = must(run(db.runtime, generative_ui::apply_artifact_patch(*db.engine, db.engine->writer(),
                                                                             std::move(patch), std::nullopt)));
        benchmarks::record_sample(state, "apply_artifact_patch", started);
    }
}
BENCHMARK(BM_ApplyPatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_ReferencePatchEngineAlone(benchmark::State& state)
{
    auto& db = database();
    // Round -1 gives the title "t-1", which BM_ApplyPatch never writes because its rounds start at
    // 1, so this patch always changes the title.
    auto patch = title_patch(db.edited, -1);
    for (auto _ : state) {
        auto const started = Clock::now();
        // The result is not stored back into db.edited, so the same patch fits the same base in
        // each iteration. No run() hop or database work is included.
        auto patched = genui::apply_ui_patch(db.edited, patch);
        benchmarks::record_sample(state, "patch engine alone", started);
        if (!patched)
            state.SkipWithError("patch refused");
        benchmark::DoNotOptimize(patched);
    }
}
BENCHMARK(BM_ReferencePatchEngineAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// Just under 1 MiB of canonical text: 1,000 rows of about a kilobyte.
json mebibyte_value()
{
    json rows = json::array();
    // Written compactly, the row with id 999 takes 1,020 bytes, and the whole array 1,020,891
    // bytes against the 1,048,576 of a MiB.
    for (int i = 0; i < 1000; ++i)
        rows.push_back({{"id", i}, {"text", std::string(1000, 'y')}});
    return rows;
}

void BM_PutData(benchmark::State& state)
{
    auto& db = database();
    auto value = mebibyte_value();
    for (auto _ : state) {
        // The value is copied into a fresh request before the clock starts, because the call
        // consumes the request. Patches replace just the root node, so binding "b1" is still there
        // after BM_ApplyPatch.
        genui::PutUiArtifactDataRequestV1 request{db.edited.id, "b1", value};
        auto const started = Clock::now();
        auto stored = must(run(db.runtime, generative_ui::put_artifact_data(*db.engine, db.engine->writer(),
                                                                            std::move(request), std::nullopt)));
        benchmarks::record_sample(state, "put_artifact_data", started);
        benchmark::DoNotOptimize(stored);
    }
}
BENCHMARK(BM_PutData)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_ReferenceCanonicalTextAndHash(benchmark::State& state)
{
    auto value = mebibyte_value();
    for (auto _ : state) {
        auto const started = Clock::now();
        // Both steps run on the benchmark thread without the store. Keeping the hash alive is
        // enough to keep the text, since it is computed from it.
        auto text = write_canonical_json(value);
        auto hash = hex_lower(sha256(text));
        benchmarks::record_sample(state, "canonical text + SHA-256", started);
        benchmark::DoNotOptimize(hash);
    }
}
BENCHMARK(BM_ReferenceCanonicalTextAndHash)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

} // namespace

int main(int argc, char** argv)
{
    // Each pair names our label first and its reference second, spelled exactly as passed to
    // record_sample. A reference of 2 ms against 4 ms of ours gives a ratio of 0.5.
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"list_artifacts_for_session", "raw SELECT"},
                                                      {"apply_artifact_patch", "patch engine alone"},
                                                      {"put_artifact_data", "canonical text + SHA-256"}});
}

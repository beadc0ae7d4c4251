// Source citation benchmarks, each beside a reference doing the same work in the same run: the
// bundle of 50 claims with 4 references each beside its SELECTs run raw, and the re-check of an
// "L1000-L1100" excerpt of a 10 MiB text beside reading and hashing the file alone. The medians of
// each pair and their ratio (reference time over ours: 1 is as fast as the reference) are printed
// at the end.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "project_context/project_permissions.hpp"
#include "storage/storage.hpp"
#include "true_sources/bundle.hpp"
#include "true_sources/resolution.hpp"

namespace {

using namespace tarvex;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = benchmarks::SampleClock;

// Starts the task on the runtime's io context and blocks the calling thread until the future is
// ready, so a sample taken around it includes the handoff to the runtime and back. An exception
// thrown inside the task comes out of get() here. Don't call it from a thread the runtime needs
// for the task, as it would wait for itself.
template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

// A lower bound, 10,485,760 bytes: the text grows by whole 100-byte lines and so ends at 104,858
// lines, or 10,485,800 bytes.
constexpr std::size_t document_bytes = 10u << 20;

struct Citations {
    Citations()
    {
        // The process id keeps two runs at the same time apart, and remove_all clears what an
        // earlier process with the same id may have left.
        directory = fs::temp_directory_path() / ("tarvex-true-sources-bench-" + std::to_string(::getpid()));
        fs::remove_all(directory);
        fs::create_directories(directory);
        // Resolves symbolic links in the temporary path, so the document path stored as the
        // source's locator has none. The directory must exist by then, hence the order.
        directory = fs::canonical(directory);
        engine = *storage::StorageEngine::open_in_directory(runtime, directory);

        // Lines of 100 bytes ("line N" padded), so that lines 1000 to 1100 are known.
        document = directory / "docs" / "big.txt";
        fs::create_directories(document.parent_path());
        std::string body;
        body.reserve(document_bytes);
        for (std::size_t line = 1; body.size() < document_bytes; ++line) {
            auto text = "line " + std::to_string(line);
            text.resize(99, '.');
            body += text + "\n";
        }
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before anything reads it. Binary mode keeps its bytes equal to body, whose hash is
        // stored as body_sha256.
        std::ofstream(document, std::ios::binary) << body;
        auto lines = true_sources::split_document_lines(body);
        // The cited text. Its hash is stored with the span after the text is cut to
        // max_excerpt_chars, so changing the range, the join or the cut changes the stored hash.
        std::string excerpt;
        for (std::size_t line = 1000; line <= 1100; ++line) {
            // The newline goes between lines and not after the last one: 101 lines of 99
            // characters and 100 newlines make 10,099 characters before the cut.
            if (line != 1000)
                excerpt.push_back('\n');
            excerpt.append(lines[line - 1]);
        }

        // Order matters beyond parents before children. The span and evidence inserts select from
        // whole tables, so the local source and its span must come after them. An earlier
        // 'src-local' would get a web span named 'span-local', the id inserted last; an earlier
        // 'span-local' would cast to 0 and become a fifth reference of claim-00. For the web rows,
        // 'span-7' gives 7 / 4 = 1 and so belongs to claim-01.
        std::vector<storage::SqlStatement> statements = {
            {"INSERT INTO chat_projects (id, name, root_path) VALUES ('p1', 'P', '/w')", {}},
            {"INSERT INTO chat_sessions (id, title) VALUES ('s1', 'S')", {}},
            {"INSERT INTO chat_messages (id, session_id, role, content) VALUES ('m1', 's1', 'assistant', 'a')", {}},
            {"INSERT INTO ostrel_executions (id, project_id, session_id, status, working_dir, prompt_sha256) VALUES "
             "('x1', 'p1', 's1', 'completed', '/w', 'h')",
             {}},
            {"INSERT INTO true_source_runs (id, execution_id, session_id, message_id, mode, policy_version, status) "
             "VALUES ('r1', 'x1', 's1', 'm1', 'sourced', 'v1', 'accepted')",
             {}},
            // 200 web sources with one span each; claim i cites spans 4i to 4i+3.
            {"WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199) INSERT INTO true_sources "
             "(id, run_id, source_kind, canonical_locator, display_title, publisher, content_sha256, "
             "extractor_version) SELECT 'src-' || i, 'r1', 'web', 'https://example.org/' || i, 'Title ' || i, 'Pub', "
             "'c', 'e' FROM n",
             {}},
            {"INSERT INTO true_source_spans (id, source_id, locator_kind, locator_value, excerpt_text, excerpt_sha256, "
             "content_sha256) SELECT 'span-' || substr(id, 5), id, 'page', '1', 'An excerpt of some length, as cited.', "
             "'e', 'c' FROM true_sources",
             {}},
            {"WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49) INSERT INTO "
             "true_source_claims (id, run_id, claim_text, claim_kind, criticality, verdict, answer_start) SELECT "
             "printf('claim-%02d', i), 'r1', 'Claim text ' || i, 'fact', 'ordinary', 'supported', i * 10 FROM n",
             {}},
            {"INSERT INTO true_source_claim_evidence (claim_id, span_id, relation) SELECT printf('claim-%02d', "
             "CAST(substr(id, 6) AS INTEGER) / 4), id, 'supports' FROM true_source_spans",
             {}},
            {"INSERT INTO true_sources (id, run_id, source_kind, canonical_locator, content_sha256, body_sha256, "
             "extractor_version) VALUES ('src-local', 'r1', 'local_document', ?, 'c', ?, 'e')",
             {document.string(), hex_lower(sha256(body))}},
            {"INSERT INTO true_source_spans (id, source_id, locator_kind, locator_value, excerpt_text, excerpt_sha256, "
             "content_sha256) VALUES ('span-local', 'src-local', 'line', 'L1000-L1100', 'x', ?, 'c')",
             {hex_lower(sha256(true_sources::truncate_chars(excerpt, true_sources::max_excerpt_chars)))}},
        };
        // One transaction for all the rows, waited for here, so the benchmarks start with the data
        // committed.
        auto loaded = run(runtime, engine->writer().exec_transaction(std::move(statements)));
        if (!loaded)
            throw std::runtime_error("seeding failed");
    }
    // The engine closes first, so that its database files are no longer in use when the directory
    // is deleted.
    ~Citations()
    {
        engine->close();
        fs::remove_all(directory);
    }

    // Declared first so that it exists before the engine and the app handle that use it, and is
    // destroyed after them.
    Runtime runtime{2, 2};
    fs::path directory;
    fs::path document;
    std::shared_ptr<storage::StorageEngine> engine;
    project_context::LocalProjectPermissionState projects;
    // The handle holds a pointer to the runtime above; the other services keep their default
    // values.
    shell::AppHandle app{shell::AppServices{.runtime = &runtime}};
};

Citations& citations()
{
    // Built on the first call and kept until the process exits. Each benchmark calls this before
    // its loop, so seeding falls outside the samples.
    static Citations instance;
    return instance;
}

void BM_GetBundle50Claims4References(benchmark::State& state)
{
    auto& c = citations();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto bundle = run(c.runtime, true_sources::get_true_source_bundle(*c.engine, "m1"));
        // Tells apart a failed read, a message without a bundle and a bundle of the wrong shape.
        // The counts catch a change in the seeding that would make the comparison with the raw
        // SELECTs uneven.
        if (!bundle || !*bundle || (*bundle)->claims.size() != 50 || (*bundle)->claims[0].references.size() != 4)
            state.SkipWithError("bundle not read");
        // Encoding to JSON is part of the sample, though the reference has no such step.
        auto encoded = true_sources::to_json(**bundle);
        benchmark::DoNotOptimize(encoded);
        benchmarks::record_sample(state, "get_true_source_bundle", started);
    }
}

// The reference: the same statements on one pooled connection, rows stepped but not decoded.
void BM_RawBundleSelects(benchmark::State& state)
{
    auto& c = citations();
    // Built once, outside the samples. TRY leaves the lambda with the error of the first statement
    // that fails.
    std::function<Result<std::size_t>(storage::Connection&)> query = [](storage::Connection& connection) -> Result<std::size_t> {
        json const message[] = {"m1"};
        // Picks the newest run of the message, with rowid deciding between runs created at the
        // same time.
        auto run_row = TRY(connection.query_row(
            "SELECT id FROM true_source_runs WHERE message_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 1", message));
        json const run_id[] = {std::get<std::string>(run_row->at(0))};
        auto run = TRY(connection.query_row("SELECT id, mode, status, verified_at FROM true_source_runs WHERE id = ?", run_id));
        std::size_t rows = run ? 1 : 0;
        auto claims = TRY(connection.query("SELECT id, claim_text, claim_kind, criticality, verdict, reason_code FROM "
                                           "true_source_claims WHERE run_id = ? ORDER BY answer_start ASC, id ASC",
                                           run_id));
        // One SELECT for each claim, so 50 here and 54 statements in the whole query.
        for (auto const& claim : claims) {
            json const claim_id[] = {std::get<std::string>(claim.at(0))};
            // Goes from the evidence rows to their spans and on to the sources. For claim-01 it
            // returns spans 4 to 7.
            auto references = connection.query(
                            "SELECT sp.id AS reference_id, sp.locator_kind, sp.locator_value, sp.excerpt_text, s.id AS "
                            "source_id, s.source_kind, s.canonical_locator, s.display_title, s.publisher, "
                            "s.authority_level, s.published_at, s.effective_at, s.applicable_region, s.checked_at FROM "
                            "true_source_claim_evidence e JOIN true_source_spans sp ON sp.id = e.span_id JOIN "
                            "true_sources s ON s.id = sp.source_id WHERE e.claim_id = ? ORDER BY e.relation ASC, sp.id ASC",
                            claim_id);
            if (!references)
                return std::unexpected(std::move(references).error());
            rows += references->size();
        }
        // Adds the value of the count, not the one row that holds it. With the seeded data the
        // total is 1 run, 200 references, 201 sources and 50 claims, or 452.
        rows += static_cast<std::size_t>(TRY(connection.query_integer("SELECT COUNT(*) FROM true_sources WHERE run_id = ?", run_id)));
        return rows + claims.size();
    };
    for (auto _ : state) {
        auto const started = Clock::now();
        // All the statements run inside a single engine read, so the sample holds one handoff to
        // the runtime and not one for each statement.
        auto rows = run(c.runtime, c.engine->read<std::size_t>(query));
        if (!rows)
            state.SkipWithError("selects failed");
        benchmark::DoNotOptimize(rows);
        benchmarks::record_sample(state, "raw SELECTs", started);
    }
}

void BM_ResolveReference10MiB(benchmark::State& state)
{
    auto& c = citations();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto resolved = run(c.runtime, true_sources::resolve_true_source_reference(c.app, *c.engine, c.projects, "span-local"));
        // Supported is the one verdict accepted: any other means that the file, the stored hashes
        // and the cited range no longer agree, and the time would be that of another path.
        if (!resolved || resolved->verdict != true_sources::VerificationVerdict::Supported) {
            // A result that came back with another verdict gives the verdict's text, and a call
            // that failed gives its error.
            auto const why = resolved ? std::string(true_sources::verification_verdict_text(resolved->verdict))
                                      : format_app_error(resolved.error());
            state.SkipWithError(("reference not supported: " + why).c_str());
        }
        benchmark::DoNotOptimize(resolved);
        benchmarks::record_sample(state, "resolve_true_source_reference", started);
    }
}

// The reference: the file read whole and hashed, nothing else.
void BM_ReadAndHash10MiB(benchmark::State& state)
{
    auto& c = citations();
    for (auto _ : state) {
        auto const started = Clock::now();
        // Read anew in each iteration, as the reading is half of what is measured.
        auto bytes = read_file_bytes(c.document);
        if (!bytes)
            state.SkipWithError("read failed");
        auto digest = hex_lower(sha256(*bytes));
        benchmark::DoNotOptimize(digest);
        benchmarks::record_sample(state, "read and hash", started);
    }
}

// With manual time the library reports the time set for each iteration instead of its own
// measurement. The database pair is shown in microseconds, the 10 MiB pair in milliseconds.
BENCHMARK(BM_GetBundle50Claims4References)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawBundleSelects)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolveReference10MiB)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndHash10MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // In each pair our name comes first and the reference second. The names are the strings given
    // to record_sample, so a renamed sample has to be renamed here too.
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"get_true_source_bundle", "raw SELECTs"},
                                                      {"resolve_true_source_reference", "read and hash"}});
}

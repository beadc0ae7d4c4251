// Storage costs: migrating a fresh database, single-row writes through the actor, a batch of
// 10,000 rows, and a pooled read while the actor is busy. The migration and the batch each have a
// reference beside them: the same work done by the SQLite C API directly, in one transaction, in
// the same run; the medians of each pair and their ratio (reference time over ours: 1 is as fast
// as the reference) are printed at the end.

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sqlite3.h>

#include "benchmarks/paired_samples.hpp"
#include "core/runtime.hpp"
#include "storage/migration_runner.hpp"
#include "storage/migrations.hpp"
#include "storage/storage.hpp"

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using tarvex::Result;
using tarvex::storage::StorageEngine;
using Clock = tarvex::benchmarks::SampleClock;

std::filesystem::path fresh_directory()
{
    static std::atomic<unsigned> counter{0};
    auto path = std::filesystem::temp_directory_path() /
                ("tarvex-storage-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path);
    return path;
}

template <class T>
T run(tarvex::Runtime& runtime, asio::awaitable<T> task)
{
    return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

void BM_MigrateFreshDatabase(benchmark::State& state)
{
    tarvex::Runtime runtime(2, 2);
    for (auto _ : state) {
        auto directory = fresh_directory();
        auto engine = StorageEngine::open_in_directory(runtime, directory);
        if (!engine)
            state.SkipWithError("open failed");
        state.PauseTiming();
        engine = std::unexpected(tarvex::AppError::other("closed"));
        std::filesystem::remove_all(directory);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MigrateFreshDatabase)->Unit(benchmark::kMillisecond);

// The migrations alone, on a fresh file, as the engine runs them at start.
// Runs `migrate` on a new file per iteration; making and removing its folder is not timed.
template <class Migrate>
void migrate_fresh_files(benchmark::State& state, std::string const& name, Migrate migrate)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto directory = fresh_directory();
        std::filesystem::create_directories(directory);
        state.ResumeTiming();
        auto const started = Clock::now();
        bool const migrated = migrate(directory / "tarvex.db");
        tarvex::benchmarks::record_sample(state, name, started);
        if (!migrated)
            state.SkipWithError("migration failed");
        state.PauseTiming();
        std::filesystem::remove_all(directory);
        state.ResumeTiming();
    }
}

void BM_MigrationsFresh(benchmark::State& state)
{
    migrate_fresh_files(state, "run_migrations", [](std::filesystem::path const& file) {
        auto connection = tarvex::storage::Connection::open(file, tarvex::storage::OpenMode::ReadWriteCreate);
        return connection && tarvex::storage::run_migrations(*connection);
    });
}
BENCHMARK(BM_MigrationsFresh)->UseManualTime()->Unit(benchmark::kMillisecond);

bool raw_exec(sqlite3* db, std::string const& sql)
{
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Reference: the same scripts and version rows through the C API, WAL first, one transaction.
void BM_MigrationsFreshRawSqlite(benchmark::State& state)
{
    migrate_fresh_files(state, "migrations through the C API", [](std::filesystem::path const& file) {
        sqlite3* db = nullptr;
        bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK && raw_exec(db, "PRAGMA foreign_keys = ON") &&
                  raw_exec(db, "PRAGMA journal_mode = WAL") && raw_exec(db, "BEGIN IMMEDIATE") &&
                  raw_exec(db, "CREATE TABLE _migrations (version TEXT PRIMARY KEY, applied_at TEXT NOT NULL "
                               "DEFAULT (datetime('now')))");
        for (auto const& migration : tarvex::storage::migrations())
            ok = ok && raw_exec(db, std::string(migration.sql)) &&
                 raw_exec(db, "INSERT INTO _migrations (version) VALUES ('" + std::string(migration.version) + "')");
        ok = ok && raw_exec(db, "COMMIT");
        sqlite3_close(db);
        return ok;
    });
}
BENCHMARK(BM_MigrationsFreshRawSqlite)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SingleRowWrites(benchmark::State& state)
{
    tarvex::Runtime runtime(2, 2);
    auto directory = fresh_directory();
    auto engine = *StorageEngine::open_in_directory(runtime, directory);
    auto writer = engine->writer();
    std::int64_t i = 0;
    for (auto _ : state) {
        std::vector<json> params;
        params.emplace_back("bench-" + std::to_string(i++));
        params.emplace_back("{}");
        auto written = run(runtime, writer.exec_raw_with_params(
                                        "INSERT INTO node_config (node_id, config) VALUES (?, ?)", std::move(params)));
        if (!written)
            state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations());
    engine->close();
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_SingleRowWrites)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::vector<json> rows(int count)
{
    std::vector<json> out;
    for (int i = 0; i < count; ++i)
        out.push_back(json{{"n", i}, {"label", "row-" + std::to_string(i)}});
    return out;
}

constexpr int batch_iterations = 40;

void BM_BatchInsert10k(benchmark::State& state)
{
    tarvex::Runtime runtime(2, 2);
    auto directory = fresh_directory();
    auto engine = *StorageEngine::open_in_directory(runtime, directory);
    auto writer = engine->writer();
    (void)run(runtime, writer.raw_sql("CREATE TABLE bench_rows (n INTEGER, label TEXT)"));
    // The writer hands its rows over: they are made before the clock runs, not copied inside it.
    std::vector<std::vector<json>> batches(batch_iterations, rows(10000));
    std::size_t next = 0;
    for (auto _ : state) {
        auto const started = Clock::now();
        auto inserted = run(runtime, writer.batch_insert("bench_rows", std::move(batches[next++])));
        if (!inserted)
            state.SkipWithError("batch failed");
        tarvex::benchmarks::record_sample(state, "batch_insert", started);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
    engine->close();
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_BatchInsert10k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(batch_iterations);

// Reference: the same rows into the same table of a database set up alike (WAL, foreign keys),
// through the C API: one transaction, one prepared statement, values bound from the rows.
void BM_BatchInsert10kRawSqlite(benchmark::State& state)
{
    auto directory = fresh_directory();
    std::filesystem::create_directories(directory);
    sqlite3* db = nullptr;
    sqlite3_open((directory / "raw.db").c_str(), &db);
    raw_exec(db, "PRAGMA foreign_keys = ON");
    raw_exec(db, "PRAGMA journal_mode = WAL");
    raw_exec(db, "CREATE TABLE bench_rows (n INTEGER, label TEXT)");
    // Rows made alike and read once each, as the actor reads the rows handed to it.
    std::vector<std::vector<json>> batches(batch_iterations, rows(10000));
    std::size_t next = 0;
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO bench_rows (label, n) VALUES (?, ?)", -1, &insert, nullptr);
    for (auto _ : state) {
        auto const started = Clock::now();
        bool ok = raw_exec(db, "BEGIN");
        for (auto const& row : batches[next++]) {
            auto const& label = row.at("label").get_ref<std::string const&>();
            sqlite3_bind_text64(insert, 1, label.data(), label.size(), SQLITE_STATIC, SQLITE_UTF8);
            sqlite3_bind_int64(insert, 2, row.at("n").get<std::int64_t>());
            ok = ok && sqlite3_step(insert) == SQLITE_DONE;
            sqlite3_reset(insert);
        }
        ok = ok && raw_exec(db, "COMMIT");
        if (!ok)
            state.SkipWithError("raw batch failed");
        tarvex::benchmarks::record_sample(state, "batch through the C API", started);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_BatchInsert10kRawSqlite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(batch_iterations);

void BM_PooledReadWhileActorBusy(benchmark::State& state)
{
    tarvex::Runtime runtime(2, 4);
    auto directory = fresh_directory();
    auto engine = *StorageEngine::open_in_directory(runtime, directory);
    auto writer = engine->writer();
    (void)run(runtime, writer.raw_sql("CREATE TABLE bench_rows (n INTEGER, label TEXT)"));
    auto batch = rows(10000);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop)
            (void)run(runtime, writer.batch_insert("bench_rows", batch));
    });
    for (auto _ : state) {
        auto counted = run(runtime, engine->read<std::int64_t>([](tarvex::storage::Connection& c) {
            return c.query_integer("SELECT COUNT(*) FROM node_config");
        }));
        if (!counted)
            state.SkipWithError("read failed");
    }
    stop = true;
    busy.join();
    engine->close();
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_PooledReadWhileActorBusy)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Milliseconds,
                                                     {{"run_migrations", "migrations through the C API"},
                                                      {"batch_insert", "batch through the C API"}});
}

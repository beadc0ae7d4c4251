// Storage costs: migrating a fresh database, single-row writes through the actor, a batch of
// 10,000 rows, and a pooled read while the actor is busy.

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "storage/storage.hpp"

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using tarvex::Result;
using tarvex::storage::StorageEngine;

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
BENCHMARK(BM_SingleRowWrites)->Unit(benchmark::kMicrosecond);

std::vector<json> rows(int count)
{
    std::vector<json> out;
    for (int i = 0; i < count; ++i)
        out.push_back(json{{"n", i}, {"label", "row-" + std::to_string(i)}});
    return out;
}

void BM_BatchInsert10k(benchmark::State& state)
{
    tarvex::Runtime runtime(2, 2);
    auto directory = fresh_directory();
    auto engine = *StorageEngine::open_in_directory(runtime, directory);
    auto writer = engine->writer();
    (void)run(runtime, writer.raw_sql("CREATE TABLE bench_rows (n INTEGER, label TEXT)"));
    auto batch = rows(10000);
    for (auto _ : state) {
        auto inserted = run(runtime, writer.batch_insert("bench_rows", batch));
        if (!inserted)
            state.SkipWithError("batch failed");
    }
    state.SetItemsProcessed(state.iterations() * 10000);
    engine->close();
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_BatchInsert10k)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_PooledReadWhileActorBusy)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

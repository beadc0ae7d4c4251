// Chat benchmarks: the newest 200 messages of a session of 100,000, and the session list over
// 10,000 sessions with a title query, both through the real store on a file database. The session
// list without a query stands beside its own SELECT read raw, and that SELECT beside its older
// two-branch owner test, each pair in the same run; the medians of each pair and their ratio
// (reference time over ours: 1 is as fast as the reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "chat/history.hpp"
#include "chat/session_store.hpp"
#include "core/runtime.hpp"
#include "storage/storage.hpp"

namespace {

using namespace tarvex;
using nlohmann::json;
using Clock = benchmarks::SampleClock;

template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

struct Database {
    Database()
    {
        directory = std::filesystem::temp_directory_path() / ("tarvex-chat-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(directory);
        engine = *storage::StorageEngine::open_in_directory(runtime, directory);
        auto writer = engine->writer();
        // Generated inside SQLite so the set-up costs seconds, not minutes.
        auto sessions = run(runtime, writer.exec_raw_with_params(R"sql(
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
            INSERT INTO chat_sessions (id, owner_user_id, title, status, adapter_kind, updated_at)
            SELECT 'session-' || i, 'user-1', 'Title ' || i || CASE WHEN i % 10 = 0 THEN ' report' ELSE '' END,
                   'active', 'agent', datetime('now', '-' || i || ' seconds') FROM n)sql", {}));
        if (!sessions)
            throw std::runtime_error(format_app_error(sessions.error()));
        auto seeded = run(runtime, writer.exec_raw_with_params(R"sql(
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
            INSERT INTO chat_messages (id, session_id, role, content, metadata, created_at)
            SELECT 'message-' || i, 'session-0', CASE WHEN i % 2 = 0 THEN 'user' ELSE 'assistant' END,
                   'Line **' || i || '**' || char(10) || '- item' || char(10) || '- item two', '{"k":1}',
                   datetime('2025-01-01', '+' || i || ' seconds') FROM n)sql", {}));
        if (!seeded)
            throw std::runtime_error(format_app_error(seeded.error()));
    }
    ~Database()
    {
        engine->close();
        std::filesystem::remove_all(directory);
    }

    Runtime runtime{2, 2};
    std::filesystem::path directory;
    std::shared_ptr<storage::StorageEngine> engine;
};

Database& database()
{
    static Database instance;
    return instance;
}

void BM_LoadHistoryNewest200Of100k(benchmark::State& state)
{
    auto& db = database();
    for (auto _ : state) {
        auto loaded = run(db.runtime, chat::load_chat_history(*db.engine, "session-0", std::string("user-1"), 200));
        if (!loaded || loaded->size() != 200)
            state.SkipWithError("history did not load 200 messages");
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_LoadHistoryNewest200Of100k)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ListSessionsWithQueryOver10k(benchmark::State& state)
{
    auto& db = database();
    for (auto _ : state) {
        chat::SessionQuery query{"active", std::string("user-1"), {}, std::string("report")};
        auto listed = run(db.runtime, chat::query_chat_sessions(*db.engine, std::move(query)));
        if (!listed || listed->size() != 100)
            state.SkipWithError("list did not give 100 sessions");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ListSessionsWithQueryOver10k)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ListSessionsOver10k(benchmark::State& state)
{
    auto& db = database();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto listed = run(db.runtime, chat::list_chat_sessions(*db.engine, "active", std::string("user-1")));
        benchmarks::record_sample(state, "list_chat_sessions", started);
        if (!listed || listed->size() != 100)
            state.SkipWithError("list did not give 100 sessions");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ListSessionsOver10k)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The owner test of the session list alone, in the form the store uses and in the older
// two-branch form, which keeps SQLite from walking the owner index in update order.
void list_newest_ids(benchmark::State& state, std::string owner_test, std::string const& name)
{
    auto& db = database();
    auto sql = "SELECT id FROM chat_sessions WHERE status = 'active' AND " + owner_test +
               " ORDER BY updated_at DESC LIMIT 100";
    for (auto _ : state) {
        auto const started = Clock::now();
        auto counted = run(db.runtime, db.engine->read<std::size_t>([&](storage::Connection& c) -> Result<std::size_t> {
            std::vector<json> params{"user-1", "user-1"};
            auto rows = TRY(c.query(sql, std::span<json const>(params).first(owner_test.starts_with("((?") ? 2 : 1)));
            return rows.size();
        }));
        benchmarks::record_sample(state, name, started);
        if (!counted || *counted != 100)
            state.SkipWithError("list did not give 100 sessions");
    }
}
void BM_SessionOwnerIs(benchmark::State& state) { list_newest_ids(state, "owner_user_id IS ?", "owner IS ?"); }
void BM_SessionOwnerTwoBranches(benchmark::State& state)
{
    list_newest_ids(state, "((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)", "two-branch owner test");
}
BENCHMARK(BM_SessionOwnerIs)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SessionOwnerTwoBranches)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"list_chat_sessions", "owner IS ?"},
                                                      {"owner IS ?", "two-branch owner test"}});
}

// Goal area benchmarks, each beside a reference doing the same raw work in the same run:
// goal_create with 1,000 goals stored (against the raw two-statement transaction), the pending
// confirmations with 1,000 pending (against the raw SELECT), the kanban board with 2,000 tasks
// (against the raw SELECT of the same columns), and one approval through the registry (against
// a bare one-shot send and receive). The medians of each pair and their ratio (reference time over
// ours: 1 is as fast as the reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <filesystem>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/ids.hpp"
#include "core/runtime.hpp"
#include "goal/approvals.hpp"
#include "goal/confirmations.hpp"
#include "goal/goal_store.hpp"
#include "goal/kanban.hpp"
#include "storage/storage.hpp"

namespace {

using namespace tarvex;

// Appended rather than concatenated: g++ 12 warns falsely (-Wrestrict) on "x" + std::to_string().
std::string numbered(char const* prefix, int i)
{
    std::string id = prefix;
    id += std::to_string(i);
    return id;
}
namespace fs = std::filesystem;
namespace g = tarvex::goal;
using nlohmann::json;
using Clock = benchmarks::SampleClock;

// Starts the coroutine on the runtime's io_context and waits for its result on the calling thread,
// rethrowing what the coroutine throws. Both halves of each pair go through it, so the cost of the
// hop weighs on both and pulls the ratio of very short operations towards 1.
template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(runtime.io(), std::move(task), boost::asio::use_future).get();
}

// An SQL expression to be spliced into statement text. Bound as a parameter it would be stored as
// these literal characters instead of being evaluated to a UTC time with milliseconds.
constexpr std::string_view now_sql = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// Database and approvals registry shared by the benchmarks below, seeded once with 1,000 goals,
// 1,000 confirmations and 2,000 tasks.
struct Fixture {
    Fixture()
    {
        // The process id separates concurrent runs, and the removal gives the seeding an empty
        // database even if the same id was used before.
        directory = fs::temp_directory_path() / ("tarvex-goals-bench-" + std::to_string(::getpid()));
        fs::remove_all(directory);
        fs::create_directories(directory);
        engine = *storage::StorageEngine::open_in_directory(runtime, directory);
        // All 4,000 inserts are gathered here and written in one transaction, which avoids a
        // commit per row.
        std::vector<storage::SqlStatement> rows;
        for (int i = 0; i < 1000; ++i) {
            // Stored as 'cancelled', so the reference's UPDATE of active goals does not rewrite
            // these thousand rows in each iteration.
            rows.push_back({"INSERT INTO agent_goals (id, title, status, success_criteria, plan_steps, created_at, "
                            "updated_at) VALUES (?, 'g', 'cancelled', '[\"c\"]', '[\"1\",\"2\"]', 't', 't')",
                            {numbered("g", i)}});
            // No status is given, so the column's default applies; the pending SELECT finds these
            // rows only if that default is 'pending'.
            rows.push_back({"INSERT INTO confirmation_requests (id, source_type, source_id, kind, title, summary, "
                            "payload_json) VALUES (?, 'wf', 's', 'k', 't', 'summary', '{\"a\":[1,2,3],\"b\":\"x\"}')",
                            {numbered("c", i)}});
        }
        // Priorities cycle through 0, 1 and 2, giving 667, 667 and 666 tasks. The detail is JSON
        // text, which the raw SELECT returns unparsed.
        for (int i = 0; i < 2000; ++i)
            rows.push_back({"INSERT INTO tasks (id, board_id, source_node_id, title, detail, priority) VALUES (?, 'b', "
                            "'n', 'task', '{\"description\":\"d\",\"workflow_id\":\"w\"}', ?)",
                            {numbered("t", i), i % 3}});
        auto seeded = run(runtime, engine->writer().exec_transaction(std::move(rows)));
        if (!seeded)
            throw std::runtime_error(format_app_error(seeded.error()));
    }
    ~Fixture()
    {
        // Closed first, so that the directory is not deleted under an open database.
        engine->close();
        fs::remove_all(directory);
    }

    // Must stay the first member: the engine and the registry are built with it, and reverse
    // destruction lets it outlive both.
    Runtime runtime{2, 2};
    fs::path directory;
    std::shared_ptr<storage::StorageEngine> engine;
    g::ApprovalsRegistry registry{runtime};
};

// Built on the first call and destroyed at program exit. The benchmarks call it before their
// loops, so the seeding falls in no sample.
Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

// Creates a goal with the same title, criteria and steps as the raw transaction writes. Successful
// iterations leave their goals in the table, so 1,000 is the number stored at the start, not a
// constant.
void BM_GoalCreateWith1000Stored(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto created = run(f.runtime, g::create_goal(*f.engine, {"title", std::nullopt, {"c"}, {"1", "2"}}));
        benchmarks::record_sample(state, "create_goal", started);
        if (!created)
            state.SkipWithError(format_app_error(created.error()).c_str());
        benchmark::DoNotOptimize(created);
    }
}
BENCHMARK(BM_GoalCreateWith1000Stored)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Does by hand the two writes of a goal creation: retire the active goal, then insert the new one.
// From the second iteration on, the UPDATE has the row of the previous iteration to change.
void BM_ReferenceGoalTransaction(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        // The vector is consumed by the transaction, so it is built anew each time, inside the
        // measured span.
        std::vector<storage::SqlStatement> statements;
        // Must precede the INSERT: in the other order it would cancel the goal just added as well.
        statements.push_back({"UPDATE agent_goals SET status = 'cancelled', updated_at = " + std::string(now_sql) +
                                  " WHERE status = 'active'",
                              {}});
        // The id is fresh in each iteration, so repeated inserts do not reuse one. The times are
        // spliced in as SQL, while the id is bound.
        statements.push_back({"INSERT INTO agent_goals (id, title, description, status, success_criteria, plan_steps, "
                              "current_step_index, created_at, updated_at) VALUES (?, 'title', NULL, 'active', "
                              "'[\"c\"]', '[\"1\",\"2\"]', 0, " +
                                  std::string(now_sql) + ", " + std::string(now_sql) + ")",
                              {new_uuid_v4()}});
        auto written = run(f.runtime, f.engine->writer().exec_transaction(std::move(statements)));
        benchmarks::record_sample(state, "raw goal transaction", started);
        if (!written)
            state.SkipWithError(format_app_error(written.error()).c_str());
    }
}
BENCHMARK(BM_ReferenceGoalTransaction)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Lists without resolving anything, so each iteration reads the same pending rows. The check for
// an error comes after the sample is recorded and is not part of it.
void BM_ConfirmationListPending1000(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto listed = run(f.runtime, g::list_pending_confirmations(*f.engine));
        benchmarks::record_sample(state, "list_pending_confirmations", started);
        if (!listed)
            state.SkipWithError(listed.error().c_str());
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ConfirmationListPending1000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Fetches eleven columns of the pending rows but hands back just their count, so payload_json is
// read and never parsed. What the listing spends on building its own result shows up in the ratio.
void BM_ReferencePendingSelect(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        std::function<Result<std::size_t>(storage::Connection&)> query = [](storage::Connection& c) -> Result<std::size_t> {
            // The id settles the order of rows created at the same time. Ids compare as text, so
            // "c10" comes before "c2".
            auto rows = TRY(c.query("SELECT id, source_type, source_id, kind, title, summary, payload_json, status, "
                                    "reason, created_at, resolved_at FROM confirmation_requests WHERE status = "
                                    "'pending' ORDER BY created_at ASC, id ASC"));
            // The rows are local to this lambda, so freeing them happens within the read and
            // counts in the sample.
            return rows.size();
        };
        auto read = run(f.runtime, f.engine->read<std::size_t>(std::move(query)));
        benchmarks::record_sample(state, "raw pending SELECT", started);
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_ReferencePendingSelect)->UseManualTime()->Unit(benchmark::kMillisecond);

// Measures the board as callers get it, from the read of the tasks to the finished columns; the
// reference stops at the fetched rows.
void BM_KanbanGetColumns2000(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto board = run(f.runtime, g::get_kanban_columns(*f.engine));
        benchmarks::record_sample(state, "get_kanban_columns", started);
        if (!board)
            state.SkipWithError(board.error().c_str());
        benchmark::DoNotOptimize(board);
    }
}
BENCHMARK(BM_KanbanGetColumns2000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reads the whole tasks table, newest first, without sorting tasks into columns or looking inside
// detail.
void BM_ReferenceTaskSelect(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        std::function<Result<std::size_t>(storage::Connection&)> query = [](storage::Connection& c) -> Result<std::size_t> {
            auto rows = TRY(c.query("SELECT id, status, title, detail, source_node_id, priority, created_at, "
                                    "updated_at FROM tasks ORDER BY created_at DESC"));
            return rows.size();
        };
        auto read = run(f.runtime, f.engine->read<std::size_t>(std::move(query)));
        benchmarks::record_sample(state, "raw task SELECT", started);
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_ReferenceTaskSelect)->UseManualTime()->Unit(benchmark::kMillisecond);

// The waiter's insert, the answer, the waiter's receive and removal.
boost::asio::awaitable<bool> one_approval(g::ApprovalsRegistry& registry, std::string key)
{
    // The first half sends and the second receives. The registry takes the sender, while this
    // coroutine keeps the receiver and so plays the waiter.
    auto channel = make_oneshot<g::ApprovalDecision>();
    // Has to come before the answer, which finds its waiter by this key. The key is copied here
    // because the answer and the removal need it again.
    co_await registry.insert(key, std::move(channel.first));
    // Named first: g++ 12 mishandles braced temporaries inside a co_await.
    g::ApprovalDecision approve{true, std::nullopt};
    auto answered = co_await g::answer_tool_approval(registry, key, std::move(approve));
    // The decision was sent before this point; the channel holds it until it is received, as
    // bare_oneshot also relies on.
    auto decision = co_await channel.second.receive();
    // Frees the key, since the benchmark uses the same one in each iteration.
    co_await registry.remove(key);
    // True only when the answer was accepted and the decision also arrived.
    co_return answered.has_value() && decision.has_value();
}

// The same channel type and the same value as one_approval, with no key, insert, lookup or
// removal. The send does not wait for a receiver, so one coroutine can do both ends in turn.
boost::asio::awaitable<bool> bare_oneshot()
{
    auto channel = make_oneshot<g::ApprovalDecision>();
    channel.first.send(g::ApprovalDecision{true, std::nullopt});
    auto decision = co_await channel.second.receive();
    co_return decision.has_value();
}

void BM_ApprovalThroughRegistry(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        // The coroutine holds a reference to the registry, which is valid throughout because run()
        // returns after it has finished. The key is passed by value and lives in the coroutine's
        // frame.
        bool const delivered = run(f.runtime, one_approval(f.registry, "ui-action:bench:1"));
        benchmarks::record_sample(state, "approval through the registry", started);
        if (!delivered)
            state.SkipWithError("approval not delivered");
    }
}
BENCHMARK(BM_ApprovalThroughRegistry)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Pays for the same run() hop as the registry benchmark, so the difference between the two is the
// registry's own share.
void BM_ReferenceBareOneshot(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto const started = Clock::now();
        bool const delivered = run(f.runtime, bare_oneshot());
        benchmarks::record_sample(state, "bare one-shot", started);
        if (!delivered)
            state.SkipWithError("value not delivered");
    }
}
BENCHMARK(BM_ReferenceBareOneshot)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Labels must match those given to record_sample letter for letter, ours first and the
    // reference second. With 10 µs for ours and 8 µs for the reference the ratio is 0.8.
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"create_goal", "raw goal transaction"},
                                                      {"list_pending_confirmations", "raw pending SELECT"},
                                                      {"get_kanban_columns", "raw task SELECT"},
                                                      {"approval through the registry", "bare one-shot"}});
}

// The write actor and its commands, through the engine's public handle, on a real database.

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/freed_memory.hpp"
#include "storage/write_actor.hpp"
#include "support/processes.hpp"
#include "support/time_net.hpp"
#include "storage_fixture.hpp"

namespace tarvex::testing {
namespace {

using storage::Connection;
using storage::SqlStatement;
using json = nlohmann::json;

SqlStatement statement(std::string sql, std::vector<json> params) { return {std::move(sql), std::move(params)}; }

// Queues every insert before awaiting any reply, so the commands pile up in the queue.
asio::awaitable<Result<void>> queue_without_waiting(storage::WriteActorHandle writer, int count)
{
    std::vector<storage::ReplyReceiver<void>> replies;
    for (int i = 0; i < count; ++i) {
        auto channel = storage::make_reply_channel<void>();
        storage::ExecRawWithParams command{"INSERT INTO sequence_probe (n) VALUES (?)", std::vector<json>{json(i)},
                                           std::move(channel.first)};
        auto queued = co_await writer.request(std::move(command));
        if (!queued)
            co_return std::unexpected(queued.error());
        replies.push_back(std::move(channel.second));
    }
    for (auto& reply : replies) {
        auto done = co_await reply.receive();
        if (!done)
            co_return std::unexpected(done.error());
    }
    co_return Result<void>{};
}

// Queues one insert and lets its reply receiver go unanswered.
asio::awaitable<Result<void>> queue_and_walk_away(storage::WriteActorHandle writer)
{
    auto channel = storage::make_reply_channel<void>();
    storage::ExecRawWithParams command{"INSERT INTO node_config (node_id, config) VALUES (?, ?)",
                                       std::vector<json>{json("dropped"), json("{}")}, std::move(channel.first)};
    auto queued = co_await writer.request(std::move(command));
    co_return queued;
}

// What the readers of a store saw across its close.
struct CloseProbe {
    std::atomic<bool> closed{false};
    std::atomic<int> rounds{0};
    std::atomic<int> answered_after_close{0};
    std::atomic<int> wrong_errors{0};
};

Result<std::int64_t> select_one(Connection& connection) { return connection.query_integer("SELECT 1"); }

// A task of the runtime that takes the store's writer and reads through its pool until a round
// that began after the close is refused by both.
asio::awaitable<void> use_store_until_closed(std::shared_ptr<storage::StorageEngine> engine, CloseProbe& probe)
{
    for (;;) {
        bool const closed_before = probe.closed.load();
        auto writer = engine->writer();
        auto wrote = co_await writer.exec_raw_with_params("SELECT 1", {});
        std::function<Result<std::int64_t>(Connection&)> query = select_one;
        auto read = co_await engine->read<std::int64_t>(std::move(query));
        if (!wrote && wrote.error().kind() != AppErrorKind::WriteActorClosed)
            ++probe.wrong_errors;
        if (!read && read.error().message() != "read pool is closed")
            ++probe.wrong_errors;
        ++probe.rounds;
        probe.rounds.notify_all();
        if (closed_before && (wrote || read))
            ++probe.answered_after_close;
        if (closed_before)
            co_return;
    }
}

class WriteActorTest : public EngineTest {};

TEST_F(WriteActorTest, WritesAreReadFromThePoolAndThePoolCannotWrite)
{
    ASSERT_TRUE(exec("INSERT INTO node_config (node_id, config) VALUES (?, ?)", {"__app__", R"({"a":1})"}));
    EXPECT_EQ(texts("SELECT config FROM node_config WHERE node_id = '__app__'"),
              std::vector<std::string>{R"({"a":1})"});

    auto through_pool = run(runtime, engine->read<std::uint64_t>([](Connection& c) {
        return c.execute("DELETE FROM node_config");
    }));
    ASSERT_FALSE(through_pool);
    EXPECT_EQ(through_pool.error().kind(), AppErrorKind::Storage);
    EXPECT_EQ(app_error_sqlite_code(through_pool.error()).value_or(0) & 0xff, 8); // SQLITE_READONLY
}

TEST_F(WriteActorTest, CommandsRunInArrivalOrder)
{
    ASSERT_TRUE(exec("CREATE TABLE sequence_probe (n INTEGER NOT NULL)"));
    constexpr int count = 600; // more than the queue holds, so later writers wait for room
    ASSERT_TRUE(run(runtime, queue_without_waiting(engine->writer(), count)));
    auto in_order = count_rows("SELECT COUNT(*) FROM sequence_probe a JOIN sequence_probe b "
                               "ON b.rowid = a.rowid + 1 WHERE b.n = a.n + 1");
    EXPECT_EQ(in_order, count - 1);
}

TEST_F(WriteActorTest, FailingMultiStatementCommandsLeaveNothingBehind)
{
    ASSERT_TRUE(exec("CREATE TABLE probe (k TEXT PRIMARY KEY, v INTEGER)"));
    auto writer = engine->writer();

    auto transaction = run(runtime, writer.exec_transaction({
                                        statement("INSERT INTO probe (k, v) VALUES (?, ?)", {json("a"), json(1)}),
                                        statement("INSERT INTO probe (k, v) VALUES (?, ?)", {json("a"), json(2)}), // duplicate key
                                    }));
    ASSERT_FALSE(transaction);
    EXPECT_EQ(transaction.error().kind(), AppErrorKind::Storage);
    EXPECT_EQ(app_error_sqlite_code(transaction.error()), 1555); // SQLITE_CONSTRAINT_PRIMARYKEY

    auto checked = run(runtime, writer.exec_transaction_checked(
                                    {
                                        statement("INSERT INTO probe (k, v) VALUES (?, ?)", {json("b"), json(1)}),
                                        statement("UPDATE probe SET v = 9 WHERE k = ?", {json("missing")}),
                                    },
                                    {1, 1, 7}));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), AppErrorKind::Validation);
    EXPECT_EQ(checked.error().message(), "事务语句未影响任何行: 1");

    auto batch = run(runtime, writer.batch_insert("probe", {json{{"k", "c"}}, json{{"k", "d"}}, json("not a row")}));
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().kind(), AppErrorKind::InvalidInput);
    EXPECT_EQ(batch.error().message(), "BatchInsert: 行必须是 JSON Object");

    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM probe"), 0);
    // The actor goes on with the next command on the same connection, outside any transaction.
    ASSERT_TRUE(run(runtime, writer.exec_transaction({})));
    ASSERT_TRUE(exec("INSERT INTO probe (k, v) VALUES (?, ?)", {"e", 5}));
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM probe"), 1);
}

TEST_F(WriteActorTest, BatchInsertTakesColumnsFromTheFirstRowInByteOrder)
{
    ASSERT_TRUE(exec("CREATE TABLE wide (a TEXT, b TEXT, c TEXT)"));
    auto writer = engine->writer();
    ASSERT_TRUE(run(runtime, writer.batch_insert("wide", {json{{"b", "b1"}, {"a", "a1"}}, json{{"a", "a2"}},
                                                          json{{"a", "a3"}, {"b", "b3"}, {"c", "ignored"}}})));
    EXPECT_EQ(texts("SELECT a || '/' || coalesce(b, 'NULL') || '/' || coalesce(c, 'NULL') FROM wide ORDER BY a"),
              (std::vector<std::string>{"a1/b1/NULL", "a2/NULL/NULL", "a3/b3/NULL"}));

    struct Case {
        std::string table;
        std::vector<json> rows;
        std::string message;
    };
    std::vector<Case> refused{
        {"wide; DROP TABLE wide", {}, "BatchInsert: 非法表名 'wide; DROP TABLE wide'（仅允许 [A-Za-z_][A-Za-z0-9_]*）"},
        {"wide", {json{{"a", 1}, {"b) VALUES (1); --", 2}}}, "BatchInsert: 非法列名 'b) VALUES (1); --'"},
        {"wide", {json::array()}, "BatchInsert: 行必须是 JSON Object"},
    };
    for (auto const& c : refused) {
        auto result = run(runtime, writer.batch_insert(c.table, c.rows));
        ASSERT_FALSE(result) << c.table;
        EXPECT_EQ(result.error().kind(), AppErrorKind::InvalidInput);
        EXPECT_EQ(result.error().message(), c.message);
    }
    // No rows: nothing runs, not even for a table that does not exist.
    EXPECT_TRUE(run(runtime, writer.batch_insert("no_such_table", {})));
    auto empty_object = run(runtime, writer.batch_insert("wide", {json::object()}));
    ASSERT_FALSE(empty_object);
    EXPECT_EQ(empty_object.error().kind(), AppErrorKind::Storage);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM wide"), 3);
}

// A write gives back what it held once it is written: a batch of rows made here goes to the actor
// with its command and is freed there, at the end of the write's job, and the memory goes back. A
// piece made after the rows keeps them from merging into their arena's top (which a large free
// gives back by itself), as a program's other data would.
TEST_F(WriteActorTest, ALargeWriteGivesItsMemoryBack)
{
    if (!malloc_is_the_c_librarys)
        GTEST_SKIP() << "the sanitizer's allocator, not malloc, holds what a write frees";
    ASSERT_TRUE(exec("CREATE TABLE bulk (a TEXT, b INTEGER)"));
    return_freed_memory();
    auto const before = resident_bytes();
    std::vector<json> rows;
    for (int i = 0; i < 150'000; ++i)
        rows.push_back(json{{"a", "x"}, {"b", i}});
    auto const after_rows = std::make_unique<std::array<char, 64>>();
    auto const built = resident_bytes();
    ASSERT_GT(built, before + (24 << 20)) << "the rows were smaller than the test needs";
    ASSERT_TRUE(run(runtime, engine->writer().batch_insert("bulk", std::move(rows))));
    // The reply comes before the command is freed; the next write runs once that is done.
    ASSERT_TRUE(exec("SELECT 1"));
    auto const written = resident_bytes();
    EXPECT_LT(written, before + (8 << 20)) << "resident " << before << " -> " << built << " -> " << written;
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM bulk"), 150'000);
}

TEST_F(WriteActorTest, JsonValuesBindByTheirType)
{
    ASSERT_TRUE(exec("CREATE TABLE bound (v)"));
    struct Case {
        json value;
        std::string stored; // typeof(v) ':' v
    };
    std::vector<Case> cases{
        {json(nullptr), "null:"},
        {json(true), "integer:1"},
        {json(false), "integer:0"},
        {json(18446744073709551615ull), "real:1.84467440737096e+19"},
        {json(9223372036854775807ull), "integer:9223372036854775807"},
        {json(-1), "integer:-1"},
        {json(1.5), "real:1.5"},
        {json("42"), "text:42"},
        {json(""), "text:"},
        // A text bound where it stands keeps every byte past a NUL inside it.
        {json(std::string("a\0b", 3)), std::string("text:a\0b", 8)},
        {json::parse(R"({"k":[1,2]})"), R"(text:{"k":[1,2]})"},
    };
    for (auto const& c : cases) {
        ASSERT_TRUE(exec("DELETE FROM bound"));
        ASSERT_TRUE(exec("INSERT INTO bound (v) VALUES (?)", {c.value}));
        EXPECT_EQ(texts("SELECT typeof(v) || ':' || coalesce(CAST(v AS TEXT), '') FROM bound"),
                  std::vector<std::string>{c.stored})
            << c.value.dump();
    }
}

TEST_F(WriteActorTest, RawSqlTakesOnlyStaticDdl)
{
    for (std::string_view accepted : {"  \n create TABLE ddl_a (x)", "DROP;", "ALTER TABLE x", "\u3000CREATE x"})
        EXPECT_TRUE(storage::detail::is_static_ddl(accepted)) << accepted;
    for (std::string_view refused : {"INSERT INTO x VALUES (1)", "UPDATE x SET y = 1", "", "   ", "CREATEX t"})
        EXPECT_FALSE(storage::detail::is_static_ddl(refused)) << refused;

    EXPECT_TRUE(run(runtime, engine->writer().raw_sql("  create TABLE ddl_probe (x)")));
    auto refused = run(runtime, engine->writer().raw_sql("INSERT INTO ddl_probe VALUES (1)"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().message(), "RawSql 只允许静态 DDL；带参数写入请使用 ExecRawWithParams");
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM ddl_probe"), 0);
}

TEST_F(WriteActorTest, JobsGiveTheirValueAndRunAllOrNothingWhenAsked)
{
    ASSERT_TRUE(exec("CREATE TABLE probe (k TEXT PRIMARY KEY)"));
    auto writer = engine->writer();
    using storage::JobTransaction;
    auto insert_then = [&](JobTransaction transaction, std::string key, bool fail) {
        std::function<Result<std::uint64_t>(Connection&)> body = [key, fail](Connection& c) -> Result<std::uint64_t> {
            auto changed = TRY(c.execute("INSERT INTO probe (k) VALUES (?)", std::vector<json>{json(key)}));
            if (fail)
                return std::unexpected(AppError::validation("job failed after its insert"));
            return changed + 41;
        };
        return run(runtime, writer.run_job<std::uint64_t>(transaction, std::move(body)));
    };
    struct Case {
        JobTransaction transaction;
        std::string key;
        bool fail;
        std::int64_t rows_after; // rows with this key once the job has run
    };
    Case const cases[] = {
        {JobTransaction::Immediate, "kept-1", false, 1},
        {JobTransaction::None, "kept-2", false, 1},
        {JobTransaction::Immediate, "rolled-back", true, 0},
        {JobTransaction::None, "committed-alone", true, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key);
        auto result = insert_then(c.transaction, c.key, c.fail);
        if (c.fail) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), "job failed after its insert");
        } else {
            EXPECT_EQ(result, 42u);
        }
        EXPECT_EQ(count_rows("SELECT COUNT(*) FROM probe WHERE k = '" + c.key + "'"), c.rows_after);
    }

    // A throwing job fails alone; a job that leaves a transaction open fails and is rolled back;
    // the actor goes on with the next command outside any transaction.
    std::function<Result<void>(Connection&)> throws = [](Connection&) -> Result<void> {
        throw std::runtime_error("thrown inside a job");
    };
    auto thrown = run(runtime, writer.run_job<void>(JobTransaction::Immediate, std::move(throws)));
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().kind(), AppErrorKind::Internal);
    std::function<Result<void>(Connection&)> leaves_open = [](Connection& c) -> Result<void> {
        TRY(c.execute("BEGIN"));
        TRY(c.execute("INSERT INTO probe (k) VALUES ('left-open')"));
        return {};
    };
    auto left_open = run(runtime, writer.run_job<void>(JobTransaction::None, std::move(leaves_open)));
    ASSERT_FALSE(left_open);
    EXPECT_EQ(left_open.error().message(), "RunJob: job left a transaction open");
    EXPECT_TRUE(exec("INSERT INTO probe (k) VALUES ('after')"));
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM probe WHERE k = 'left-open'"), 0);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM probe WHERE k = 'after'"), 1);
}

TEST_F(WriteActorTest, ReadersSeeOnlyCommittedBatches)
{
    ASSERT_TRUE(exec("CREATE TABLE bulk (n INTEGER)"));
    constexpr int rows = 20000;
    std::vector<json> batch;
    for (int i = 0; i < rows; ++i)
        batch.push_back(json{{"n", i}});
    std::atomic<bool> done{false};
    std::vector<std::int64_t> seen;
    std::thread reader([&] {
        while (!done)
            seen.push_back(count_rows("SELECT COUNT(*) FROM bulk"));
    });
    auto writer = engine->writer();
    for (int round = 0; round < 3; ++round)
        ASSERT_TRUE(run(runtime, writer.batch_insert("bulk", batch)));
    done = true;
    reader.join();
    for (auto count : seen)
        EXPECT_EQ(count % rows, 0) << count;
}

TEST_F(WriteActorTest, AClosedActorAnswersWriteActorClosed)
{
    auto writer = engine->writer();
    engine->close();
    auto late = run(runtime, writer.exec_raw_with_params("INSERT INTO node_config (node_id, config) VALUES (?, ?)",
                                                         {"late", "{}"}));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), AppErrorKind::WriteActorClosed);
    EXPECT_FALSE(run(runtime, storage::WriteActorHandle{}.raw_sql("CREATE TABLE t (x)")));

    // Nothing was written: a fresh engine finds no row.
    engine.reset();
    engine = open_engine();
    ASSERT_TRUE(engine);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM node_config WHERE node_id = 'late'"), 0);
}

// The exit closes the store on the main thread while tasks on the runtime's threads still take
// its writer and its read pool: each of them holds the store or its closed answer, never a
// half-taken one, and nothing is answered after the close.
TEST_F(WriteActorTest, TasksOnTheRuntimeThreadsUseTheStoreAcrossItsClose)
{
    constexpr int tasks = 4;
    // Many closes, each met by the tasks at a different point of their round.
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(cycle);
        if (cycle > 0) {
            engine = open_engine();
            ASSERT_TRUE(engine);
        }
        CloseProbe probe;
        std::vector<std::future<void>> ended;
        for (int i = 0; i < tasks; ++i)
            ended.push_back(asio::co_spawn(runtime.io(), use_store_until_closed(engine, probe), asio::use_future));
        for (int seen = probe.rounds.load(); seen < tasks * (1 + cycle % 3); seen = probe.rounds.load())
            probe.rounds.wait(seen);
        engine->close();
        probe.closed = true;
        for (auto& one : ended)
            ASSERT_EQ(one.wait_for(test::time_net(std::chrono::seconds(30))), std::future_status::ready);
        EXPECT_EQ(probe.wrong_errors.load(), 0);
        EXPECT_EQ(probe.answered_after_close.load(), 0);
    }
}

TEST_F(WriteActorTest, AWriterThatStopsWaitingStillGetsItsRowWritten)
{
    ASSERT_TRUE(run(runtime, queue_and_walk_away(engine->writer())));
    ASSERT_TRUE(exec("SELECT 1")); // a later command: the earlier one has run
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM node_config WHERE node_id = 'dropped'"), 1);
}

} // namespace
} // namespace tarvex::testing

namespace tarvex::testing {
namespace {

// Bad input fails its own command and the actor goes on: invalid UTF-8 inside a JSON value
// written as text is replaced, two statements in one text are refused, and so is a DDL head
// that carries a second statement.
TEST_F(StorageTest, BadInputFailsItsCommandAndTheActorGoesOn)
{
    auto engine = open_engine();
    ASSERT_TRUE(engine);
    auto writer = engine->writer();
    std::vector<nlohmann::json> bad_utf8{nlohmann::json("n1"), nlohmann::json::object({{"k", std::string("\xFF\xFE")}})};
    auto first = run(runtime, writer.exec_raw_with_params("INSERT INTO node_config (node_id, config) VALUES (?, ?)", bad_utf8));
    EXPECT_TRUE(first) << (first ? "" : format_app_error(first.error()));
    auto two = run(runtime, writer.exec_raw_with_params(
                                "INSERT INTO node_config (node_id, config) VALUES ('n2', '{}'); DELETE FROM node_config", {}));
    EXPECT_FALSE(two);
    auto ddl = run(runtime, writer.raw_sql("CREATE TABLE t_extra(x); DELETE FROM node_config"));
    EXPECT_FALSE(ddl);
    std::vector<nlohmann::json> good{nlohmann::json("n3"), nlohmann::json("{}")};
    auto after = run(runtime, writer.exec_raw_with_params("INSERT INTO node_config (node_id, config) VALUES (?, ?)", good));
    EXPECT_TRUE(after);
    EXPECT_EQ(count(engine, "SELECT COUNT(*) FROM node_config WHERE node_id IN ('n1', 'n3')"), 2);
    EXPECT_EQ(count(engine, "SELECT COUNT(*) FROM sqlite_master WHERE name = 't_extra'"), 0);
}

} // namespace
} // namespace tarvex::testing

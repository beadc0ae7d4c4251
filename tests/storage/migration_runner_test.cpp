// The migration runner and its repair steps, on fresh databases and small fixtures that show the
// fault each repair puts right.

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "storage/migration_runner.hpp"
#include "storage_fixture.hpp"
#include "support/capture_log.hpp"

namespace tarvex::testing {
namespace {

using storage::Connection;
using storage::Migration;
using json = nlohmann::json;

// Runs the migration list, single repair steps and hooks against database files in the test's own
// directory, and reads the outcome back through SQL. A raw connection builds the starting state
// and calls the runner or a repair directly; the engine is opened where the whole start-up
// matters. The _migrations table is the state the runs share: it tells the runner what to skip, so
// a second call on the same file continues where the first one ended.
class MigrationRunnerTest : public StorageTest {
protected:
    Connection raw()
    {
        // Opening by hand runs no migrations, so a test can put any starting state in the file, or
        // look into it beside a running engine. The value is moved out even after a failed
        // expectation, so a failed open does not end cleanly here.
        auto opened = Connection::open(database(), storage::OpenMode::ReadWriteCreate);
        EXPECT_TRUE(opened);
        return std::move(*opened);
    }
    static std::vector<std::string> column(Connection& c, std::string const& sql)
    {
        std::vector<std::string> out;
        auto rows = c.query(sql);
        EXPECT_TRUE(rows) << (rows ? "" : format_app_error(rows.error()));
        // A failed query has already been reported above and is then treated as no rows. The
        // values must be text: std::get throws on an integer or a NULL, which is why counts go
        // through query_integer instead.
        for (auto const& row : rows.value_or(std::vector<storage::Row>{}))
            out.push_back(std::get<std::string>(row.at(0)));
        return out;
    }
    static std::vector<std::string> versions(std::span<Migration const> list)
    {
        std::vector<std::string> out;
        for (auto const& m : list)
            out.emplace_back(m.version);
        return out;
    }
    // The migrations strictly before the given version.
    static std::span<Migration const> before(std::string_view version)
    {
        auto all = storage::migrations();
        // The version is looked up by equality. A version that is not in the list leaves the
        // search at the end, and the whole list comes back; before("054") ends with "053".
        auto end = std::find_if(all.begin(), all.end(), [&](Migration const& m) { return m.version == version; });
        return all.first(static_cast<std::size_t>(end - all.begin()));
    }
};

TEST_F(MigrationRunnerTest, FreshDatabaseRecordsEveryVersionOnceInWalModeWithForeignKeys)
{
    CaptureLog log;
    {
        auto engine = open_engine();
        ASSERT_TRUE(engine);
        auto probe = raw();
        // Ordering by rowid gives the order in which the versions were recorded, so this compares
        // the sequence as well as the set, and a version recorded twice would show.
        EXPECT_EQ(column(probe, "SELECT version FROM _migrations ORDER BY rowid"), versions(storage::migrations()));
        // WAL mode is stored in the database file, so a separate connection can see it. Foreign
        // key enforcement belongs to a single connection, which is why the next check has to ask
        // through the engine's own read path.
        EXPECT_EQ(column(probe, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
        auto foreign_keys = run(runtime, engine->read<std::int64_t>([](Connection& c) {
            return c.query_integer("PRAGMA foreign_keys");
        }));
        EXPECT_EQ(foreign_keys, 1);
    }
    // The log is counted as well as the table: one message with this prefix is expected for each
    // migration, so a script that ran twice but was recorded once would still be noticed.
    std::size_t applied = 0;
    for (auto const& event : log.with_target("tarvex::storage::migrations"))
        applied += event.message.starts_with("执行迁移 ") ? 1 : 0;
    EXPECT_EQ(applied, storage::migrations().size());
    auto ready = log.with_target("tarvex::storage");
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(ready.back().message, "存储引擎初始化完成: " + std::filesystem::canonical(database()).string());

    // The first engine is gone by now, since its block has ended. A new capture starts before the
    // second open, and a database that is up to date must log nothing from the migrations.
    CaptureLog second;
    auto engine = open_engine();
    ASSERT_TRUE(engine);
    EXPECT_TRUE(second.with_target("tarvex::storage::migrations").empty());
}

TEST_F(MigrationRunnerTest, AnOlderDatabaseUpgradesFromWhereItStopped)
{
    {
        auto connection = raw();
        // Twelve migrations leave a database as an older release would have. The engine's open
        // must then add the rest behind them, without repeating or reordering the first twelve.
        ASSERT_TRUE(storage::run_migrations(connection, storage::migrations().first(12)));
    }
    auto engine = open_engine();
    ASSERT_TRUE(engine);
    auto probe = raw();
    EXPECT_EQ(column(probe, "SELECT version FROM _migrations ORDER BY rowid"), versions(storage::migrations()));
}

TEST_F(MigrationRunnerTest, AFailingScriptLeavesNothingOfItselfAndStopsTheList)
{
    auto connection = raw();
    // The second script does two valid things before it fails on a missing table. Both have to
    // disappear: the table "half" and the row in "kept", which itself belongs to the first script
    // and must stay.
    Migration const list[] = {
        {"001", "first", "CREATE TABLE kept (x INTEGER);"},
        {"002", "broken", "CREATE TABLE half (x INTEGER); INSERT INTO kept VALUES (1); INSERT INTO nowhere VALUES (1);"},
        {"003", "later", "CREATE TABLE later (x INTEGER);"},
    };
    auto failed = storage::run_migrations(connection, list);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppErrorKind::Storage);
    // Three outcomes are told apart here: "001" stays recorded, "002" is undone together with its
    // record, and "003" is not tried, because later scripts may build on the one that failed.
    EXPECT_EQ(column(connection, "SELECT version FROM _migrations"), std::vector<std::string>{"001"});
    EXPECT_EQ(column(connection, "SELECT name FROM sqlite_master WHERE name IN ('half', 'later')"),
              std::vector<std::string>{});
    EXPECT_EQ(connection.query_integer("SELECT COUNT(*) FROM kept"), 0);
    EXPECT_FALSE(connection.in_transaction());
    // The savepoints' journal is kept in memory during the run only: the connection goes on
    // with its default temporary store.
    EXPECT_EQ(connection.query_integer("PRAGMA temp_store"), 0);

    // A recorded version is skipped even when its text changed; the next run resumes at "002".
    Migration const fixed[] = {
        {"001", "first", "THIS IS NOT SQL"},
        {"002", "broken", "CREATE TABLE half (x INTEGER);"},
        {"003", "later", "CREATE TABLE later (x INTEGER);"},
    };
    // If "001" were run again, its text would be a syntax error, and if "half" had survived the
    // failed run, "002" would fail because the table exists. Success therefore proves both the
    // skip and the rollback.
    ASSERT_TRUE(storage::run_migrations(connection, fixed));
    EXPECT_EQ(column(connection, "SELECT version FROM _migrations ORDER BY rowid"),
              (std::vector<std::string>{"001", "002", "003"}));
}

TEST_F(MigrationRunnerTest, AFileThatIsNotADatabaseFailsOpenAndStaysUntouched)
{
    std::string const garbage(8192, '\x5a');
    {
        std::ofstream out(database(), std::ios::binary);
        out << "this is not a database" << garbage;
    }
    auto read_all = [&] {
        std::ifstream in(database(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The bytes are compared before and after, since SQLite can create or change files while it
    // opens a database. A file that is refused may be something else of the user's and must come
    // out unchanged.
    auto before_open = read_all();
    auto opened = storage::StorageEngine::open_in_directory(runtime, directory.path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), AppErrorKind::Storage);
    EXPECT_EQ(app_error_sqlite_code(opened.error()), 26); // SQLITE_NOTADB
    EXPECT_EQ(read_all(), before_open);
    EXPECT_FALSE(std::filesystem::exists(database().string() + "-wal"));
}

TEST_F(MigrationRunnerTest, LegacyExecutionsTableTakesItsCurrentName)
{
    auto connection = raw();
    ASSERT_TRUE(connection.execute_script(
        "CREATE TABLE opencode_executions (id TEXT PRIMARY KEY, project_id TEXT, session_id TEXT, "
        "status TEXT, created_at TEXT);"
        "CREATE INDEX idx_opencode_executions_project_created ON opencode_executions(project_id, created_at);"
        "CREATE INDEX idx_opencode_executions_session_created ON opencode_executions(session_id, created_at);"
        "INSERT INTO opencode_executions VALUES ('e1', 'p', 's', 'done', '2024-01-01');"));
    // The fixture has two indexes under the old name. The repair must move both to the new name,
    // keep the row, and add the index for a project's active execution, which the fixture lacks.
    ASSERT_TRUE(storage::repair_ostrel_executions(connection));
    EXPECT_EQ(storage::table_exists(connection, "opencode_executions"), false);
    EXPECT_EQ(connection.query_integer("SELECT COUNT(*) FROM ostrel_executions"), 1);
    EXPECT_EQ(column(connection, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' "
                                 "ORDER BY name"),
              (std::vector<std::string>{"idx_ostrel_executions_project_active",
                                        "idx_ostrel_executions_project_created",
                                        "idx_ostrel_executions_session_created"}));
    // A view or an index is not a table.
    EXPECT_EQ(storage::table_exists(connection, "idx_ostrel_executions_project_active"), false);
}

TEST_F(MigrationRunnerTest, OnlyTheNewestSnapshotOfACapabilityStaysCurrent)
{
    auto connection = raw();
    // An older build's table: no current flag yet.
    ASSERT_TRUE(connection.execute_script(
        "CREATE TABLE tool_capability_snapshots (capability_id TEXT, capability_version TEXT, "
        "schema_hash TEXT, last_seen_at TEXT);"
        "INSERT INTO tool_capability_snapshots VALUES ('c', '1', 'h1', '2024-01-01 00:00:00');"
        "INSERT INTO tool_capability_snapshots VALUES ('c', '2', 'h2', '2024-03-01 00:00:00');"
        "INSERT INTO tool_capability_snapshots VALUES ('c', '3', 'h3', '2024-03-01 00:00:00');"
        "INSERT INTO tool_capability_snapshots VALUES ('d', '1', 'h1', '2024-02-01 00:00:00');"));
    // Versions 2 and 3 of "c" were last seen at the same moment, so the time alone cannot decide
    // between them. Exactly one may be current, and the expected one is 3, the row inserted later.
    ASSERT_TRUE(storage::repair_tool_capability_current_flags(connection));
    EXPECT_EQ(column(connection, "SELECT capability_id || capability_version FROM tool_capability_snapshots "
                                 "WHERE is_current = 1 ORDER BY 1"),
              (std::vector<std::string>{"c3", "d1"}));

    // Another writer marked an older row current; the newer row is marked at the next start,
    // although the unique index on current rows is already in place.
    ASSERT_TRUE(connection.execute_script(
        "UPDATE tool_capability_snapshots SET is_current = 0 WHERE capability_id = 'c';"
        "UPDATE tool_capability_snapshots SET is_current = 1 WHERE capability_version = '1' AND capability_id = 'c';"));
    // The state to repair is c1 marked and c3 not. With one current row allowed for a capability,
    // setting c3 before clearing c1 would break the unique index, so the order of the repair's
    // updates matters.
    ASSERT_TRUE(storage::repair_tool_capability_current_flags(connection));
    EXPECT_EQ(column(connection, "SELECT capability_id || capability_version FROM tool_capability_snapshots "
                                 "WHERE is_current = 1 ORDER BY 1"),
              (std::vector<std::string>{"c3", "d1"}));
}

TEST_F(MigrationRunnerTest, ImAccountsGainTheirConfigColumn)
{
    auto connection = raw();
    ASSERT_TRUE(connection.execute_script("CREATE TABLE im_accounts (id TEXT PRIMARY KEY);"
                                          "INSERT INTO im_accounts VALUES ('a1');"));
    ASSERT_TRUE(storage::repair_im_account_config_column(connection));
    // The existing row must get "{}" and not NULL, so that readers of the column find a JSON
    // object in old accounts too.
    EXPECT_EQ(column(connection, "SELECT config_json FROM im_accounts"), std::vector<std::string>{"{}"});
    ASSERT_TRUE(storage::repair_im_account_config_column(connection)); // present: nothing to do
}

Result<void> mark_hook(Connection& connection)
{
    // The table keeps the highest version recorded at the moment the hook runs. Versions are three
    // digits with leading zeros, so MAX on text gives the same answer as on numbers.
    TRY(connection.execute("CREATE TABLE hook_marks AS SELECT MAX(version) AS last FROM _migrations"));
    return {};
}

Result<void> failing_hook(Connection& connection)
{
    // The table is written before the refusal, so that there is something to roll back. A hook
    // that failed without writing could not show whether it ran inside the transaction.
    TRY(mark_hook(connection));
    return std::unexpected(AppError::internal("hook refused"));
}

// An area's hook runs just before its migration and inside that migration's transaction, on a
// new database and on an upgrade alike: what it wrote stays only when the migration applies.
TEST_F(MigrationRunnerTest, AHookRunsJustBeforeItsMigrationInsideItsTransaction)
{
    struct Case {
        std::string_view name;
        bool upgrade;
        Result<void> (*hook)(Connection&);
    };
    Case const cases[] = {
        {"fresh", false, &mark_hook},
        {"upgrade", true, &mark_hook},
        {"fresh, hook fails", false, &failing_hook},
        {"upgrade, hook fails", true, &failing_hook},
    };
    // This is "053", taken from the list instead of being written out. It is what a hook for "054"
    // must see as the newest version, and also where a run with a failing hook must stop.
    auto const previous = std::string(before("054").back().version);
    auto const last = std::string(storage::migrations().back().version);
    int index = 0;
    for (auto const& c : cases) {
        // Every case gets its own file, hooked-0.db to hooked-3.db, because a version recorded by
        // one case would be skipped in the next and its hook would not run.
        auto opened = Connection::open(directory.path() / ("hooked-" + std::to_string(index++) + ".db"),
                                       storage::OpenMode::ReadWriteCreate);
        ASSERT_TRUE(opened);
        auto connection = std::move(*opened);
        if (c.upgrade) {
            ASSERT_TRUE(storage::run_migrations(connection, before("054")));
        }
        dispatch::MigrationHook const hooks[] = {{"054", c.hook}};
        // A fresh case runs the whole list in this one call, while an upgrade case has everything
        // before "054" recorded already. The hook must see "053" either way.
        auto ran = storage::run_migrations(connection, storage::migrations(), hooks);
        bool const fails = c.hook == &failing_hook;
        EXPECT_EQ(ran.has_value(), !fails) << c.name;
        if (fails) {
            EXPECT_EQ(column(connection, "SELECT MAX(version) FROM _migrations"), std::vector<std::string>{previous})
                << c.name;
            // The missing table shows that the hook's own writes were undone along with the
            // migration it belongs to.
            EXPECT_EQ(storage::table_exists(connection, "hook_marks"), false) << c.name;
        } else {
            EXPECT_EQ(column(connection, "SELECT last FROM hook_marks"), std::vector<std::string>{previous}) << c.name;
            EXPECT_EQ(column(connection, "SELECT MAX(version) FROM _migrations"), std::vector<std::string>{last})
                << c.name;
        }
    }
}

} // namespace
} // namespace tarvex::testing

// The migration runner. Each pending migration runs once, in list order. A new database gets
// them all in one transaction (apply_all_at_once); an existing one gets each pending migration in
// its own immediate transaction, unless its text mentions PRAGMA (journal mode and foreign keys
// cannot change inside a transaction). A released migration is never edited: later fixes to
// databases written by earlier builds are the repair steps (schema_repairs.cpp).

#include "storage/migration_runner.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/log.hpp"

namespace tarvex::storage {

namespace {

using Params = std::vector<json>;

constexpr std::string_view migrations_target = "tarvex::storage::migrations";

constexpr std::string_view create_migrations_table = "CREATE TABLE IF NOT EXISTS _migrations (\n"
                                                     "    version TEXT PRIMARY KEY,\n"
                                                     "    applied_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
                                                     ")";

bool needs_no_transaction(std::string_view sql)
{
    std::string upper(sql);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    return upper.find("PRAGMA") != std::string::npos;
}

Result<void> apply(Connection& connection, Migration const& migration, std::span<dispatch::MigrationHook const> hooks)
{
    for (auto const& hook : hooks)
        if (hook.before_version == migration.version)
            TRY(hook.run(connection));
    TRY(connection.execute_script(migration.sql));
    return execute_step(connection, "INSERT INTO _migrations (version) VALUES (?)", Params{std::string(migration.version)});
}

Result<void> apply_pending(Connection& connection, std::span<Migration const> list,
                           std::span<dispatch::MigrationHook const> hooks)
{
    TRY(repair_ostrel_executions(connection));
    for (auto const& migration : list) {
        auto applied = TRY(connection.query_integer("SELECT COUNT(*) FROM _migrations WHERE version = ?",
                                                    Params{std::string(migration.version)}));
        if (applied != 0)
            continue;
        log::info(migrations_target, "执行迁移 " + std::string(migration.version));
        if (needs_no_transaction(migration.sql))
            TRY(apply(connection, migration, hooks));
        else
            TRY(immediate_transaction(connection, [&] { return apply(connection, migration, hooks); }));
    }
    return {};
}

// A database without `_migrations` is new: the journal mode is set first (it cannot change inside
// a transaction; the PRAGMA lines of the scripts then change nothing), and every migration runs
// in one transaction, so the file is synced once instead of once per statement. Each migration
// runs in a savepoint: a failing one leaves nothing of itself, the ones before it are kept and
// recorded, and the list stops there, as on the upgrade path. The repair steps run in the same
// transaction once every migration is in.
Result<void> apply_all_at_once(Connection& connection, std::span<Migration const> list,
                               std::span<dispatch::MigrationHook const> hooks)
{
    TRY(connection.execute_script("PRAGMA journal_mode = WAL"));
    TRY(execute_step(connection, "BEGIN IMMEDIATE"));
    auto outcome = [&]() -> Result<void> {
        TRY(execute_step(connection, create_migrations_table));
        TRY(repair_ostrel_executions(connection));
        for (auto const& migration : list) {
            log::info(migrations_target, "执行迁移 " + std::string(migration.version));
            TRY(execute_step(connection, "SAVEPOINT migration"));
            auto applied = apply(connection, migration, hooks);
            if (!applied) {
                (void)connection.execute("ROLLBACK TO migration");
                (void)connection.execute("RELEASE migration");
                return applied;
            }
            TRY(execute_step(connection, "RELEASE migration"));
        }
        return run_repairs(connection);
    }();
    auto committed = execute_step(connection, "COMMIT");
    if (!committed) {
        (void)connection.execute("ROLLBACK");
        return committed;
    }
    return outcome;
}

} // namespace

Result<void> execute_step(Connection& connection, std::string_view sql, std::span<json const> params)
{
    TRY(connection.execute(sql, params));
    return {};
}

Result<bool> table_exists(Connection& connection, std::string_view table)
{
    auto row = TRY(connection.query_row("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?",
                                        Params{std::string(table)}));
    return row.has_value();
}

Result<void> run_migrations(Connection& connection) { return run_migrations(connection, migrations()); }

Result<void> run_migrations(Connection& connection, std::span<Migration const> list,
                            std::span<dispatch::MigrationHook const> hooks)
{
    if (!TRY(table_exists(connection, "_migrations"))) {
        // Each migration's savepoint keeps the pages it changes in a sub-journal: in memory, not
        // one write to a temporary file per page. The connection's default comes back after.
        TRY(connection.execute_script("PRAGMA temp_store = MEMORY"));
        auto applied = apply_all_at_once(connection, list, hooks);
        auto restored = connection.execute_script("PRAGMA temp_store = DEFAULT");
        TRY(applied);
        return restored;
    }
    TRY(apply_pending(connection, list, hooks));
    return run_repairs(connection);
}

} // namespace tarvex::storage

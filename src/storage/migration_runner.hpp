#pragma once
// Internal to the storage area: brings the database to the current schema on the write
// connection, before the write actor and the read pool exist.

#include <span>
#include <string>
#include <string_view>

#include "dispatch/migration_hook.hpp"
#include "storage/migrations.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::storage {

// Applies every migration of the list not yet recorded in `_migrations`, then the repair steps.
// A hook runs just before its migration, inside that migration's transaction: its failure
// leaves the migration unapplied and stops the list there.
[[nodiscard]] Result<void> run_migrations(Connection& connection, std::span<Migration const> list,
                                          std::span<dispatch::MigrationHook const> hooks = {});
[[nodiscard]] Result<void> run_migrations(Connection& connection);

// One statement of the runner or of a repair step; the changed-row count is not looked at.
[[nodiscard]] Result<void> execute_step(Connection& connection, std::string_view sql, std::span<json const> params = {});

// BEGIN IMMEDIATE, body, COMMIT; a failed body rolls back (outcome ignored). A failed COMMIT is
// returned as is; the write actor's first command rolls back whatever stays open. Inside the
// fresh start's one transaction the body simply runs in it.
template <class Body>
[[nodiscard]] Result<void> immediate_transaction(Connection& connection, Body&& body)
{
    if (connection.in_transaction())
        return body();
    TRY(execute_step(connection, "BEGIN IMMEDIATE"));
    auto done = body();
    if (!done) {
        (void)connection.execute("ROLLBACK");
        return done;
    }
    return execute_step(connection, "COMMIT");
}

// True when a table (not a view or an index) of that name exists.
[[nodiscard]] Result<bool> table_exists(Connection& connection, std::string_view table);

// Repair steps; run_migrations runs them, tests call them on fixtures.
// Every repair step that follows the migrations, in order.
[[nodiscard]] Result<void> run_repairs(Connection& connection);
[[nodiscard]] Result<void> repair_ostrel_executions(Connection& connection);
[[nodiscard]] Result<void> repair_tool_capability_current_flags(Connection& connection);
[[nodiscard]] Result<void> repair_im_account_config_column(Connection& connection);

} // namespace tarvex::storage

// The repair steps: fixes to the schema of databases that earlier builds wrote, for what a
// released migration cannot change any more. Each is idempotent and runs after the migrations.

#include "storage/migration_runner.hpp"

namespace tarvex::storage {

namespace {

Result<bool> has_column(Connection& connection, std::string_view pragma, std::string_view column)
{
    auto rows = TRY(connection.query(pragma));
    for (auto const& row : rows) {
        auto name = row.text("name");
        if (name && *name == column)
            return true;
    }
    return false;
}

} // namespace

// The first failing step ends the list. On an existing database the steps before it stay
// committed; on a new one they run inside the caller's open transaction.
Result<void> run_repairs(Connection& connection)
{
    TRY(repair_ostrel_executions(connection));
    TRY(repair_tool_capability_current_flags(connection));
    TRY(repair_im_account_config_column(connection));
    return {};
}

// Also called before the migrations, so it has to do nothing when neither table exists yet.
Result<void> repair_ostrel_executions(Connection& connection)
{
    bool current = TRY(table_exists(connection, "ostrel_executions"));
    bool legacy = TRY(table_exists(connection, "opencode_executions"));
    // The rename needs the new name to be free. When both tables exist, the old one keeps its rows
    // under its old name.
    if (legacy && !current)
        TRY(execute_step(connection, "ALTER TABLE \"opencode_executions\" RENAME TO ostrel_executions"));
    // SQLite keeps the indexes of a renamed table under their old names, so they are dropped by
    // name and created again below.
    for (std::string_view index : {"idx_opencode_executions_project_created", "idx_opencode_executions_session_created",
                                   "idx_opencode_executions_project_active"})
        TRY(execute_step(connection, "DROP INDEX IF EXISTS \"" + std::string(index) + "\""));
    // Asked again rather than taken from `current`, because the rename above may just have created
    // the table. The last index allows one active row per project: 'running' beside finished rows
    // passes, 'running' beside 'starting' makes the script fail.
    if (TRY(table_exists(connection, "ostrel_executions")))
        TRY(connection.execute_script(
            "CREATE INDEX IF NOT EXISTS idx_ostrel_executions_project_created\n"
            "ON ostrel_executions(project_id, created_at DESC);\n"
            "CREATE INDEX IF NOT EXISTS idx_ostrel_executions_session_created\n"
            "ON ostrel_executions(session_id, created_at DESC);\n"
            "CREATE UNIQUE INDEX IF NOT EXISTS idx_ostrel_executions_project_active\n"
            "ON ostrel_executions(project_id)\n"
            "WHERE status IN ('starting', 'running', 'cancel_requested');"));
    return {};
}

// Leaves one current row per capability, the one seen last, with the higher rowid winning a tie.
// Of rowids 1, 2 and 3 last seen at 10, 20 and 20, only 3 stays marked.
Result<void> repair_tool_capability_current_flags(Connection& connection)
{
    if (!TRY(table_exists(connection, "tool_capability_snapshots")))
        return {};
    bool present = TRY(has_column(connection, "PRAGMA table_info(tool_capability_snapshots)", "is_current"));
    return immediate_transaction(connection, [&]() -> Result<void> {
        // The default of 1 marks every existing row as current, which the two updates below then
        // narrow down.
        if (!present)
            TRY(execute_step(connection, "ALTER TABLE tool_capability_snapshots\n"
                                 "ADD COLUMN is_current INTEGER NOT NULL DEFAULT 1 CHECK (is_current IN (0, 1))"));
        // Clear the stale marks first: the unique index on current rows is checked row by row,
        // so marking the newest row while an older one still carries the mark would fail.
        TRY(execute_step(connection, "UPDATE tool_capability_snapshots\n"
                             "SET is_current = 0\n"
                             "WHERE is_current = 1 AND rowid <> (\n"
                             "SELECT newer.rowid\n"
                             "FROM tool_capability_snapshots newer\n"
                             "WHERE newer.capability_id = tool_capability_snapshots.capability_id\n"
                             "ORDER BY newer.last_seen_at DESC, newer.rowid DESC\n"
                             "LIMIT 1\n"
                             ")"));
        TRY(execute_step(connection, "UPDATE tool_capability_snapshots\n"
                             "SET is_current = CASE\n"
                             "WHEN rowid = (\n"
                             "SELECT newer.rowid\n"
                             "FROM tool_capability_snapshots newer\n"
                             "WHERE newer.capability_id = tool_capability_snapshots.capability_id\n"
                             "ORDER BY newer.last_seen_at DESC, newer.rowid DESC\n"
                             "LIMIT 1\n"
                             ") THEN 1 ELSE 0 END"));
        // Comes last because a unique index cannot be built while two rows of one capability are
        // still marked.
        return execute_step(connection, "CREATE UNIQUE INDEX IF NOT EXISTS idx_tool_capability_snapshots_current\n"
                                "ON tool_capability_snapshots(capability_id) WHERE is_current = 1");
    });
}

Result<void> repair_im_account_config_column(Connection& connection)
{
    if (!TRY(table_exists(connection, "im_accounts")))
        return {};
    // ADD COLUMN has no IF NOT EXISTS form, so a second run has to stop here.
    if (TRY(has_column(connection, "PRAGMA table_info(im_accounts)", "config_json")))
        return {};
    // SQLite accepts a new NOT NULL column only with a non-null default; rows already stored then
    // read as '{}'.
    return immediate_transaction(connection, [&] {
        return execute_step(connection, "ALTER TABLE im_accounts\n"
                                "ADD COLUMN config_json TEXT NOT NULL DEFAULT '{}'");
    });
}

} // namespace tarvex::storage

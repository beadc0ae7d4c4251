// The migration runner. Each pending migration runs once, in list order. A new database gets
// them all in one transaction (apply_all_at_once); an existing one gets each pending migration in
// its own immediate transaction, unless its text mentions PRAGMA (journal mode and foreign keys
// cannot change inside a transaction). A released migration is never edited: later fixes to
// databases written by earlier builds are the repair steps below.

#include "storage/migration_runner.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/ids.hpp"
#include "core/json_read.hpp"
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

Result<void> exec(Connection& connection, std::string_view sql, Params const& params = {})
{
    TRY(connection.execute(sql, params));
    return {};
}

// BEGIN IMMEDIATE, body, COMMIT; a failed body rolls back (outcome ignored). A failed COMMIT is
// returned as is; the write actor's first command rolls back whatever stays open. Inside the
// fresh start's one transaction the body simply runs in it.
template <class Body>
Result<void> immediate_transaction(Connection& connection, Body&& body)
{
    if (connection.in_transaction())
        return body();
    TRY(exec(connection, "BEGIN IMMEDIATE"));
    auto done = body();
    if (!done) {
        (void)connection.execute("ROLLBACK");
        return done;
    }
    return exec(connection, "COMMIT");
}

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

Result<void> apply(Connection& connection, Migration const& migration)
{
    if (migration.version == "054")
        TRY(retire_legacy_mcp_registrations(connection));
    TRY(connection.execute_script(migration.sql));
    return exec(connection, "INSERT INTO _migrations (version) VALUES (?)", Params{std::string(migration.version)});
}

Result<void> apply_pending(Connection& connection, std::span<Migration const> list)
{
    TRY(repair_ostrel_executions(connection));
    for (auto const& migration : list) {
        auto applied = TRY(connection.query_integer("SELECT COUNT(*) FROM _migrations WHERE version = ?",
                                                    Params{std::string(migration.version)}));
        if (applied != 0)
            continue;
        log::info(migrations_target, "执行迁移 " + std::string(migration.version));
        if (needs_no_transaction(migration.sql))
            TRY(apply(connection, migration));
        else
            TRY(immediate_transaction(connection, [&] { return apply(connection, migration); }));
    }
    return {};
}

// A database without `_migrations` is new: the journal mode is set first (it cannot change inside
// a transaction; the PRAGMA lines of the scripts then change nothing), and every migration runs
// in one transaction, so the file is synced once instead of once per statement. Each migration
// runs in a savepoint: a failing one leaves nothing of itself, the ones before it are kept and
// recorded, and the list stops there, as on the upgrade path. The repair steps run in the same
// transaction once every migration is in.
Result<void> apply_all_at_once(Connection& connection, std::span<Migration const> list)
{
    TRY(connection.execute_script("PRAGMA journal_mode = WAL"));
    TRY(exec(connection, "BEGIN IMMEDIATE"));
    auto outcome = [&]() -> Result<void> {
        TRY(exec(connection, create_migrations_table));
        TRY(repair_ostrel_executions(connection));
        for (auto const& migration : list) {
            log::info(migrations_target, "执行迁移 " + std::string(migration.version));
            TRY(exec(connection, "SAVEPOINT migration"));
            auto applied = apply(connection, migration);
            if (!applied) {
                (void)connection.execute("ROLLBACK TO migration");
                (void)connection.execute("RELEASE migration");
                return applied;
            }
            TRY(exec(connection, "RELEASE migration"));
        }
        return run_repairs(connection);
    }();
    auto committed = exec(connection, "COMMIT");
    if (!committed) {
        (void)connection.execute("ROLLBACK");
        return committed;
    }
    return outcome;
}

} // namespace

Result<bool> table_exists(Connection& connection, std::string_view table)
{
    auto row = TRY(connection.query_row("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?",
                                        Params{std::string(table)}));
    return row.has_value();
}

Result<void> run_migrations(Connection& connection) { return run_migrations(connection, migrations()); }

Result<void> run_migrations(Connection& connection, std::span<Migration const> list)
{
    if (!TRY(table_exists(connection, "_migrations")))
        return apply_all_at_once(connection, list);
    TRY(apply_pending(connection, list));
    return run_repairs(connection);
}

Result<void> run_repairs(Connection& connection)
{
    TRY(repair_ostrel_executions(connection));
    TRY(repair_tool_capability_current_flags(connection));
    TRY(repair_im_account_config_column(connection));
    return {};
}

Result<void> repair_ostrel_executions(Connection& connection)
{
    bool current = TRY(table_exists(connection, "ostrel_executions"));
    bool legacy = TRY(table_exists(connection, "opencode_executions"));
    if (legacy && !current)
        TRY(exec(connection, "ALTER TABLE \"opencode_executions\" RENAME TO ostrel_executions"));
    for (std::string_view index : {"idx_opencode_executions_project_created", "idx_opencode_executions_session_created",
                                   "idx_opencode_executions_project_active"})
        TRY(exec(connection, "DROP INDEX IF EXISTS \"" + std::string(index) + "\""));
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

std::string legacy_launch_fingerprint_text(LegacyLaunchInputs const& inputs)
{
    // Stored text from older versions: read with the nesting limit, unreadable counts as empty.
    auto args = parse_json(inputs.args_json).value_or(json::array());
    auto refs = parse_json(inputs.env_credential_refs).value_or(json());
    json names = json::array();
    if (refs.is_object()) // object keys come out in byte order
        for (auto const& [name, value] : refs.items())
            names.push_back(name);
    auto non_secret = parse_json(inputs.non_secret_inputs_json).value_or(json::object());
    // nlohmann's object keeps members in byte order and its compact dump escapes minimally.
    json object = {
        {"version", 1},
        {"serverName", inputs.server_name},
        {"transport", inputs.transport},
        {"command", inputs.command ? json(*inputs.command) : json(nullptr)},
        {"args", std::move(args)},
        {"credentialNames", std::move(names)},
        {"nonSecretInputs", std::move(non_secret)},
        {"autoConnect", inputs.auto_connect != 0},
    };
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string legacy_launch_fingerprint(LegacyLaunchInputs const& inputs)
{
    auto digest = sha256(legacy_launch_fingerprint_text(inputs));
    return hex_lower(digest);
}

Result<void> retire_legacy_mcp_registrations(Connection& connection)
{
    auto rows = TRY(connection.query("SELECT plugin_id, server_name, transport, command, args_json,\n"
                                     "env_credential_refs, non_secret_inputs_json, auto_connect\n"
                                     "FROM mcp_plugin_configs\n"
                                     "WHERE registration_id IS NOT NULL"));
    for (auto const& row : rows) {
        auto plugin_id = TRY(row.text("plugin_id"));
        LegacyLaunchInputs inputs{
            .server_name = TRY(row.text("server_name")),
            .transport = TRY(row.text("transport")),
            .command = TRY(row.optional_text("command")),
            .args_json = TRY(row.text("args_json")),
            .env_credential_refs = TRY(row.text("env_credential_refs")),
            .non_secret_inputs_json = TRY(row.text("non_secret_inputs_json")),
            .auto_connect = TRY(row.integer("auto_connect")),
        };
        TRY(exec(connection,
                 "UPDATE mcp_plugin_configs\n"
                 "SET source_kind = 'legacy_registration', launch_fingerprint = ?\n"
                 "WHERE plugin_id = ?",
                 Params{legacy_launch_fingerprint(inputs), plugin_id}));
        TRY(exec(connection,
                 "INSERT INTO mcp_plugin_events (id, plugin_id, action, status, message, created_at)\n"
                 "VALUES (?, ?, 'legacy_registration_retired', 'ok',\n"
                 "'legacy_registration_retired', datetime('now'))",
                 Params{new_uuid_v4(), plugin_id}));
    }
    return {};
}

Result<void> repair_tool_capability_current_flags(Connection& connection)
{
    if (!TRY(table_exists(connection, "tool_capability_snapshots")))
        return {};
    bool present = TRY(has_column(connection, "PRAGMA table_info(tool_capability_snapshots)", "is_current"));
    return immediate_transaction(connection, [&]() -> Result<void> {
        if (!present)
            TRY(exec(connection, "ALTER TABLE tool_capability_snapshots\n"
                                 "ADD COLUMN is_current INTEGER NOT NULL DEFAULT 1 CHECK (is_current IN (0, 1))"));
        // Clear the stale marks first: the unique index on current rows is checked row by row,
        // so marking the newest row while an older one still carries the mark would fail.
        TRY(exec(connection, "UPDATE tool_capability_snapshots\n"
                             "SET is_current = 0\n"
                             "WHERE is_current = 1 AND rowid <> (\n"
                             "SELECT newer.rowid\n"
                             "FROM tool_capability_snapshots newer\n"
                             "WHERE newer.capability_id = tool_capability_snapshots.capability_id\n"
                             "ORDER BY newer.last_seen_at DESC, newer.rowid DESC\n"
                             "LIMIT 1\n"
                             ")"));
        TRY(exec(connection, "UPDATE tool_capability_snapshots\n"
                             "SET is_current = CASE\n"
                             "WHEN rowid = (\n"
                             "SELECT newer.rowid\n"
                             "FROM tool_capability_snapshots newer\n"
                             "WHERE newer.capability_id = tool_capability_snapshots.capability_id\n"
                             "ORDER BY newer.last_seen_at DESC, newer.rowid DESC\n"
                             "LIMIT 1\n"
                             ") THEN 1 ELSE 0 END"));
        return exec(connection, "CREATE UNIQUE INDEX IF NOT EXISTS idx_tool_capability_snapshots_current\n"
                                "ON tool_capability_snapshots(capability_id) WHERE is_current = 1");
    });
}

Result<void> repair_im_account_config_column(Connection& connection)
{
    if (!TRY(table_exists(connection, "im_accounts")))
        return {};
    if (TRY(has_column(connection, "PRAGMA table_info(im_accounts)", "config_json")))
        return {};
    return immediate_transaction(connection, [&] {
        return exec(connection, "ALTER TABLE im_accounts\n"
                                "ADD COLUMN config_json TEXT NOT NULL DEFAULT '{}'");
    });
}

} // namespace tarvex::storage

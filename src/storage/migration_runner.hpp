#pragma once
// Internal to the storage area: brings the database to the current schema on the write
// connection, before the write actor and the read pool exist.

#include <span>
#include <string>
#include <string_view>

#include "storage/migrations.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::storage {

// Applies every migration of the list not yet recorded in `_migrations`, then the repair steps.
[[nodiscard]] Result<void> run_migrations(Connection& connection, std::span<Migration const> list);
[[nodiscard]] Result<void> run_migrations(Connection& connection);

// True when a table (not a view or an index) of that name exists.
[[nodiscard]] Result<bool> table_exists(Connection& connection, std::string_view table);

// Repair steps; run_migrations runs them, tests call them on fixtures.
// Every repair step that follows the migrations, in order.
[[nodiscard]] Result<void> run_repairs(Connection& connection);
[[nodiscard]] Result<void> repair_ostrel_executions(Connection& connection);
[[nodiscard]] Result<void> retire_legacy_mcp_registrations(Connection& connection);
[[nodiscard]] Result<void> repair_tool_capability_current_flags(Connection& connection);
[[nodiscard]] Result<void> repair_im_account_config_column(Connection& connection);

// The fingerprint of a legacy MCP registration: SHA-256 of its canonical JSON, 64 hex digits.
struct LegacyLaunchInputs {
    std::string server_name;
    std::string transport;
    std::optional<std::string> command;
    std::string args_json;
    std::string env_credential_refs;
    std::string non_secret_inputs_json;
    std::int64_t auto_connect = 0;
};
[[nodiscard]] std::string legacy_launch_fingerprint_text(LegacyLaunchInputs const& inputs);
[[nodiscard]] std::string legacy_launch_fingerprint(LegacyLaunchInputs const& inputs);

} // namespace tarvex::storage

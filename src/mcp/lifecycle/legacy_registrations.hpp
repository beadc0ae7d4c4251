#pragma once
// Registrations of the retired two-phase MCP ledger: before migration "054" drops the ledger,
// each plugin row that a registration wrote is marked as a legacy registration with the
// fingerprint of its launch, and an event says so. The migration runner calls this on the write
// connection inside that migration's transaction, through the MCP module's migration hook.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/result.hpp"
#include "dispatch/migration_hook.hpp"

namespace tarvex::mcp {

// The launch columns of a legacy row, as stored.
struct LegacyLaunchInputs {
    std::string server_name;
    std::string transport;
    std::optional<std::string> command;
    std::string args_json;
    std::string env_credential_refs;
    std::string non_secret_inputs_json;
    std::int64_t auto_connect = 0;
};

// The canonical JSON of a legacy launch and its SHA-256, 64 hex digits.
[[nodiscard]] std::string legacy_launch_fingerprint_text(LegacyLaunchInputs const& inputs);
[[nodiscard]] std::string legacy_launch_fingerprint(LegacyLaunchInputs const& inputs);

[[nodiscard]] Result<void> retire_legacy_mcp_registrations(storage::Connection& connection);

// The MCP area's steps of the migration runner.
[[nodiscard]] std::span<dispatch::MigrationHook const> mcp_migration_hooks();

} // namespace tarvex::mcp

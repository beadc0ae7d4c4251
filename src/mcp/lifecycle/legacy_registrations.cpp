#include "mcp/lifecycle/legacy_registrations.hpp"

#include "core/crypto.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::mcp {

namespace {

using json = nlohmann::json;
using Params = std::vector<json>;

constexpr dispatch::MigrationHook migration_hooks[] = {
    {"054", &retire_legacy_mcp_registrations},
};

} // namespace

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

Result<void> retire_legacy_mcp_registrations(storage::Connection& connection)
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
        TRY(connection.execute("UPDATE mcp_plugin_configs\n"
                               "SET source_kind = 'legacy_registration', launch_fingerprint = ?\n"
                               "WHERE plugin_id = ?",
                               Params{legacy_launch_fingerprint(inputs), plugin_id}));
        TRY(connection.execute("INSERT INTO mcp_plugin_events (id, plugin_id, action, status, message, created_at)\n"
                               "VALUES (?, ?, 'legacy_registration_retired', 'ok',\n"
                               "'legacy_registration_retired', datetime('now'))",
                               Params{new_uuid_v4(), plugin_id}));
    }
    return {};
}

std::span<dispatch::MigrationHook const> mcp_migration_hooks() { return migration_hooks; }

} // namespace tarvex::mcp

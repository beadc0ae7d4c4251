#pragma once
// The mcp_plugin_configs row an imported server would replace, held verbatim: apply compares its
// fingerprint and status, and a roll-back writes every column back from it, timestamps
// included. Nothing is trimmed, interpreted or defaulted; only the credential references are
// additionally parsed into a map.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "mcp/import/mcp_import_error.hpp"

namespace tarvex::storage {
class Row;
class StorageEngine;
} // namespace tarvex::storage

namespace tarvex::mcp {

struct ExistingMcpPluginConfig {
    std::string server_name;
    std::string display_name;
    std::string description;
    std::string category;
    std::string provider;
    std::string official_status;
    std::string auth_type;
    std::string permissions_json;
    std::string source_urls_json;
    std::string install_notes;
    std::string transport;
    std::optional<std::string> command;
    std::string args_json;
    std::string env_credential_refs; // verbatim
    std::string non_secret_inputs_json;
    std::string approval_policy;
    std::string risk_level;
    std::string status;
    std::int64_t auto_connect = 0; // as stored, not reduced to a flag
    std::uint32_t tool_count = 0;  // a negative stored value reads as 0
    std::optional<std::string> last_error;
    std::optional<std::string> enabled_at;
    std::string created_at;
    std::string updated_at;
    std::string source_kind;                      // "legacy_registration" when unreadable
    std::optional<std::string> launch_fingerprint; // none when NULL or unreadable
    // Credential name -> connector_credentials id; empty when the text is no object of texts.
    std::unordered_map<std::string, std::string> env_credential_ref_map;
};

// The 26 columns in the order the record holds them.
inline constexpr std::string_view existing_mcp_config_columns =
    "server_name, display_name, description, category, provider, official_status, auth_type, permissions_json, "
    "source_urls_json, install_notes, transport, command, args_json, env_credential_refs, non_secret_inputs_json, "
    "approval_policy, risk_level, status, auto_connect, tool_count, last_error, enabled_at, created_at, updated_at, "
    "source_kind, launch_fingerprint";

// A required column that is NULL, of another storage class or not UTF-8 fails with the
// persistence error; the database's text is not kept.
[[nodiscard]] McpImportResult<ExistingMcpPluginConfig> decode_mcp_plugin_config_row(storage::Row const& row);

// The row of exactly this plugin id, none, or the persistence error. Reads through the pool.
[[nodiscard]] boost::asio::awaitable<McpImportResult<std::optional<ExistingMcpPluginConfig>>>
load_existing_mcp_configs(std::shared_ptr<storage::StorageEngine const> storage, std::string plugin_id);

// A previous row whose status is exactly "enabled".
[[nodiscard]] bool mcp_config_row_is_enabled(std::optional<ExistingMcpPluginConfig> const& previous);

} // namespace tarvex::mcp

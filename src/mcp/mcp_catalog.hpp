#pragma once
// The MCP catalogue: the 31 curated entries, then the registry entries of the last successful
// sync (held in memory only), each id once; and the same list completed with the configured
// plugins of mcp_plugin_configs, each with its install status and tool count.

#include "core/json.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::storage {
class StorageEngine;
class Row;
}

namespace tarvex::mcp {

enum class McpPluginInstallStatus : std::uint8_t { Market, Draft, Enabled, NeedsConfig, Failed, Unavailable };
// The market's name for the same states.
using McpCatalogStatus = McpPluginInstallStatus;

enum class McpRiskLevel : std::uint8_t { Low, Medium, High, Critical };
[[nodiscard]] std::string_view mcp_risk_level_text(McpRiskLevel level);
// Exactly "low", "medium" or "critical"; every other text, "high" included, is high.
[[nodiscard]] McpRiskLevel parse_mcp_risk_level(std::string_view text);

// The market's name for the same vocabulary: the `status` of a catalogue entry.
using McpCatalogEntryStatus = McpPluginInstallStatus;

// The `status` of a connection test's reply.
enum class McpPreflightStatus : std::uint8_t { Ready, NeedsDraft, MissingDependency, NeedsConfig, Unsupported };
[[nodiscard]] std::string_view mcp_preflight_status_text(McpPreflightStatus status);

[[nodiscard]] std::string_view mcp_plugin_install_status_text(McpPluginInstallStatus status);
// "draft", "needs_config", "failed"; "enabled" only with tools (else failed); anything else market.
[[nodiscard]] McpPluginInstallStatus parse_mcp_plugin_status(std::string_view status, std::uint64_t tool_count);

struct McpCatalogEntry {
    std::string id;
    std::string display_name;
    std::string description;
    std::string category;
    std::string provider;
    std::string official_status;
    std::string transport;
    std::string auth_type;
    std::vector<std::string> permissions;
    std::vector<std::string> source_urls;
    std::string install_notes;
    McpRiskLevel risk_level = McpRiskLevel::High;
    McpPluginInstallStatus install_status = McpPluginInstallStatus::Market;
    std::uint64_t tool_count = 0;
    std::vector<std::string> required_dependencies;
    // What the entry runs, program first, as one list from where it is read to the child.
    std::vector<std::string> command_line;
    // Where the command line runs, for a row that names it (a bundle's plugin folder).
    std::optional<std::string> working_dir;
    // The list joined with blanks, for display only: a word may hold a blank, so it is never
    // taken apart again.
    std::optional<std::string> command_preview;
    std::optional<std::string> remote_url;
    bool requires_approval = true;
    // Converted from the open registry (not part of the JSON form): its tools are unknown, so
    // every call asks.
    bool from_registry = false;
    // A row that an install of the catalogue entry did not write (an import, a bundle): it runs
    // its own command line, which no catalogue text replaces.
    bool own_launch = false;
};

// The words joined with one blank; none for no words.
[[nodiscard]] std::optional<std::string> mcp_command_preview(std::vector<std::string> const& command_line);

// {"id","displayName","description","category","provider","officialStatus","transport",
//  "riskLevel","authType","requiredDependencies","permissions","sourceUrls","commandPreview",
//  "remoteUrl","installNotes","status","toolCount","requiresApproval"}, in this order.
[[nodiscard]] nlohmann::ordered_json mcp_catalog_entry_json(McpCatalogEntry const& entry);

// One row of the installed-plugin query (columns read by name) as a catalogue entry: texts as
// stored, the two lists parsed, a negative count read as 0, the status from the status text and
// the count; a row not written from the catalogue carries its own command and arguments as its
// command line. A failure is the column's or the JSON reader's text.
[[nodiscard]] Result<McpCatalogEntry> decode_installed_mcp_plugin_row(storage::Row const& row);

// One input a plugin needs before it can start.
struct McpRequiredInput {
    std::string key;
    std::string label;
    std::string input_type; // "secret", "text", "path" or "url"
    bool required = false;
    bool secret = false;
    std::string help;
};

// How a plugin is launched and what it still needs, as the market shows it.
struct McpConfigDraft {
    std::string plugin_id;
    std::string server_name;
    std::string transport;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::vector<std::string> env_placeholders;
    std::vector<McpRequiredInput> required_inputs;
    std::string approval_policy;
    bool requires_secret_storage = false;
    std::vector<std::string> notes;
};

[[nodiscard]] nlohmann::ordered_json mcp_config_draft_json(McpConfigDraft const& draft);
// The draft from the catalogue alone: the entry's command line as command and arguments
// (placeholders kept), the inputs of the entry's authentication and id, its approval policy and
// notes.
[[nodiscard]] McpConfigDraft mcp_catalog_required_inputs(McpCatalogEntry const& entry);
// (input key, environment name) pairs of the entry's template, in its order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> mcp_credential_env_bindings(McpCatalogEntry const& entry);

// The curated entries in their fixed order.
[[nodiscard]] std::vector<McpCatalogEntry> const& builtin_mcp_catalog();
// The curated entries, then the cached registry entries; the first entry of an id wins.
[[nodiscard]] Result<std::vector<McpCatalogEntry>> current_mcp_catalog();
// Replaces the registry cache with the first `limit` - 31 entries (none when limit <= 31); the
// catalogue afterwards.
[[nodiscard]] Result<std::vector<McpCatalogEntry>> store_remote_mcp_catalog(std::vector<McpCatalogEntry> entries,
                                                                            std::size_t limit);
// The catalogue completed with every mcp_plugin_configs row (rows the catalogue lacks are
// decoded into entries of their own) and each row's status and tool count. A row that an install
// of the catalogue entry did not write (an import, a bundle) stands in its id's place as its own
// entry, its own command line and preview, whatever catalogue entry has that id. A failing query or
// row is `other` with its text.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<McpCatalogEntry>>>
list_installed_mcp_plugins(std::shared_ptr<storage::StorageEngine> storage, std::vector<McpCatalogEntry> catalog);
// The entries in "draft", "enabled", "needs_config" or "failed", in catalogue order.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<McpCatalogEntry>>>
list_configured_mcp_plugins(std::shared_ptr<storage::StorageEngine> storage);

} // namespace tarvex::mcp

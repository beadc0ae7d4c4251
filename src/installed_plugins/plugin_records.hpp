#pragma once
// The records that the plugin market and plugin installation share: where a plugin comes from,
// its components and readiness, the install lock of an installed plugin, the market entry shown
// to the front-end and the arguments of the plugin commands. Writers emit every member in table
// order (absent optional texts as null, maps by key bytes); readers follow the lenient rules of
// the lock file: unknown keys skipped, a repeated known key, a missing required member or a
// wrong type fails, defaulted members take their defaults, and a record may also be the array
// of its members in order.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"

namespace tarvex::installed_plugins {

using ordered_json = nlohmann::ordered_json;

// The eleven kinds of part a plugin can hold; component lists are sorted in this order.
enum class PluginComponentKind : std::uint8_t { Skill, Extension, Prompt, Theme, Mcp, App, Agent, Command, Hook, Script, Asset };

inline constexpr std::array<std::string_view, 11> plugin_component_kind_names = {
    "skill", "extension", "prompt", "theme", "mcp", "app", "agent", "command", "hook", "script", "asset"};

[[nodiscard]] std::string_view write_plugin_component_kind(PluginComponentKind kind);
// Exact text; the error names the text found and the eleven members, a text the record readers
// quote whole.
[[nodiscard]] TextResult<PluginComponentKind> read_plugin_component_kind(std::string_view text);

struct PluginComponent {
    PluginComponentKind kind = PluginComponentKind::Skill;
    std::string path; // relative to the plugin folder, as declared ("./skills/")
    std::uint64_t count = 0;
    bool enabled = false;

    friend bool operator==(PluginComponent const&, PluginComponent const&) = default;
};

struct PluginSource {
    std::string marketplace;
    std::string repository;     // owner/name
    std::string repository_url; // web address
    std::string commit;
    std::string plugin_path; // "/" separators, no leading "./"
    bool official = false;

    friend bool operator==(PluginSource const&, PluginSource const&) = default;
};

enum class PluginReadinessStatus : std::uint8_t { Ready, NeedsAction, Blocked };

[[nodiscard]] std::string_view plugin_readiness_status_text(PluginReadinessStatus status);

struct PluginReadiness {
    PluginReadinessStatus status = PluginReadinessStatus::Ready;
    std::vector<std::string> messages;

    friend bool operator==(PluginReadiness const&, PluginReadiness const&) = default;
};

struct PluginOwnedFile {
    std::string path; // relative to the plugin folder, "/" separators
    std::string sha256;
    std::uint64_t bytes = 0;

    friend bool operator==(PluginOwnedFile const&, PluginOwnedFile const&) = default;
};

// The content of an installed plugin's "tarvex.lock.json"; 15 members.
struct PluginInstallLock {
    std::uint32_t schema_version = 2;
    std::string plugin_id;
    std::string name; // also the plugin's folder name
    std::string version;
    bool enabled = false;
    std::string installed_at;
    std::string updated_at;
    PluginSource source;
    std::string installation_policy;
    std::string authentication_policy;
    std::vector<PluginComponent> components;
    std::map<std::string, bool> component_states; // by component_state_key
    std::map<std::string, std::string> mcp_server_ids;
    std::string content_hash;
    std::vector<PluginOwnedFile> files;

    [[nodiscard]] bool has_component(PluginComponentKind kind) const;
    friend bool operator==(PluginInstallLock const&, PluginInstallLock const&) = default;
};

inline constexpr std::size_t plugin_market_entry_key_count = 27;
inline constexpr std::array<std::string_view, plugin_market_entry_key_count> plugin_market_entry_keys = {
    "id",          "name",          "displayName",      "version",        "description",
    "author",      "license",       "category",         "homepage",       "repository",
    "defaultPrompts", "logo",       "components",       "skillNames",     "mcpNames",
    "contentHash", "source",        "installationPolicy", "authenticationPolicy", "installed",
    "enabled",     "updateAvailable", "removedUpstream", "installedVersion", "installedCommit",
    "updateNotes", "readiness"};

// One plugin as the market shows it, with its installed state; 27 members.
struct PluginMarketEntry {
    std::string id;
    std::string name;
    std::string display_name;
    std::string version;
    std::string description;
    std::string author;
    std::string license;
    std::string category;
    std::optional<std::string> homepage;
    std::string repository;
    std::vector<std::string> default_prompts;
    std::optional<std::string> logo;
    std::vector<PluginComponent> components;
    std::vector<std::string> skill_names;
    std::vector<std::string> mcp_names;
    std::string content_hash;
    PluginSource source;
    std::string installation_policy;
    std::string authentication_policy;
    bool installed = false;
    bool enabled = false;
    bool update_available = false;
    bool removed_upstream = false;
    std::optional<std::string> installed_version;
    std::optional<std::string> installed_commit;
    std::vector<std::string> update_notes;
    PluginReadiness readiness;

    [[nodiscard]] bool has_component(PluginComponentKind kind) const;
    friend bool operator==(PluginMarketEntry const&, PluginMarketEntry const&) = default;
};

// The arguments of the installation commands.
struct PluginInstallRequest {
    std::string plugin_id;
    bool acknowledge_risks = false;
};
struct PluginPreflightRequest {
    std::string plugin_id;
};
struct PluginComponentStateRequest {
    std::string plugin_id;
    PluginComponentKind kind = PluginComponentKind::Skill;
    std::string path;
    bool enabled = false;
};

// One server of an exported MCP configuration document.
enum class McpConfigFileTransport : std::uint8_t { Stdio, Sse, StreamableHttp, Http };

struct McpConfigFileServer {
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> url;
    std::optional<McpConfigFileTransport> transport;
    std::map<std::string, std::string> headers;
    std::optional<bool> auto_connect;
};

// ---- writers: the JSON value in member order; dump(2) gives the pretty form of the files ----
[[nodiscard]] ordered_json to_json(PluginComponent const& component);
[[nodiscard]] ordered_json to_json(PluginSource const& source);
[[nodiscard]] ordered_json write_plugin_readiness(PluginReadiness const& readiness);
[[nodiscard]] ordered_json to_json(PluginOwnedFile const& file);
[[nodiscard]] ordered_json to_json(PluginInstallLock const& lock);
[[nodiscard]] ordered_json to_json(PluginMarketEntry const& entry);
[[nodiscard]] ordered_json serialize_mcp_config_file_server(McpConfigFileServer const& server);

// ---- readers of parsed values; member readers take (value, pointer, document) ----
// Their failure is the JSON reader's text, which the lock, the snapshot and the command
// arguments quote whole after their own words ("插件 lock 无效: ", "插件市场快照无效: ").
using RecordPointer = json::json_pointer;
[[nodiscard]] TextResult<PluginComponent> read_plugin_component(json const& value, RecordPointer const& where,
                                                            JsonDocument const& document);
[[nodiscard]] TextResult<PluginSource> read_plugin_source(json const& value, RecordPointer const& where,
                                                      JsonDocument const& document);
[[nodiscard]] TextResult<PluginReadiness> read_plugin_readiness(json const& value, RecordPointer const& where,
                                                            JsonDocument const& document);
[[nodiscard]] TextResult<PluginInstallLock> read_plugin_install_lock_value(json const& value, RecordPointer const& where,
                                                                       JsonDocument const& document);
[[nodiscard]] TextResult<PluginMarketEntry> read_plugin_market_entry(json const& value, RecordPointer const& where,
                                                                 JsonDocument const& document);
// The command arguments, from the parsed arguments.
[[nodiscard]] TextResult<PluginInstallRequest> read_plugin_install_request(json const& value);
[[nodiscard]] TextResult<PluginPreflightRequest> read_plugin_preflight_request(json const& value);
[[nodiscard]] TextResult<PluginComponentStateRequest> read_plugin_component_state_request(json const& value);

// A record read from text: only white space around the value; the parser's or the reader's text.
[[nodiscard]] TextResult<PluginInstallLock> parse_plugin_install_lock(std::string_view text);

// The key of a component in componentStates: the kind's text, ":" and the path, lower-cased
// with full Unicode lower-casing.
[[nodiscard]] std::string component_state_key(PluginComponentKind kind, std::string_view path);
// Whether a component of an installed plugin is in use: the plugin is enabled and its switch,
// when there is one, is on.
[[nodiscard]] bool component_enabled(PluginInstallLock const& lock, PluginComponent const& component);
// The current UTC time, "+00:00" offset, fraction only as far as needed.
[[nodiscard]] std::string utc_now_rfc3339();

} // namespace tarvex::installed_plugins

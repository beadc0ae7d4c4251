#pragma once
// The .mcp.json document as the import reads it, and its two validators. An entry's validation is
// all or nothing: the first rule that fails ends it with one kind, naming no member. Nothing
// here does I/O or touches shared state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/skipped_item.hpp"
#include "mcp/import/validated_mcp_server.hpp"

namespace tarvex::mcp {

inline constexpr std::size_t max_mcp_json_bytes = 1'048'576;
// Arrays and objects nested in one another, the outermost counted.
inline constexpr std::size_t max_mcp_json_depth = 127;
inline constexpr std::size_t max_mcp_json_servers = 32;
inline constexpr std::size_t max_mcp_server_id_bytes = 128;
inline constexpr std::size_t max_mcp_server_args = 128;
// The longest command and the longest argument.
inline constexpr std::size_t max_mcp_command_bytes = 4096;

// Linux form of the path rule: absolute when it begins with "/".
[[nodiscard]] bool is_absolute_import_path(std::string_view path);

struct McpConfigServers {
    // Ascending byte order of id, each with replaces_existing_plugin false.
    std::vector<ValidatedMcpServer> servers;
    // The entries refused, by server id in the same order, each with the kind that refused it.
    std::vector<SkippedItem> skipped;
};
// A refused entry costs itself alone; the document is refused by its own rules, or with the
// first entry's kind when every entry is refused.
[[nodiscard]] McpValidated<McpConfigServers>
validate_mcp_config_root(std::string_view text, bool agent_origin, std::optional<std::string> const& base_dir);

[[nodiscard]] McpValidated<ValidatedMcpServer> validate_mcp_server_entry(std::string_view server_id,
                                                                        nlohmann::json const& entry, bool agent_origin,
                                                                        std::optional<std::string> const& base_dir);

// Absent, or the text of a member that must be a non-empty string ("invalid_field_type" else).
[[nodiscard]] McpValidated<std::optional<std::string>> read_optional_string_field(nlohmann::json const& entry,
                                                                                 std::string_view name);
[[nodiscard]] McpValidated<void> validate_stdio_command(std::string_view command);
[[nodiscard]] McpValidated<std::vector<std::string>> validate_mcp_server_args(nlohmann::json const* args);
// Version pins, package@version forms and "--package/--with/--from X" pairs, sorted, no repeats.
[[nodiscard]] std::vector<std::string> collect_explicit_dependency_overrides(std::vector<std::string> const& args);
[[nodiscard]] McpValidated<void> validate_mcp_remote_url(std::string_view url);

} // namespace tarvex::mcp

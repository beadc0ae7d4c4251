#pragma once
// The market's local connection test: whether an installed plugin's launch program is on this
// machine, without starting anything. The checks run in a fixed order and the first that
// applies decides.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mcp/launch/mcp_child_launch.hpp"
#include "mcp/mcp_catalog.hpp"

namespace tarvex::mcp {

struct McpConnectionTest {
    std::string plugin_id;
    McpPreflightStatus status = McpPreflightStatus::NeedsDraft;
    std::string message;
    std::vector<std::string> missing_dependencies;
    std::optional<std::string> command_preview;
};
// {"pluginId", "status", "message", "missingDependencies", "commandPreview"}.
[[nodiscard]] nlohmann::ordered_json mcp_connection_test_json(McpConnectionTest const& test);

// The program of a command line, as the launch would run it; none for an empty line or a blank
// program.
[[nodiscard]] std::optional<std::string> first_command_token(std::vector<std::string> const& command_line);

// Exactly "playwright", or beginning "bundle-": servers the program manages itself.
[[nodiscard]] bool is_host_managed_mcp_id(std::string_view id);

// The preflight of one loaded entry; `launch` is the managed runtime when there is one. A
// command line without a program fails with "MCP 插件启动命令无法解析: " + the display name.
[[nodiscard]] Result<McpConnectionTest> test_mcp_connection(McpCatalogEntry const& entry,
                                                            ManagedNpxLaunch const* launch);

// The "preflight" market event: "ok" for ready, "warn" otherwise, the test's message.
void record_mcp_preflight_event(McpConnectionTest const& test);

} // namespace tarvex::mcp

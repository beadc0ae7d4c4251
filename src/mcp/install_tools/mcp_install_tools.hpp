#pragma once
// The agent tools that install MCP servers through the same two-step import as the front-end:
// tarvex.mcp.install_config (a .mcp.json document) and tarvex.mcp.install_catalog (a catalogue
// entry turned into one). A first call prepares a preview and asks the host for the user's
// approval, showing what would run; only the host's approved continuation that carries the very
// summary the user saw applies it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mcp/import/mcp_config_import_service.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::mcp {

inline constexpr std::string_view mcp_install_config_tool = "tarvex.mcp.install_config";
inline constexpr std::string_view mcp_install_catalog_tool = "tarvex.mcp.install_catalog";
inline constexpr std::string_view mcp_install_source = "mcp_install";
inline constexpr std::string_view mcp_install_approval_refused = "MCP config preview requires trusted host approval";

// The input schema of a tool whose main argument is `main_argument`.
[[nodiscard]] nlohmann::json mcp_install_tool_schemas(std::string_view main_argument);

// The text the user approves: one line per server, its parts joined by "；", the last part the
// command line ("命令: ") or the address ("地址: ") it would connect to.
[[nodiscard]] std::string mcp_install_approval_summary(std::vector<ValidatedMcpServer> const& servers);
// "<Name> MCP" for one server, "<n> 个 MCP" otherwise.
[[nodiscard]] std::string mcp_install_display_target(std::vector<McpConfigImportPreviewServer> const& servers);

// The handler of either tool.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
run_mcp_install_tool(std::shared_ptr<McpConfigImportService> service, std::string_view tool_id,
                     nlohmann::json arguments, std::optional<tools::ToolCallContext> context);

// The standard document of a configured catalogue entry, from its mcp_plugin_configs row; a
// remote entry gets the header placeholder "${MCP_AUTHORIZATION}".
[[nodiscard]] boost::asio::awaitable<Result<std::string>> build_mcp_config_draft(McpConfigImportService& service,
                                                                                std::string plugin_id);

// Registers install_config, then install_catalog; the first failure ends the pass. The tools hold
// the service weakly: its owner keeps it alive.
[[nodiscard]] boost::asio::awaitable<Result<void>>
register_mcp_install_tools(tools::ToolRegistry& registry, std::shared_ptr<McpConfigImportService> service);

} // namespace tarvex::mcp

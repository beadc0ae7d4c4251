#pragma once
// The standard .mcp.json document written from configured servers: {"mcpServers": {name: entry}},
// names in byte order, each entry with its seven keys always present, indented by two spaces.

#include <string>
#include <vector>

#include "core/result.hpp"
#include "mcp/mcp_server_config.hpp"

namespace tarvex::mcp {

// The later of two configurations with one name wins. A streamable HTTP token becomes the
// "Authorization: Bearer <token>" header; the working directory and the tool policy are not
// written. Fails (internal) only when the JSON writer does, e.g. on text that is not UTF-8.
[[nodiscard]] Result<std::string> write_mcp_config_json(std::vector<McpServerConfig> const& configs);

} // namespace tarvex::mcp

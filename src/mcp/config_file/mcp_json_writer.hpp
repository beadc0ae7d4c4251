#pragma once
// The standard .mcp.json document written from configured servers: {"mcpServers": {name: entry}},
// names in byte order, indented by two spaces. A stdio entry holds "command", "args", "env",
// "transport" and "autoConnect"; a remote one "url", "transport", "headers" and "autoConnect".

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

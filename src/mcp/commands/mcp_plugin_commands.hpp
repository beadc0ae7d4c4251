#pragma once
// The MCP market's plugin commands: enable (its failure answers the classified failure record)
// and disable (its failure answers a plain text).

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::mcp::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> mcp_plugin_commands();

} // namespace tarvex::mcp::commands

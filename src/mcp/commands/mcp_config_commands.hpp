#pragma once
// The MCP configuration import and export commands. Prepare and apply fail with the import's
// failure record as a JSON object, export with the error's display text, and discard never fails.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::mcp::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> mcp_config_commands();

} // namespace tarvex::mcp::commands

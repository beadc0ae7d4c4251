#pragma once
// The MCP market's commands: the catalogue and its registry sync, the event list, drafts,
// the local preflight and the installed plugins. Every failure answers a plain text.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::mcp::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> mcp_market_commands();

} // namespace tarvex::mcp::commands

#pragma once
// The MCP OAuth commands: sign-in, status and revoke. Their failures answer as plain texts.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::mcp::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> mcp_oauth_commands();

} // namespace tarvex::mcp::commands

#pragma once
// The managed state the MCP lifecycle's commands hand to the area's services.

#include "dispatch/command.hpp"
#include "mcp/lifecycle/mcp_plugin_lifecycle.hpp"

namespace tarvex::mcp::commands {

// "storage", "secretStore", "manager" and the lifecycle lock; a missing one names itself.
[[nodiscard]] dispatch::CommandResult<McpLifecycleServices> lifecycle_services(dispatch::CommandContext& context);

} // namespace tarvex::mcp::commands

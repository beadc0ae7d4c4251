#pragma once
// The dedicated browser's commands: its status, disconnecting and forgetting it. Failures
// answer the client fault record of their operation.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::mcp::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> browser_chrome_commands();

} // namespace tarvex::mcp::commands

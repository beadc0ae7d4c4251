#pragma once
// The window and system commands: application info, data directory, showing the main window,
// opening local paths and editor references, and the LLM client's health.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::system::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> system_commands();

} // namespace tarvex::system::commands

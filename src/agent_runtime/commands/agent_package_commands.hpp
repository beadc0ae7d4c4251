#pragma once
// The runtime package commands: list, install, update, remove, enable and disable the coding
// agent's own packages through the package bridge.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::agent_runtime::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> agent_package_commands();

} // namespace tarvex::agent_runtime::commands

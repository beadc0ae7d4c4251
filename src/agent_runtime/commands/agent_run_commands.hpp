#pragma once
// The run commands: start a run, read a session's active run, cancel a run, the runtime state and
// the answers to extension-UI prompts.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> agent_run_commands();

} // namespace tarvex::commands

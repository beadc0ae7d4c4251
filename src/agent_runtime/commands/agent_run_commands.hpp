#pragma once
// The run commands: start a run, read a session's active run, cancel a run, queue steering and
// follow-up messages, abort a pending retry, compact a session, switch its automatic retry, the
// runtime state and the answers to extension-UI prompts.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::agent_runtime::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> agent_run_commands();

} // namespace tarvex::agent_runtime::commands

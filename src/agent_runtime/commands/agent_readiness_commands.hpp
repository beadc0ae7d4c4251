#pragma once
// The readiness command: prepares the runtime (doctor, legacy session migration, recovery pass)
// and answers its state.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::agent_runtime::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> agent_readiness_commands();

} // namespace tarvex::agent_runtime::commands

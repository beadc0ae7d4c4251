#pragma once
// The provider commands of the agent runtime: the providers it can use, one provider's models,
// and a bound session's route, model and thinking level.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::agent_runtime::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> agent_provider_commands();

} // namespace tarvex::agent_runtime::commands

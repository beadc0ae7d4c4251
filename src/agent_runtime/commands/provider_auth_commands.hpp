#pragma once
// The provider sign-in commands: sign a provider account in to the coding agent, check it, sign
// it out, and list the sign-in methods of the agent's providers, each through one run of the
// sign-in helper. Their failures answer the error's display text.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::agent_runtime::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> provider_auth_commands();

} // namespace tarvex::agent_runtime::commands

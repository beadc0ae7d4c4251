#pragma once
// The provider commands: catalogue, accounts, connection test, model discovery and routes. Their
// failures answer with the error's display text.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::llm::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> llm_provider_commands();

} // namespace tarvex::llm::commands

#pragma once
// The AI assistant's command: assistant_fallback_process. Its failures answer with the error's
// display text.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::ai_assistant::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> ai_assistant_commands();

} // namespace tarvex::ai_assistant::commands

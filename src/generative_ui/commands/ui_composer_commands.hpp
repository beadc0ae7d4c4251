#pragma once
// The composer command, the action command and the three approval answers.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::generative_ui::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> ui_composer_commands();

} // namespace tarvex::generative_ui::commands

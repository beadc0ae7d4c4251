#pragma once
// The UI artifact commands: list, get, delete, create, bound data and patch. All run as tasks
// and answer failures with the client fault record of the failing step's operation.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::generative_ui::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> ui_artifact_commands();

} // namespace tarvex::generative_ui::commands

#pragma once
// The workflow designer's commands. All run as tasks and answer their failures as plain texts.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::workflow_designer::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> workflow_designer_commands();

} // namespace tarvex::workflow_designer::commands

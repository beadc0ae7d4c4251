#pragma once
// The HTML workflow runtime's commands: its status and the package export.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::workflow_html_runtime::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> workflow_html_runtime_commands();

} // namespace tarvex::workflow_html_runtime::commands

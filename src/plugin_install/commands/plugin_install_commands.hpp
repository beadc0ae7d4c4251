#pragma once
// The plugin installation's front-end commands: the six state-changing commands of the frame,
// the preflight and the installed list.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::plugin_install::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> plugin_install_commands();

} // namespace tarvex::plugin_install::commands

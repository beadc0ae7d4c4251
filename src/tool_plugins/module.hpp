#pragma once
// The tool plugins as the program assembles them: their registration at start-up and the status
// command.

#include "dispatch/module.hpp"

namespace tarvex::tool_plugins {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::tool_plugins

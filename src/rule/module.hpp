#pragma once
// The rule area (user nodes, scripts and rules) as the program assembles it: its commands.

#include "dispatch/module.hpp"

namespace tarvex::rule {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::rule

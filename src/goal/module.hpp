#pragma once
// The goal area as the program assembles it: its tool joins the built-in tools at start-up.

#include "dispatch/module.hpp"

namespace tarvex::goal {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::goal

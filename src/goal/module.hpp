#pragma once
// The goal area as the program assembles it: its commands, the approvals registry, and its tools
// joining the registry at start-up.

#include "dispatch/module.hpp"

namespace tarvex::goal {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::goal

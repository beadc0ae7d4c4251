#pragma once

#include "dispatch/module.hpp"

namespace tarvex::skills {

// The procedural skill store's start-up phase: it resolves the active profile's skill folders and
// hands the store's configuration to the memory core.
[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::skills

#pragma once

#include "dispatch/module.hpp"

namespace tarvex::memory {

// The memory store's start-up phase (the shared MemoryCore) and its entry commands.
[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::memory

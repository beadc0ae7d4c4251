#pragma once
// Source citations as the program assembles them: the three commands, no phase of their own.

#include "dispatch/module.hpp"

namespace tarvex::true_sources {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::true_sources

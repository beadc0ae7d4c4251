#pragma once
// The project context area as the program assembles it: the start-up release of sessions that a previous process claimed and never used.

#include "dispatch/module.hpp"

namespace tarvex::project_context {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::project_context

#pragma once
// The project context area as the program assembles it: the project, workspace, lease and
// project-session commands; the start-up release of sessions that a previous process claimed and
// never used; the permission state; the registration of the project context tools.

#include "dispatch/module.hpp"

namespace tarvex::project_context {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::project_context

#pragma once
// The workflow designer as the program assembles it: its twelve commands and the lock that its
// session lookups share.

#include "dispatch/module.hpp"

namespace tarvex::workflow_designer {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::workflow_designer

#pragma once
// The tools area as the program assembles it: the capability catalogue, restored from the snapshots of earlier runs.

#include "dispatch/module.hpp"

namespace tarvex::tools {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::tools

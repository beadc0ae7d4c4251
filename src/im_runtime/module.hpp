#pragma once
// The IM runtime as the program assembles it: the agent bridge started before the connector's
// manager, and at exit the connector stopped before the bridge's listener.

#include "dispatch/module.hpp"

namespace tarvex::im_runtime {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::im_runtime

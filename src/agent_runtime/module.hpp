#pragma once
// The agent runtime as the program assembles it: the service built at start-up, the session
// binding commands, and the stop of every runtime process at exit.

#include "dispatch/module.hpp"

namespace tarvex::agent_runtime {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::agent_runtime

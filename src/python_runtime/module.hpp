#pragma once
// The Python runtime as the program assembles it: the start-up clean-up of retired data, the
// installation locks and the runtime and pack commands.

#include "dispatch/module.hpp"

namespace tarvex::python_runtime {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::python_runtime

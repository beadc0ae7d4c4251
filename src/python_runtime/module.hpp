#pragma once
// The Python runtime as the program assembles it: the start-up clean-up of retired data.

#include "dispatch/module.hpp"

namespace tarvex::python_runtime {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::python_runtime

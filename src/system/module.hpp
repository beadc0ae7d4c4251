#pragma once
// The system area as the program assembles it: the window and system commands of the shell.

#include "dispatch/module.hpp"

namespace tarvex::system {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::system

#pragma once
// The settings area as the program assembles it: their commands and the phase that loads the settings record.

#include "dispatch/module.hpp"

namespace tarvex::config {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::config

#pragma once
// The storage area as the program assembles it: the phase that opens the database.

#include "dispatch/module.hpp"

namespace tarvex::storage {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::storage

#pragma once
// The account area as the program assembles it: its commands and the cloud session, which starts once the settings are loaded.

#include "dispatch/module.hpp"

namespace tarvex::auth {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::auth

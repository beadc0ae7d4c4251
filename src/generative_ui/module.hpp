#pragma once
// The generative UI area as the program assembles it: the artifact store's commands.

#include "dispatch/module.hpp"

namespace tarvex::generative_ui {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::generative_ui

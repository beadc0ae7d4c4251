#pragma once
// The AI assistant area as the program assembles it: its command and the hand-over of the
// assistant at the end of start-up.

#include "dispatch/module.hpp"

namespace tarvex::ai_assistant {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::ai_assistant

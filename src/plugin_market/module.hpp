#pragma once

#include "dispatch/module.hpp"

namespace tarvex::plugin_market {

// The plugin market's commands, and its start-up phase at the hand-over: the sync lock as
// managed state and the periodic sync task, spawned and never awaited.
[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::plugin_market

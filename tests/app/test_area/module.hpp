#pragma once
// An area of the tests' own, plugged in as any area is: one command and one start-up phase.

#include "dispatch/module.hpp"

namespace tarvex::test_area {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::test_area

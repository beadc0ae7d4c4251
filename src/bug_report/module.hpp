#pragma once
// The bug report area as the program assembles it: the phase that binds the reporter to the settings once they are loaded.

#include "dispatch/module.hpp"

namespace tarvex::bug_report {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::bug_report

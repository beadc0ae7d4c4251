#pragma once
// The bug report area as the program assembles it: its commands, and the phase that binds the
// reporter to the settings and to the launcher of automatic reports.

#include "dispatch/module.hpp"

namespace tarvex::bug_report {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::bug_report

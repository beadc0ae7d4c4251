#pragma once

#include "dispatch/module.hpp"

namespace tarvex::plugin_install {

// The plugin installation's commands: install, update, uninstall, enable, disable, component
// switches, preflight and the installed list.
[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::plugin_install

#include "plugin_install/module.hpp"

#include "plugin_install/commands/plugin_install_commands.hpp"

namespace tarvex::plugin_install {

dispatch::AreaModule module() { return {"plugin_install", commands::plugin_install_commands(), {}}; }

} // namespace tarvex::plugin_install

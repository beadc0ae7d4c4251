#include "system/module.hpp"

#include "system/commands/system_commands.hpp"

namespace tarvex::system {

dispatch::AreaModule module() { return {"system", commands::system_commands(), {}}; }

} // namespace tarvex::system

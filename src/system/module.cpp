#include "system/module.hpp"

#include "system/commands/system_commands.hpp"

namespace tarvex::commands::system {

dispatch::AreaModule module() { return {"system", system_commands(), {}}; }

} // namespace tarvex::commands::system

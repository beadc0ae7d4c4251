#pragma once
// The MCP area as the program assembles it: the connection manager and the MCP secret store,
// built at start-up and handed over as managed state, and the end of every live server's
// process tree at exit.

#include "dispatch/module.hpp"

namespace tarvex::mcp {

[[nodiscard]] dispatch::AreaModule module();

} // namespace tarvex::mcp

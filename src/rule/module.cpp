/*
 * Registers the user-node commands under the area name "rule".
 */
#include "rule/module.hpp"

#include "rule/commands/user_node_commands.hpp"

namespace tarvex::rule {

dispatch::AreaModule module() { return {"rule", commands::user_node_commands(), {}}; }

} // namespace tarvex::rule

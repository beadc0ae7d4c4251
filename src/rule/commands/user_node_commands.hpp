#pragma once
// The user-node commands of the rule area's table.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::rule::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> user_node_commands();

} // namespace tarvex::rule::commands

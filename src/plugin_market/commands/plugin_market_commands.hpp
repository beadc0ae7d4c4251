#pragma once
// The plugin market's front-end commands: sync, list, detail and icons. Every failure answers
// the client fault record; the failure text goes to the fault's log event only.

#include <span>

#include "dispatch/command.hpp"

namespace tarvex::plugin_market::commands {

[[nodiscard]] std::span<dispatch::CommandEntry const> plugin_market_commands();

} // namespace tarvex::plugin_market::commands

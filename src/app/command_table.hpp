#pragma once
// The command table: every command of the program by its exact name. Each area contributes
// its own entries; a command appears here only once its area is built.

#include <span>

#include "app/dispatch/command.hpp"

namespace tarvex::app {

[[nodiscard]] std::span<CommandEntry const> command_table();

} // namespace tarvex::app

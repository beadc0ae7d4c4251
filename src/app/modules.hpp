#pragma once
// The areas of the program, each by its module entry. Adding an area is one line in
// modules.cpp: its commands join the table and its phases join start-up at their own steps.

#include <span>

#include "core/result.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/module.hpp"

namespace tarvex::app {

[[nodiscard]] std::span<dispatch::AreaModule const> area_modules();

// The commands of the given modules; a name that two entries share is refused.
[[nodiscard]] Result<dispatch::CommandTable> build_command_table(std::span<dispatch::AreaModule const> modules);

} // namespace tarvex::app

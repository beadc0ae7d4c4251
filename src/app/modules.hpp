#pragma once
// The areas of the program, each by its module entry: their commands join the table and their
// phases join start-up at their own steps. An area records its module in its own CMakeLists.txt
// (tarvex_area_module); the list is generated from those records (tarvex_module_list) and
// linked into each program.

#include <span>

#include "core/result.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/module.hpp"

namespace tarvex::app {

// Defined by the program's generated list, in the order the areas were added.
[[nodiscard]] std::span<dispatch::AreaModule const> area_modules();

// The commands of the given modules; a name that two entries share is refused.
[[nodiscard]] Result<dispatch::CommandTable> build_command_table(std::span<dispatch::AreaModule const> modules);

} // namespace tarvex::app

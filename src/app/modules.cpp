#include "app/modules.hpp"

#include <vector>

namespace tarvex::app {

Result<dispatch::CommandTable> build_command_table(std::span<dispatch::AreaModule const> modules)
{
    std::vector<std::span<dispatch::CommandEntry const>> areas;
    for (auto const& module : modules)
        areas.push_back(module.commands);
    return dispatch::CommandTable::build(areas);
}

} // namespace tarvex::app

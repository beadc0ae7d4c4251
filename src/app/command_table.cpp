#include "app/command_table.hpp"

#include <vector>

#include "commands/config/settings_commands.hpp"
#include "commands/system/system_commands.hpp"

namespace tarvex::app {

std::span<CommandEntry const> command_table()
{
    static std::vector<CommandEntry> const table = [] {
        std::vector<CommandEntry> entries;
        for (auto area : {commands::system_commands(), commands::config_commands()})
            entries.insert(entries.end(), area.begin(), area.end());
        return entries;
    }();
    return table;
}

} // namespace tarvex::app

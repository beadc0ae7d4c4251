#include "app/command_table.hpp"

#include <vector>

#if __has_include("commands/config/config_commands.hpp")
#include "commands/config/config_commands.hpp"
#define TARVEX_HAS_CONFIG_COMMANDS 1
#endif
#include "commands/system/system_commands.hpp"

namespace tarvex::app {

std::span<CommandEntry const> command_table()
{
    static std::vector<CommandEntry> const table = [] {
        std::vector<CommandEntry> entries;
        for (auto area : {commands::system_commands(),
#ifdef TARVEX_HAS_CONFIG_COMMANDS
                          commands::config_commands()
#endif
             })
            entries.insert(entries.end(), area.begin(), area.end());
        return entries;
    }();
    return table;
}

} // namespace tarvex::app

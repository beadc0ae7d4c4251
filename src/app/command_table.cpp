/*
 * Joins the command entries of the areas into one table, built on the first call and shared by
 * later ones.
 */
#include "app/command_table.hpp"

#include <vector>

#include "commands/chat/chat_commands.hpp"
#include "commands/chat/chat_sync_commands.hpp"
#include "commands/auth/auth_commands.hpp"
#include "commands/config/settings_commands.hpp"
#include "commands/system/system_commands.hpp"

namespace tarvex::app {

std::span<CommandEntry const> command_table()
{
    // One line per area; an area's commands join the table when the area is built.
    static std::vector<CommandEntry> const table = [] {
        std::vector<CommandEntry> entries;
        // Entries keep this order of areas, and within an area its own order.
        std::span<CommandEntry const> const areas[] = {
            commands::system_commands(),
            commands::config_commands(),
            commands::auth_commands(),
            commands::chat_commands(),
            commands::chat_sync_commands(),
        };
        for (auto area : areas)
            entries.insert(entries.end(), area.begin(), area.end());
        return entries;
    }();
    // The returned span stays valid because the vector is static and const, so it never
    // reallocates.
    return table;
}

} // namespace tarvex::app

/*
 * Joins the chat commands and the chat sync commands, in that order, into one list built on the
 * first call and hands it out as the area "chat".
 */
#include "chat/module.hpp"

#include <array>
#include <vector>

#include "chat/commands/chat_commands.hpp"
#include "chat/commands/chat_sync_commands.hpp"

namespace tarvex::chat {

dispatch::AreaModule module()
{
    static std::vector<dispatch::CommandEntry> const commands = [] {
        std::vector<dispatch::CommandEntry> entries;
        for (auto part : {commands::chat_commands(), commands::chat_sync_commands()})
            entries.insert(entries.end(), part.begin(), part.end());
        return entries;
    }();
    return {"chat", commands, {}};
}

} // namespace tarvex::chat

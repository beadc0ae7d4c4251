/*
 * Joins the artifact commands and the composer commands, in that order, into one static list built
 * on the first call to module(), and returns it under the area's name, with an empty third member.
 */
#include "generative_ui/module.hpp"

#include <vector>

#include "core/async.hpp"
#include "generative_ui/commands/ui_artifact_commands.hpp"
#include "generative_ui/commands/ui_composer_commands.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::generative_ui {

dispatch::AreaModule module()
{
    static std::vector<dispatch::CommandEntry> const commands = [] {
        std::vector<dispatch::CommandEntry> entries;
        for (auto part : {commands::ui_artifact_commands(), commands::ui_composer_commands()})
            entries.insert(entries.end(), part.begin(), part.end());
        return entries;
    }();
    return {"generative_ui", commands, {}};
}

} // namespace tarvex::generative_ui

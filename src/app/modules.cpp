#include "app/modules.hpp"

#include <vector>

#include "agent_runtime/module.hpp"
#include "ai_assistant/module.hpp"
#include "auth/module.hpp"
#include "bug_report/module.hpp"
#include "chat/module.hpp"
#include "system/module.hpp"
#include "config/module.hpp"
#include "llm/module.hpp"
#include "project_context/module.hpp"
#include "storage/module.hpp"
#include "tools/module.hpp"
#include "tools/tool_plugins/module.hpp"

namespace tarvex::app {

std::span<dispatch::AreaModule const> area_modules()
{
    static dispatch::AreaModule const modules[] = {
        storage::module(),
        project_context::module(),
        config::module(),
        bug_report::module(),
        auth::module(),
        llm::module(),
        tools::module(),
        tools::tool_plugins::module(),
        agent_runtime::module(),
        chat::module(),
        commands::system::module(),
        ai_assistant::module(),
    };
    return modules;
}

Result<dispatch::CommandTable> build_command_table(std::span<dispatch::AreaModule const> modules)
{
    std::vector<std::span<dispatch::CommandEntry const>> areas;
    for (auto const& module : modules)
        areas.push_back(module.commands);
    return dispatch::CommandTable::build(areas);
}

} // namespace tarvex::app

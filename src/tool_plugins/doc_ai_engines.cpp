#include "tool_plugins/doc_ai_engines.hpp"

namespace tarvex::tool_plugins {

ToolPluginStatusEntry doc_ai_engine_status(std::string id, bool ready, std::string version)
{
    if (ready)
        return {std::move(id), "ready", std::move(version), "doc-ai 组件已安装"};
    return {std::move(id), "needsAction", std::move(version), "需要安装 Tarvex 专用 Python Runtime 和 doc-ai 组件"};
}

std::string office_skill_message(office_runtime::OfficeSkillStatus const& skill)
{
    if (skill.message)
        return *skill.message;
    return skill.display_name + " 已就绪";
}

ToolPluginStatusEntry office_capability_engine_status(std::string id, office_runtime::OfficeSkillStatus const* skill)
{
    if (!skill)
        return {std::move(id), "needsAction", "-", "能力状态不可用"};
    return {std::move(id), std::string(office_runtime::office_skill_readiness_text(skill->readiness)),
            skill->version.value_or("-"), office_skill_message(*skill)};
}

} // namespace tarvex::tool_plugins

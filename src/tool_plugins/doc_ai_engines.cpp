#include "tool_plugins/doc_ai_engines.hpp"

namespace tarvex::tool_plugins {

ToolPluginStatusEntry doc_ai_engine_status(std::string id, bool ready, std::string version)
{
    if (ready)
        return {std::move(id), "ready", std::move(version), "doc-ai 组件已安装"};
    return {std::move(id), "needsAction", std::move(version), "需要安装 Tarvex 专用 Python Runtime 和 doc-ai 组件"};
}

std::string_view office_status_kind(office_runtime::OfficeFormatState state)
{
    if (state == office_runtime::OfficeFormatState::Unavailable)
        return "needsAction";
    return office_runtime::office_format_state_text(state);
}

ToolPluginStatusEntry office_capability_engine_status(std::string id, office_runtime::OfficeFormatStatus const* row)
{
    if (!row)
        return {std::move(id), "needsAction", "-", "能力状态不可用"};
    return {std::move(id), std::string(office_status_kind(row->status)), row->version.value_or("-"),
            row->error_code.value_or(row->engine + " 已就绪")};
}

} // namespace tarvex::tool_plugins

#include "goal/ask_user_tool.hpp"

#include "tools/builtins/builtin_handlers.hpp"

namespace tarvex::goal {

namespace {

using json = nlohmann::json;

json closed_object(json properties, json required)
{
    return {{"type", "object"},
            {"properties", std::move(properties)},
            {"required", std::move(required)},
            {"additionalProperties", false}};
}

json input_schema()
{
    auto option = closed_object({{"label", {{"type", "string"}}}, {"value", {{"type", "string"}}}}, {"label", "value"});
    auto field = closed_object(
        {
            {"id", {{"type", "string"}}},
            {"label", {{"type", "string"}}},
            {"type",
             {{"type", "string"},
              {"enum", {"text", "textarea", "single_choice", "multi_choice", "boolean", "number", "file"}}}},
            {"required", {{"type", "boolean"}}},
            {"options",
             {{"type", "array"},
              {"description", "仅在 single_choice 或 multi_choice 有真实备选答案时提供；不要为 text/textarea 补选项，也不要用推荐/不知道/自定义凑数"},
              {"minItems", 1},
              {"maxItems", 3},
              {"items", std::move(option)}}},
            {"placeholder", {{"type", "string"}}},
            {"defaultValue", json::object()},
        },
        {"id", "label", "type"});
    return closed_object(
        {
            {"kind", {{"type", "string"}, {"description", "询问类型；ask_user V1 仅用于需求澄清，通常为 clarification"}}},
            {"title", {{"type", "string"}, {"description", "询问框标题"}}},
            {"description",
             {{"type", "string"},
              {"description", "给用户看的简短需求澄清说明；不得作为动作批准、权限批准或高风险操作确认"}}},
            {"fields",
             {{"type", "array"},
              {"description", "需要用户填写或选择的字段；每个字段代表一个问题"},
              {"minItems", 1},
              {"items", std::move(field)}}},
            {"submitLabel", {{"type", "string"}}},
            {"cancelLabel", {{"type", "string"}}},
            {"blocking", {{"type", "boolean"}}},
            {"payload", json::object()},
        },
        {"title", "fields"});
}

} // namespace

tools::RegisteredTool ask_user_tool_definition()
{
    return {tools::ProviderToolSource{"tarvex.builtins"},
            "ask_user",
            "当你需要用户补充信息、澄清需求细节或让用户在真实备选项中选择时必须调用此工具。不要在 assistant "
            "正文里直接提问；把问题放入 fields，让前端统一弹出询问框。本工具只用于需求澄清，不用于动作批准、权限批准或高风险"
            "操作确认；没有真实备选项时使用 text/textarea，不要补“推荐/不知道/自定义”等通用选项。",
            input_schema(),
            tools::ask_user_handler(),
            false,
            tools::ToolSourceCategory::Builtin};
}

} // namespace tarvex::goal

/*
 * Builds the project tools for agents from one table of texts and registers them. A call runs from
 * the tool's handler through task_of and call_tool to run_project_context_tool, which chooses its
 * answer by the number of allowed roots. The handlers share the permission state instead of
 * copying it, so a project added after registration counts from the next call on.
 */
#include "project_context/context_tools.hpp"

#include <array>

#include "core/async.hpp"
#include "project_context/project_permissions.hpp"

namespace tarvex::project_context {

namespace {

using nlohmann::json;

// The views point at string literals, so a handler can keep a copy of a row without owning any
// text.
struct ToolText {
    std::string_view name;
    std::string_view description;
    std::string_view property;
    std::string_view property_description;
    std::string_view default_task;
};

// The order of the rows is the order of registration. The property named in a row is both offered
// in the schema and read back by task_of.
constexpr std::array<ToolText, 3> tool_texts{{
    {"project_understand", "理解用户已添加的本地项目，并用大白话解释项目结构和关键入口", "question",
     "用户想了解的问题", "请解释这个项目"},
    {"project_find_risk", "检查用户已添加本地项目里可能影响使用的风险，并给出可读建议", "change",
     "用户准备做的改动或担心的问题", "检查项目风险"},
    {"project_explain_change_impact", "说明某个改动会影响用户已添加本地项目里的哪些地方", "change",
     "要评估影响的改动", "说明改动影响"},
}};

// For project_understand this gives an object with the one property "question", which is required,
// and no others allowed. json::array is spelled out so that a single name still becomes a list.
json parameter_schema(ToolText const& text)
{
    json property = {{"type", "string"}, {"description", text.property_description}};
    return {{"type", "object"},
            {"properties", {{std::string(text.property), std::move(property)}}},
            {"required", json::array({text.property})},
            {"additionalProperties", false}};
}

// The code-graph step: nothing is analysed yet, so every task answers the same notice.
json analyze_with_codegraph(LocalProjectPermissionState const&, std::string task)
{
    return {{"status", "unavailable"}, {"task", std::move(task)}, {"message", "项目理解服务暂时不可用，聊天会继续正常回答。"}};
}

// The call's string argument, unchanged; anything else falls back to the tool's own task.
std::string task_of(json const& arguments, ToolText const& text)
{
    if (arguments.is_object())
        if (auto found = arguments.find(text.property); found != arguments.end() && found->is_string())
            return found->get<std::string>();
    return std::string(text.default_task);
}

// Both parameters are taken by value, because the coroutine may run after the handler has returned
// and must own what it uses. Its result never holds an error: both notices are ordinary JSON
// values.
asio::awaitable<Result<json>> call_tool(std::shared_ptr<LocalProjectPermissionState const> projects, std::string task)
{
    co_return run_project_context_tool(*projects, std::move(task));
}

} // namespace

json run_project_context_tool(LocalProjectPermissionState const& projects, std::string task)
{
    // Counted anew on each call, so the answer changes as soon as the first root is granted or the
    // last one is removed.
    if (allowed_project_root_count(projects) == 0)
        return {{"status", "no_project"}, {"message", "请先通过聊天框左下角 + 添加本地项目。"}};
    return analyze_with_codegraph(projects, std::move(task));
}

std::vector<tools::RegisteredTool> project_context_tools(std::shared_ptr<LocalProjectPermissionState const> const& projects)
{
    std::vector<tools::RegisteredTool> registered;
    for (auto const& text : tool_texts) {
        tools::RegisteredTool tool;
        tool.source = tools::ProviderToolSource{std::string(project_context_tool_source)};
        tool.name = std::string(text.name);
        tool.description = std::string(text.description);
        tool.input_schema = parameter_schema(text);
        // The call context is dropped unread: the answer depends neither on the session nor its project.
        tool.handler = tools::make_tool_handler(
            [projects, text](json arguments, std::optional<tools::ToolCallContext>) {
                // The task is taken out before the coroutine is created, while the arguments still
                // exist. {"question": 5} yields the default task, but {"question": ""} yields the
                // empty string, because only the type is checked.
                return call_tool(projects, task_of(arguments, text));
            });
        // A call only reads the number of roots and changes nothing, so it runs without asking the
        // user.
        tool.requires_approval = false;
        tool.category = tools::ToolSourceCategory::Builtin;
        registered.push_back(std::move(tool));
    }
    return registered;
}

asio::awaitable<Result<void>> register_project_context_tools(tools::ToolRegistry& registry,
                                                             std::shared_ptr<LocalProjectPermissionState const> projects)
{
    auto tools = project_context_tools(projects);
    for (auto& tool : tools) {
        // Awaited one by one, which keeps the table's order in the registry.
        auto registered = co_await registry.register_legacy_tool(std::move(tool));
        CO_TRY(std::move(registered));
    }
    co_return Result<void>{};
}

} // namespace tarvex::project_context

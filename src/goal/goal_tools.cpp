#include "goal/goal_tools.hpp"

#include <limits>

#include "core/async.hpp"
#include "core/text.hpp"
#include "goal/goal_store.hpp"
#include "storage/storage.hpp"

namespace tarvex::goal {

namespace {

using json = nlohmann::json;
using Storage = std::shared_ptr<storage::StorageEngine const>;

constexpr std::string_view goal_id_description = "当前 Goal 的 id；省略时使用当前进行中的 Goal";

json closed_object(json properties, json required)
{
    return {{"type", "object"},
            {"properties", std::move(properties)},
            {"required", std::move(required)},
            {"additionalProperties", false}};
}

json text_property(std::string_view type, std::string_view description)
{
    return {{"type", type}, {"description", description}};
}

std::optional<std::string> given_goal_id(json const& arguments)
{
    if (!arguments.is_object())
        return std::nullopt;
    auto const found = arguments.find("goal_id");
    if (found == arguments.end() || !found->is_string())
        return std::nullopt;
    auto text = std::string(trim_unicode_whitespace(found->get_ref<std::string const&>()));
    if (text.empty())
        return std::nullopt;
    return text;
}

// An agent closes only the goal it works on: a named goal must be the active one, so that a
// call cannot complete or block the user's other goals.
boost::asio::awaitable<Result<std::string>> active_goal_for(json const& arguments, Storage storage)
{
    auto active = co_await get_active_goal(*storage);
    auto goal = CO_TRY(std::move(active));
    auto named = given_goal_id(arguments);
    if (named) {
        if (!goal || goal->id != *named)
            co_return std::unexpected(AppError::invalid_input("只能操作当前进行中的 Goal"));
        co_return std::move(*named);
    }
    if (!goal)
        co_return std::unexpected(AppError::invalid_input("当前没有进行中的 Goal"));
    co_return goal->id;
}

boost::asio::awaitable<Result<json>> update_progress_call(json arguments, Storage storage)
{
    auto resolved = co_await resolve_tool_goal_id(arguments, storage);
    auto id = CO_TRY(std::move(resolved));
    json index;
    if (arguments.is_object())
        if (auto const found = arguments.find("current_step_index"); found != arguments.end())
            index = *found;
    bool const integer = index.is_number_integer() &&
                         (!index.is_number_unsigned() ||
                          index.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!integer)
        co_return std::unexpected(AppError::invalid_input("current_step_index 必须是整数"));
    auto updated = co_await update_goal_progress(*storage, std::move(id), index.get<std::int64_t>());
    co_return to_json(CO_TRY(std::move(updated)));
}

boost::asio::awaitable<Result<json>> complete_call(json arguments, Storage storage)
{
    auto resolved = co_await active_goal_for(arguments, storage);
    auto id = CO_TRY(std::move(resolved));
    auto completed = co_await complete_goal(*storage, std::move(id));
    co_return to_json(CO_TRY(std::move(completed)));
}

boost::asio::awaitable<Result<json>> block_call(json arguments, Storage storage)
{
    auto resolved = co_await active_goal_for(arguments, storage);
    auto id = CO_TRY(std::move(resolved));
    std::string reason;
    if (arguments.is_object())
        if (auto const found = arguments.find("reason"); found != arguments.end() && found->is_string())
            reason = std::string(trim_unicode_whitespace(found->get_ref<std::string const&>()));
    if (reason.empty())
        co_return std::unexpected(AppError::invalid_input("reason 不能为空"));
    auto blocked = co_await block_goal(*storage, std::move(id), std::move(reason));
    co_return to_json(CO_TRY(std::move(blocked)));
}

using Call = boost::asio::awaitable<Result<json>> (*)(json, Storage);

// The handler hands its arguments to a free coroutine: nothing of the closure is used once the
// coroutine runs.
tools::ToolHandler handler_of(Call call, Storage storage)
{
    return tools::make_tool_handler(
        [call, storage = std::move(storage)](json arguments, std::optional<tools::ToolCallContext>) {
            return call(std::move(arguments), storage);
        });
}

tools::RegisteredTool goal_tool(std::string name, std::string description, json schema, Call call, Storage storage)
{
    return {tools::ProviderToolSource{std::string(goal_tool_provider)},
            std::move(name),
            std::move(description),
            std::move(schema),
            handler_of(call, std::move(storage)),
            false,
            tools::ToolSourceCategory::Builtin};
}

} // namespace

boost::asio::awaitable<Result<std::string>> resolve_tool_goal_id(json const& arguments, Storage storage)
{
    auto named = given_goal_id(arguments);
    if (named)
        co_return std::move(*named);
    auto active = co_await get_active_goal(*storage);
    auto goal = CO_TRY(std::move(active));
    if (!goal)
        co_return std::unexpected(AppError::invalid_input("当前没有进行中的 Goal"));
    co_return goal->id;
}

tools::RegisteredTool goal_update_progress_tool_definition(Storage storage)
{
    auto schema = closed_object(
        {{"goal_id", text_property("string", goal_id_description)},
         {"current_step_index", text_property("integer", "当前正在执行的步骤下标，从 0 开始")}},
        json::array({"current_step_index"}));
    return goal_tool("goal_update_progress", "更新当前 Goal 的执行步骤。完成某一步后调用；current_step_index 从 0 开始。",
                     std::move(schema), &update_progress_call, std::move(storage));
}

tools::RegisteredTool goal_complete_tool_definition(Storage storage)
{
    auto schema = closed_object({{"goal_id", text_property("string", goal_id_description)}}, json::array());
    return goal_tool("goal_complete", "当当前 Goal 已满足验收标准时，标记为 completed。", std::move(schema),
                     &complete_call, std::move(storage));
}

tools::RegisteredTool goal_block_tool_definition(Storage storage)
{
    auto schema = closed_object({{"goal_id", text_property("string", goal_id_description)},
                                 {"reason", text_property("string", "卡住原因，以及需要用户补充的信息")}},
                                json::array({"reason"}));
    return goal_tool("goal_block", "当当前 Goal 无法继续推进时，标记为 blocked，并写清楚需要用户补充什么。",
                     std::move(schema), &block_call, std::move(storage));
}

} // namespace tarvex::goal

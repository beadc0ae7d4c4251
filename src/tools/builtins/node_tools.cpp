/*
 * Offers an agent the list of preinstalled node ids and a way to file a rule draft against one of
 * them. Both tools rest on the same constant array, so an id that list_nodes returns is one
 * create_rule accepts. A draft passes through argument checks, gets a fresh id and is handed to
 * the storage writer; the agent is answered only once the write has finished. Nothing is kept here
 * between calls.
 */
#include "tools/builtins/node_tools.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "storage/core_writes.hpp"

namespace tarvex::tools {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view builtins_provider = "tarvex.builtins";

// Builds the quoted list for the unknown-node error, in the form ["document_ingest",
// "document_to_markdown", ...], so the agent can correct itself without another call. Ids are not
// escaped, so they must contain no quotes.
std::string node_id_list()
{
    std::string list = "[";
    for (std::size_t i = 0; i < PREINSTALLED_NODE_IDS.size(); ++i)
        list += (i > 0 ? ", \"" : "\"") + std::string(PREINSTALLED_NODE_IDS[i]) + "\"";
    return list + "]";
}

// Only a missing or null member becomes {}; a value of another type, such as an array, is passed
// on unchanged.
json object_member_or_empty(json const& arguments, char const* key)
{
    auto found = arguments.find(key);
    return found == arguments.end() || found->is_null() ? json::object() : *found;
}

std::int32_t draft_priority(json const& arguments)
{
    auto found = arguments.find("priority");
    if (found == arguments.end() || !found->is_number_integer())
        return rule_draft_default_priority;
    auto const value = found->get<std::int64_t>();
    // Out-of-range values fall back to the default instead of being clamped: 1000 gives 100, not
    // 999, while 0 is kept. The range is tested before narrowing, because 4294967301 cast to 32
    // bits would pass as 5.
    return value >= 0 && value <= 999 ? static_cast<std::int32_t>(value) : rule_draft_default_priority;
}

} // namespace

json run_list_nodes_tool(json const&)
{
    json nodes = json::array();
    for (auto id : PREINSTALLED_NODE_IDS)
        nodes.push_back(id);
    return json{{"count", PREINSTALLED_NODE_IDS.size()}, {"nodes", std::move(nodes)}};
}

asio::awaitable<Result<json>> run_create_rule_tool(storage::WriteActorHandle writer, json arguments)
{
    auto const* node = arguments.is_object() && arguments.contains("node_id") ? &arguments.at("node_id") : nullptr;
    if (!node || !node->is_string())
        co_return std::unexpected(AppError::internal("create_rule 缺少 node_id 字段"));
    // Copied out because `arguments` is moved into the answer at the end, where the id is still
    // needed.
    auto const node_id = node->get<std::string>();
    if (std::find(PREINSTALLED_NODE_IDS.begin(), PREINSTALLED_NODE_IDS.end(), node_id) == PREINSTALLED_NODE_IDS.end())
        co_return std::unexpected(AppError::internal("未知节点 " + node_id + "——必须是 " + node_id_list() + " 之一"));

    // With the node and the random tail this forms the draft's id: table_extract, 5000 ms and a
    // tail of 42 give "rule-draft-table_extract-5000-0000002a".
    auto const millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The random tail keeps two drafts of one millisecond apart.
    auto const review_queue_id =
        fmt::format("rule-draft-{}-{}-{:08x}", node_id, millis, static_cast<std::uint32_t>(random_u64()));
    // The schema requires a description, but this function does not: without a string here the
    // draft is named after its node.
    auto const description = arguments.find("description");
    storage::UpsertNodeRule draft{
        .id = review_queue_id,
        .node_category = node_id,
        .rule_type = "agent_draft",
        .name = description != arguments.end() && description->is_string() ? description->get<std::string>() : node_id,
        .match_conditions = object_member_or_empty(arguments, "match_conditions"),
        .action_payload = object_member_or_empty(arguments, "action_payload"),
        .priority = draft_priority(arguments),
        .created_by = "agent",
        .confirmed_by_user = false};
    // The id stored with the draft is the review_queue_id answered below, so the agent can refer
    // to the saved row.
    auto stored = co_await writer.submit(std::move(draft));
    if (!stored)
        co_return std::unexpected(std::move(stored).error());
    // `rule_draft` echoes the arguments as received, not as stored: a priority of 5000 is echoed
    // although the draft holds 100.
    co_return json{{"node_id", node_id},
                   {"note", "草案已保存，待用户确认后生效"},
                   {"review_queue_id", review_queue_id},
                   {"rule_draft", std::move(arguments)},
                   {"status", "draft_queued"}};
}

RegisteredTool list_nodes_tool_definition()
{
    // json::object() is spelled out because empty braces would produce null, which is no valid
    // "properties".
    json schema = {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}};
    auto handler = make_tool_handler([](json arguments, std::optional<ToolCallContext>) -> asio::awaitable<Result<json>> {
        co_return run_list_nodes_tool(arguments);
    });
    return {ProviderToolSource{std::string(builtins_provider)},
            "list_nodes",
            "列出当前平台所有预装的通用工作流节点 ID（文档 / 记录 / 分析 / 记忆）",
            std::move(schema),
            std::move(handler),
            false,
            ToolSourceCategory::Builtin};
}

RegisteredTool create_rule_tool_definition(storage::WriteActorHandle writer)
{
    // The priority limits and default repeat those of draft_priority; keep them in step.
    json schema = {
        {"type", "object"},
        {"additionalProperties", false},
        {"required", json::array({"node_id", "description"})},
        {"properties",
         {{"node_id", {{"type", "string"}, {"description", "目标节点 ID，必须是 list_nodes 返回值之一"}}},
          {"description", {{"type", "string"}, {"description", "规则的人类可读描述（如「客服退款请求进入人工确认」）"}}},
          {"match_conditions", {{"type", "object"}, {"description", "匹配条件 JSON，结构由节点 schema 决定"}}},
          {"action_payload", {{"type", "object"}, {"description", "命中后的动作载荷 JSON，结构由节点 schema 决定"}}},
          {"priority",
           {{"type", "integer"},
            {"description", "规则优先级（数字越小越优先），默认 100"},
            {"minimum", 0},
            {"maximum", 999}}}}},
    };
    // The lambda is no coroutine itself: it passes a copy of `writer` to run_create_rule_tool,
    // whose frame owns it, so a pending call does not depend on the lambda staying alive.
    auto handler = make_tool_handler(
        [writer = std::move(writer)](json arguments, std::optional<ToolCallContext>) { return run_create_rule_tool(writer, std::move(arguments)); });
    return {ProviderToolSource{std::string(builtins_provider)},
            "create_rule",
            "为指定工作流节点新建一条规则草案，落入审核队列等用户确认后生效",
            std::move(schema),
            std::move(handler),
            false,
            ToolSourceCategory::Builtin};
}

} // namespace tarvex::tools

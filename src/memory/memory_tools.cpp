/*
 * Turns agent tool calls into memory batches and history searches. Each definition function
 * bundles a name, a description, an input schema and a handler, and the registration coroutine
 * hands both bundles to the registry. On a call the handler demands a runtime context, parses the
 * JSON arguments into a typed request, passes it to the batch or search code and converts the
 * outcome back to JSON. Nothing is kept here between calls except the shared core that each
 * handler captures.
 */
#include "memory/memory_tools.hpp"

#include "memory/memory_core.hpp"
#include "memory/memory_tool.hpp"
#include "memory/session_search.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::memory {

namespace {

using json = nlohmann::json;

// Without a maximum the key is left out altogether: integer_between(1) accepts 1 and everything
// above, while integer_between(0, 100) writes both bounds.
json integer_between(std::int64_t minimum, std::optional<std::int64_t> maximum = std::nullopt)
{
    json schema{{"type", "integer"}, {"minimum", minimum}};
    if (maximum)
        schema["maximum"] = *maximum;
    return schema;
}

json string_type() { return json{{"type", "string"}}; }

json string_list() { return json{{"type", "array"}, {"items", string_type()}}; }

// Objects are sorted maps, so every schema serialises with its keys in byte order.
json memory_schema()
{
    // The schema does not say which fields belong to which operation: {"operation": "delete"} with
    // no id still satisfies it.
    json operation_properties{
        {"operation",
         {{"type", "string"},
          {"enum", json::array({"add", "replace", "delete", "merge", "deduplicate", "compact"})}}},
        {"kind", {{"type", "string"}, {"enum", json::array({"user", "memory"})}}},
        {"content", string_type()},
        {"confidence", integer_between(0, 100)},
        {"id", string_type()},
        {"expectedRevision", integer_between(1)},
        {"permanent", {{"type", "boolean"}}},
        {"ids", string_list()},
        {"keepId", string_type()},
        {"removeIds", string_list()},
        {"sourceIds", string_list()},
        {"expectedRevisions", {{"type", "object"}, {"additionalProperties", integer_between(1)}}},
    };
    // Only the operation name is required, but unknown keys are refused, so a misspelled field
    // fails validation instead of being dropped.
    json operation{{"type", "object"},
                   {"properties", std::move(operation_properties)},
                   {"required", json::array({"operation"})},
                   {"additionalProperties", false}};
    json properties{
        {"idempotencyKey", string_type()},
        {"operations", {{"type", "array"}, {"minItems", 1}, {"maxItems", 100}, {"items", std::move(operation)}}},
    };
    return json{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", json::array({"idempotencyKey", "operations"})},
                {"additionalProperties", false}};
}

// Nothing is required, so {} is a valid search. Account and profile are not properties here, and
// additionalProperties false refuses a call that names them.
json session_search_schema()
{
    json properties{
        {"query", string_type()},       {"sessionId", string_type()},     {"messageId", string_type()},
        {"projectId", string_type()},   {"limit", integer_between(1, 100)}, {"before", integer_between(0, 50)},
        {"after", integer_between(0, 50)},
    };
    return json{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
}

// The text tells its reader that writes need approval, so it has to change together with
// requires_approval in the definition below.
constexpr std::string_view memory_description =
    "原子管理长期 USER/MEMORY 记忆。支持 add、replace、delete、merge、deduplicate、compact；所有写入按当前会话账户/"
    "Profile/项目隔离，并需要审批。";
constexpr std::string_view session_search_description =
    "浏览最近会话、搜索历史消息、读取会话首尾，或围绕 messageId 前后滚动。FTS5 支持短语、AND、OR、NOT 与前缀 *，不调用 "
    "LLM。";

} // namespace

// The parameters are taken by value because a coroutine may outlive its caller's variables; the
// shared pointer in its frame keeps the core alive while the batch works on a plain reference to
// it.
boost::asio::awaitable<Result<json>> run_memory_tool(std::shared_ptr<MemoryCore const> core, json arguments,
                                                     std::optional<tools::ToolCallContext> context)
{
    // The context comes first: without it the arguments are not even read.
    if (!context)
        co_return std::unexpected(AppError::security_violation("memory 工具缺少受信运行时上下文"));
    auto request = JsonRead<MemoryToolRequest>::read(arguments);
    if (!request)
        co_return std::unexpected(AppError::invalid_input("memory 参数无效: " + request.error()));
    // The session id comes from the context, so no argument can point the batch at another
    // session.
    auto applied = co_await apply_memory_tool_batch(*core, context->chat_session_id, std::move(*request));
    auto result = CO_TRY(std::move(applied));
    // The batch result arrives as ordered_json; converting it to json sorts its keys.
    co_return json(memory_tool_batch_result_json(result));
}

boost::asio::awaitable<Result<json>> session_search_tool(std::shared_ptr<MemoryCore const> core, json arguments,
                                                         std::optional<tools::ToolCallContext> context)
{
    if (!context)
        co_return std::unexpected(AppError::security_violation("session_search 缺少受信运行时上下文"));
    // The scope is resolved before the arguments are read, so an unknown session is reported even
    // when the arguments are malformed too.
    auto resolved = co_await resolve_memory_tool_session_scope(*core, context->chat_session_id);
    auto scope = CO_TRY(std::move(resolved));
    auto request = JsonRead<SessionSearchRequest>::read(arguments);
    if (!request)
        co_return std::unexpected(AppError::invalid_input("session_search 参数无效: " + request.error()));
    // An agent may narrow the search to its own session's project, and to no other.
    if (request->project_id && (!scope.project_id || *scope.project_id != *request->project_id))
        co_return std::unexpected(AppError::security_violation("只能显式限制到当前会话项目"));
    // Account and profile are overwritten whatever the parsing left in them. A request without a
    // project stays without one: the session's project is not filled in.
    request->account_id = scope.account_id;
    request->profile_id = scope.profile_id;
    auto searched = co_await run_session_search(core->storage(), std::move(*request));
    auto hits = CO_TRY(std::move(searched));
    // Starting from an explicit array makes a search without hits answer [] instead of null.
    json out = json::array();
    for (auto const& hit : hits)
        out.push_back(json(session_search_hit_json(hit)));
    co_return out;
}

tools::RegisteredTool memory_tool_definition(std::shared_ptr<MemoryCore const> core)
{
    tools::RegisteredTool tool;
    tool.source = tools::ProviderToolSource{std::string(memory_tools_provider_id)};
    tool.name = "memory";
    tool.description = std::string(memory_description);
    tool.input_schema = memory_schema();
    // The closure owns one reference to the core and passes a copy to each call, so the handler
    // can run repeatedly and a running call does not depend on the closure.
    tool.handler = tools::make_tool_handler([core = std::move(core)](json arguments,
                                                                     std::optional<tools::ToolCallContext> context) {
        return run_memory_tool(core, std::move(arguments), std::move(context));
    });
    tool.requires_approval = true;
    tool.category = tools::ToolSourceCategory::Builtin;
    return tool;
}

tools::RegisteredTool session_search_tool_definition(std::shared_ptr<MemoryCore const> core)
{
    tools::RegisteredTool tool;
    tool.source = tools::ProviderToolSource{std::string(memory_tools_provider_id)};
    tool.name = "session_search";
    tool.description = std::string(session_search_description);
    tool.input_schema = session_search_schema();
    tool.handler = tools::make_tool_handler([core = std::move(core)](json arguments,
                                                                     std::optional<tools::ToolCallContext> context) {
        return session_search_tool(core, std::move(arguments), std::move(context));
    });
    // Searching changes no entries, so it runs without the approval that the memory tool asks for.
    tool.requires_approval = false;
    tool.category = tools::ToolSourceCategory::Builtin;
    return tool;
}

boost::asio::awaitable<Result<void>> build_memory_tool_definitions(tools::ToolRegistry& registry,
                                                                  std::shared_ptr<MemoryCore const> core)
{
    // The core is copied here because the second definition still needs it; that one takes the
    // last use and may move it.
    auto memory_tool = memory_tool_definition(core);
    auto registered = co_await registry.register_legacy_tool(std::move(memory_tool));
    CO_TRY(std::move(registered));
    auto search_tool = session_search_tool_definition(std::move(core));
    co_return co_await registry.register_legacy_tool(std::move(search_tool));
}

} // namespace tarvex::memory

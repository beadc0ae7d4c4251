/*
 * Builds the three skill tools, skills_list, skill_view and skill_manage, as JSON schemas plus
 * coroutine handlers and puts them in the tool registry. A call first turns its chat session id
 * into an account and a profile through the session's database row, and the skill paths are formed
 * from those two, never from the arguments. The two readers then do their file work on the
 * blocking pool, while skill_manage hands its arguments on as text to a store task. Handlers share
 * no mutable state here: each keeps its own context and copies it for every call.
 */
#include "skills/procedural/skill_tools.hpp"

#include <functional>

#include "core/async.hpp"
#include "core/text.hpp"
#include "skills/procedural/skill_listing.hpp"
#include "skills/procedural/skill_records.hpp"
#include "skills/procedural/skill_store_tasks.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::skills {

namespace {

using json = nlohmann::json;

constexpr std::string_view list_description =
    "列出和搜索当前 Profile 可见的 Skills 名称、描述、分类、来源、revision 与支持文件；不会加载正文。";
constexpr std::string_view view_description = "按需加载当前 Profile 可见 Skill 的正文或支持文件。";
constexpr std::string_view manage_description = "向当前 Profile 提交 Skill 修改候选；不会直接修改 Active Skill。";

// Where sessionId and messageId stand in the positional form of the request.
constexpr std::size_t session_id_position = 10;
// Read only when the array is long enough: twelve elements carry both ids, exactly eleven carry a
// session and no message.
constexpr std::size_t message_id_position = 11;

json string_type() { return json{{"type", "string"}}; }

// Objects are sorted maps, so every schema serialises with its keys in byte order.
json object_schema(json properties, std::optional<json> required)
{
    json schema{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    // Without required names the key is left out altogether, rather than written as null or an
    // empty list.
    if (required)
        schema["required"] = std::move(*required);
    return schema;
}

json list_schema() { return object_schema(json{{"query", string_type()}}, std::nullopt); }

json view_schema()
{
    return object_schema(json{{"skill", string_type()}, {"path", string_type()}}, json::array({"skill"}));
}

json manage_schema()
{
    json properties{
        {"operation",
         {{"type", "string"}, {"enum", json::array({"create", "patch", "edit", "delete", "write_file", "remove_file"})}}},
        {"skill", string_type()},          {"name", string_type()},     {"description", string_type()},
        {"path", string_type()},           {"content", string_type()},  {"oldText", string_type()},
        {"newText", string_type()},        {"idempotencyKey", string_type()},
        {"expectedRevision", string_type()}, {"sessionId", string_type()}, {"messageId", string_type()},
        {"reason", string_type()},
    };
    // Only these four are demanded by the schema. The other fields depend on the operation, which
    // the schema does not express, so a call that fits it can still be refused when the request is
    // read.
    return object_schema(std::move(properties), json::array({"operation", "skill", "idempotencyKey", "reason"}));
}

// The calling session stands in for the source; values of the wrong type are left for the
// request reader to refuse.
void bind_source_to_session(json& arguments, std::string const& session_id)
{
    // Works on one session value and an optional message, so the object and positional forms share
    // the same rule. With the calling session s1, a request naming s2 and message m ends as s1 and
    // null; one naming s1, or none, keeps m.
    auto rebind = [&session_id](json& session, json* message) {
        if (!session.is_null() && !session.is_string())
            return;
        // The comparison must come before the overwrite below, or a foreign session could no
        // longer be told from the caller's and its message id would be kept.
        if (session.is_string() && session.get_ref<std::string const&>() != session_id && message)
            *message = nullptr;
        session = session_id;
    };
    if (arguments.is_object()) {
        // A copy, because indexing a missing key would insert a null into the arguments.
        json session = arguments.contains("sessionId") ? arguments["sessionId"] : json();
        json* message = arguments.contains("messageId") ? &arguments["messageId"] : nullptr;
        rebind(session, message);
        // A session of the wrong type, such as the number 7, fails this test and stays in the
        // arguments as it came.
        if (session.is_string() || !arguments.contains("sessionId"))
            arguments["sessionId"] = std::move(session);
    } else if (arguments.is_array() && arguments.size() > session_id_position) {
        json* message = arguments.size() > message_id_position ? &arguments[message_id_position] : nullptr;
        rebind(arguments[session_id_position], message);
    }
}

tools::RegisteredTool tool_record(std::string_view name, std::string_view description, json schema,
                                  tools::ToolHandler handler)
{
    tools::RegisteredTool tool;
    tool.source = tools::ProviderToolSource{std::string(skill_tools_provider_id)};
    tool.name = std::string(name);
    tool.description = std::string(description);
    tool.input_schema = std::move(schema);
    tool.handler = std::move(handler);
    // Holds for skill_manage too, whose result is a candidate and not a changed skill.
    tool.requires_approval = false;
    tool.category = tools::ToolSourceCategory::Builtin;
    return tool;
}

} // namespace

SkillToolContext clone_skill_tool_context(SkillToolContext const& context) { return context; }

boost::asio::awaitable<Result<std::optional<SessionSkillScope>>>
read_session_skill_scope(std::shared_ptr<storage::StorageEngine const> storage, std::string session_id)
{
    std::vector<json> params{std::move(session_id)};
    using Scope = std::optional<SessionSkillScope>;
    // Named: g++ 12 destroys a closure converted inside a co_await expression twice.
    std::function<Result<Scope>(storage::Connection&)> query =
        [params = std::move(params)](storage::Connection& connection) -> Result<Scope> {
        // There are three outcomes: no row gives an empty optional, a null owner becomes the local
        // account, and a null profile, which has no fallback in the query, ends below as a storage
        // error.
        auto row = TRY(connection.query_row("SELECT COALESCE(owner_user_id, '__local__'), memory_profile_id\n"
                                            "             FROM chat_sessions WHERE id=?",
                                            params));
        if (!row)
            return Scope();
        auto const* account = row->size() > 1 ? std::get_if<std::string>(&row->at(0)) : nullptr;
        auto const* profile = row->size() > 1 ? std::get_if<std::string>(&row->at(1)) : nullptr;
        if (!account || !profile)
            return std::unexpected(AppError::storage("chat_sessions row without account or profile"));
        return Scope(SessionSkillScope{*account, *profile});
    };
    auto read = co_await storage->read<Scope>(std::move(query));
    co_return read;
}

boost::asio::awaitable<Result<ProfileSkillPaths>> resolve_skill_tool_scope(SkillToolContext context,
                                                                           std::optional<tools::ToolCallContext> call)
{
    // Trimming serves only the blank test. An id with spaces around it is looked up with them, and
    // so finds only a row stored that way.
    if (!call || trim_unicode_whitespace(call->chat_session_id).empty())
        co_return std::unexpected(AppError::invalid_input("Skill 工具缺少会话作用域"));
    // The storage pointer is copied and the context stays whole, since its roots and data folder
    // are needed after the lookup.
    auto reading = read_session_skill_scope(context.storage, call->chat_session_id);
    auto read = co_await std::move(reading);
    auto found = CO_TRY(std::move(read));
    if (!found)
        co_return std::unexpected(AppError::invalid_input("Skill 工具会话不存在"));
    SkillStoreConfig config{skills_root_dirs(context.skill_root_bases), std::move(context.app_data_dir), nullptr};
    co_return profile_skill_store_paths(config, found->account_id, found->profile_id);
}

boost::asio::awaitable<Result<json>> run_skills_list_tool(SkillToolContext context, json arguments,
                                                          std::optional<tools::ToolCallContext> call)
{
    // Taken before the context is moved from, which leaves its storage pointer null. The awaitable
    // made next is lazy: its parameters are moved in at the call, but its body starts only at the
    // co_await.
    auto& runtime = context.storage->runtime();
    auto resolving = resolve_skill_tool_scope(std::move(context), std::move(call));
    auto scoped = co_await std::move(resolving);
    auto paths = CO_TRY(std::move(scoped));
    std::optional<std::string> query;
    // On a value that is not an object find returns end, so such arguments, like a query of
    // another type, simply list without a filter.
    if (auto found = arguments.find("query"); arguments.is_object() && found != arguments.end() && found->is_string())
        query = found->get<std::string>();
    // The captured references point into this coroutine's frame, so the work has to be awaited
    // before the function returns.
    auto work = [&paths, &query] { return list_profile_skills(paths, query); };
    auto listed = co_await run_blocking(runtime, std::move(work));
    // Only the message survives: whatever kind of error the listing had, the caller gets invalid
    // input. Errors from resolving the scope keep their own kind.
    if (!listed)
        co_return std::unexpected(AppError::invalid_input(listed.error().message()));
    json skills = json::array();
    for (auto const& summary : *listed)
        skills.push_back(serialize_managed_skill_summary(summary));
    // When nothing is listed the answer is an object with an empty skills array, not an error.
    co_return json{{"skills", std::move(skills)}};
}

boost::asio::awaitable<Result<json>> run_skill_view_tool(SkillToolContext context, json arguments,
                                                         std::optional<tools::ToolCallContext> call)
{
    auto& runtime = context.storage->runtime();
    auto resolving = resolve_skill_tool_scope(std::move(context), std::move(call));
    auto scoped = co_await std::move(resolving);
    auto paths = CO_TRY(std::move(scoped));
    auto const skill = arguments.is_object() ? arguments.find("skill") : arguments.end();
    // The object test comes first, so the iterator is used only on an object. Unlike the optional
    // path below, which is ignored when it is not a string, a bad skill name ends the call.
    if (!arguments.is_object() || skill == arguments.end() || !skill->is_string())
        co_return std::unexpected(AppError::invalid_input("skill 必填"));
    std::optional<std::string> path;
    if (auto found = arguments.find("path"); found != arguments.end() && found->is_string())
        path = found->get<std::string>();
    auto const name = skill->get<std::string>();
    auto work = [&paths, &name, &path] { return read_skill_content(paths, name, path); };
    auto view = co_await run_blocking(runtime, std::move(work));
    if (!view)
        co_return std::unexpected(AppError::invalid_input(view.error().message()));
    co_return serialize_skill_view(*view);
}

boost::asio::awaitable<Result<json>> run_skill_manage_tool(SkillToolContext context, json arguments,
                                                           std::optional<tools::ToolCallContext> call)
{
    auto& runtime = context.storage->runtime();
    // Copied before the call is moved from. The empty fallback never reaches the arguments,
    // because resolving the scope fails without a call.
    auto const session_id = call ? call->chat_session_id : std::string();
    auto resolving = resolve_skill_tool_scope(std::move(context), std::move(call));
    auto scoped = co_await std::move(resolving);
    auto paths = CO_TRY(std::move(scoped));
    // Runs after the scope is resolved, so the id written into the arguments belongs to a session
    // that was found.
    bind_source_to_session(arguments, session_id);
    // The task takes text and parses it itself. The replace handler matters because dump throws on
    // invalid UTF-8 by default; here bad bytes become replacement characters, and other non-ASCII
    // text stays unescaped.
    auto pending = skill_manage_task(runtime, std::move(paths), arguments.dump(-1, ' ', false, json::error_handler_t::replace));
    auto proposed = co_await std::move(pending);
    if (!proposed)
        co_return std::unexpected(AppError::invalid_input(proposed.error().message()));
    co_return json(skill_candidate_json(*proposed));
}

boost::asio::awaitable<Result<void>> build_skill_tool_definitions(tools::ToolRegistry& registry,
                                                                  SkillToolContext context)
{
    // The closure is not mutable, so its context is const and outlives the call. Each call gets a
    // copy that the run function may move from, leaving the next call a full one.
    auto list_handler = tools::make_tool_handler(
        [owned = clone_skill_tool_context(context)](json arguments, std::optional<tools::ToolCallContext> call) {
            return run_skills_list_tool(clone_skill_tool_context(owned), std::move(arguments), std::move(call));
        });
    auto list_tool = tool_record("skills_list", list_description, list_schema(), std::move(list_handler));
    auto listed = co_await registry.register_legacy_tool(std::move(list_tool));
    // Returning here leaves the later tools unregistered, and nothing in this function takes back
    // those registered before.
    CO_TRY(std::move(listed));

    auto view_handler = tools::make_tool_handler(
        [owned = clone_skill_tool_context(context)](json arguments, std::optional<tools::ToolCallContext> call) {
            return run_skill_view_tool(clone_skill_tool_context(owned), std::move(arguments), std::move(call));
        });
    auto view_tool = tool_record("skill_view", view_description, view_schema(), std::move(view_handler));
    auto viewed = co_await registry.register_legacy_tool(std::move(view_tool));
    CO_TRY(std::move(viewed));

    // The last handler can take the context itself, as nothing after it needs one.
    auto manage_handler = tools::make_tool_handler(
        [owned = std::move(context)](json arguments, std::optional<tools::ToolCallContext> call) {
            return run_skill_manage_tool(clone_skill_tool_context(owned), std::move(arguments), std::move(call));
        });
    auto manage_tool = tool_record("skill_manage", manage_description, manage_schema(), std::move(manage_handler));
    auto managed = co_await registry.register_legacy_tool(std::move(manage_tool));
    co_return managed;
}

} // namespace tarvex::skills

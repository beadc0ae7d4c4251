#include "workflow_designer/workflow_sessions.hpp"

#include <functional>
#include <map>
#include <utility>

#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/binding_flow.hpp"
#include "agent_runtime/run_control.hpp"
#include "agent_runtime/run_records.hpp"
#include "chat/chat_writes.hpp"
#include "chat/session_store.hpp"
#include "config/settings_store.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"
#include "llm/provider/service.hpp"
#include "project_context/project_permissions.hpp"
#include "project_context/project_store.hpp"
#include "storage/storage.hpp"

namespace tarvex::workflow_designer {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using storage::Connection;

template <class T>
boost::asio::awaitable<WorkflowResult<T>> read_on_pool(storage::StorageEngine const& storage,
                                                       std::function<Result<T>(Connection&)> query)
{
    auto read = co_await storage.read<T>(std::move(query));
    if (!read)
        co_return std::unexpected(database_error_into_string(read.error()));
    co_return std::move(*read);
}

// none: no workflow row; else its draft revision pointer.
using DraftPointer = std::optional<std::optional<std::string>>;

Result<DraftPointer> read_draft_pointer(Connection& connection, std::string const& workflow_id)
{
    std::vector<json> params{workflow_id};
    auto row = TRY(connection.query_row("SELECT current_draft_revision_id FROM workflows WHERE id = ?", params));
    if (!row)
        return DraftPointer();
    return DraftPointer(TRY(row->optional_text("current_draft_revision_id")));
}

Result<std::optional<std::string>> read_first_id(Connection& connection, std::string const& sql,
                                                 std::vector<json> const& params)
{
    auto row = TRY(connection.query_row(sql, params));
    if (!row)
        return std::nullopt;
    return TRY(row->text("id"));
}

Result<ordered_json> read_workflow_continue_session(storage::Row const& row, std::string const& workflow_id)
{
    ordered_json out;
    out["workflowId"] = workflow_id;
    out["sessionId"] = TRY(row.text("session_id"));
    out["projectId"] = text_or_null<ordered_json>(TRY(row.optional_text("project_id")));
    out["projectName"] = text_or_null<ordered_json>(TRY(row.optional_text("project_name")));
    out["projectPath"] = text_or_null<ordered_json>(TRY(row.optional_text("project_path")));
    return out;
}

Result<std::optional<ordered_json>> read_continue_session(Connection& connection, std::string const& workflow_id,
                                                          std::optional<std::string> const& owner)
{
    auto owner_value = text_or_null(owner);
    std::vector<json> agent_params{workflow_id, owner_value, owner_value};
    auto agent = TRY(connection.query_row(
        "SELECT s.id AS session_id, s.project_id AS project_id, p.name AS project_name, p.root_path AS project_path "
        "FROM chat_sessions s JOIN chat_projects p ON p.id = s.project_id WHERE s.workflow_id = ? AND s.adapter_kind "
        "= 'agent' AND s.status = 'active' AND p.root_path NOT LIKE '%/workflow-workspaces/%' AND ((? IS NULL AND "
        "s.owner_user_id IS NULL) OR s.owner_user_id = ?) ORDER BY s.updated_at DESC LIMIT 1",
        agent_params));
    if (agent)
        return TRY(read_workflow_continue_session(*agent, workflow_id));
    std::vector<json> by_id{workflow_id};
    auto head = TRY(connection.query_row("SELECT created_from_chat_session_id FROM workflows WHERE id = ?", by_id));
    if (!head)
        return std::nullopt;
    auto source = TRY(head->optional_text("created_from_chat_session_id"));
    if (!source)
        return std::nullopt;
    // The source session is offered to its own account only.
    std::vector<json> source_params{*source, owner_value, owner_value};
    auto found = TRY(connection.query_row(
        "SELECT s.id AS session_id, s.project_id AS project_id, p.name AS project_name, p.root_path AS project_path "
        "FROM chat_sessions s LEFT JOIN chat_projects p ON p.id = s.project_id WHERE s.id = ? AND s.status = "
        "'active' AND ((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?)",
        source_params));
    if (!found)
        return std::nullopt;
    return TRY(read_workflow_continue_session(*found, workflow_id));
}

} // namespace

std::optional<std::string> workflow_owner_user_id(config::SettingsStore const& settings)
{
    return chat::current_owner_user_id(settings.read_app_settings().user_id);
}

boost::asio::awaitable<WorkflowResult<std::string>>
get_or_create_workflow_chat_session(storage::StorageEngine const& storage, WorkflowSessionLock& lock,
                                    std::string workflow_id, std::optional<std::string> title,
                                    std::optional<std::string> owner)
{
    auto locked = co_await lock.mutex().lock();
    if (!locked)
        co_return std::unexpected(format_app_error(locked.error()));
    auto guard = std::move(*locked);
    std::function<Result<std::optional<std::string>>(Connection&)> lookup =
        [workflow_id, owner](Connection& connection) {
            return read_first_id(connection,
                                 "SELECT id FROM chat_sessions WHERE workflow_id = ? AND status = 'active' AND " +
                                     std::string(owner_clause) + " ORDER BY updated_at DESC LIMIT 1",
                                 {workflow_id, text_or_null(owner), text_or_null(owner)});
        };
    auto found = co_await read_on_pool<std::optional<std::string>>(storage, std::move(lookup));
    if (!found)
        co_return std::unexpected(std::move(found).error());
    if (*found)
        co_return std::move(**found);
    // The workflow is read in the insert itself: a delete is another job of the writer, so the
    // session either comes before it (and is unlinked by it) or finds the workflow gone.
    auto session_id = new_uuid_v4();
    std::vector<json> params{session_id, text_or_null(owner), title ? json(*title) : json(nullptr), workflow_id};
    auto inserted = co_await workflow_write_actor_exec_counted(
        storage,
        "INSERT INTO chat_sessions (id, owner_user_id, title, workflow_id, revision_id, created_at, updated_at, "
        "status) SELECT ?, ?, ?, id, current_draft_revision_id, datetime('now'), datetime('now'), 'active' FROM "
        "workflows WHERE id = ?",
        std::move(params));
    if (!inserted)
        co_return std::unexpected(std::move(inserted).error());
    // A session linked to a workflow that does not exist would be linked to nothing.
    if (*inserted == 0)
        co_return std::unexpected(workflow_not_found_text(workflow_id));
    co_return session_id;
}

boost::asio::awaitable<WorkflowResult<ordered_json>>
resolve_workflow_continue_session(storage::StorageEngine const& storage, std::string workflow_id,
                                  std::optional<std::string> owner)
{
    std::function<Result<std::optional<ordered_json>>(Connection&)> query = [workflow_id, owner](Connection& c) {
        return read_continue_session(c, workflow_id, owner);
    };
    auto read = co_await read_on_pool<std::optional<ordered_json>>(storage, std::move(query));
    if (!read)
        co_return std::unexpected(std::move(read).error());
    if (!*read)
        co_return ordered_json(nullptr);
    co_return std::move(**read);
}

std::string build_workflow_run_prompt(std::string const& name, std::optional<std::string> const& description,
                                      std::optional<std::string> const& draft_document)
{
    std::string prompt = "请在当前项目目录的真实文件上执行工作流「" + name + "」。\n";
    if (description) {
        auto trimmed = trim_unicode_whitespace(*description);
        if (!trimmed.empty())
            prompt.append(trimmed).append("\n");
    }
    if (draft_document) {
        auto trimmed = trim_unicode_whitespace(*draft_document);
        if (!trimmed.empty())
            prompt.append("\n工作流定义：\n```json\n").append(trimmed).append("\n```\n");
    }
    prompt.append("像真实员工一样：先查看目录里的实际文件、理解这个工作流要做的事，然后把它完整地干通并产出结果。");
    return prompt;
}

namespace {

struct WorkflowHead {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> draft_document;
};

Result<std::optional<WorkflowHead>> read_workflow_head(Connection& connection, std::string const& workflow_id)
{
    std::vector<json> params{workflow_id};
    auto row = TRY(connection.query_row("SELECT name, description, draft_document FROM workflows WHERE id = ?", params));
    if (!row)
        return std::nullopt;
    return WorkflowHead{TRY(row->text("name")), TRY(row->optional_text("description")),
                        TRY(row->optional_text("draft_document"))};
}

} // namespace

boost::asio::awaitable<WorkflowResult<std::string>>
open_workflow_run_session(storage::StorageEngine const& storage, WorkflowSessionLock& lock, std::string workflow_id,
                          std::string project_id, std::string workflow_name, std::optional<std::string> owner)
{
    auto locked = co_await lock.mutex().lock();
    if (!locked)
        co_return std::unexpected(format_app_error(locked.error()));
    auto guard = std::move(*locked);
    std::function<Result<std::optional<std::string>>(Connection&)> lookup = [workflow_id, project_id,
                                                                             owner](Connection& connection) {
        return read_first_id(connection,
                             "SELECT id FROM chat_sessions WHERE workflow_id = ? AND project_id = ? AND adapter_kind "
                             "= 'agent' AND status = 'active' AND " +
                                 std::string(owner_clause) + " ORDER BY updated_at DESC LIMIT 1",
                             {workflow_id, project_id, text_or_null(owner), text_or_null(owner)});
    };
    auto found = co_await read_on_pool<std::optional<std::string>>(storage, std::move(lookup));
    if (!found)
        co_return std::unexpected(std::move(found).error());
    if (*found)
        co_return std::move(**found);
    // The workflow's check, the insert with the project's check and the link are one job: a
    // delete of the workflow or of the project comes wholly before it or after it.
    chat::InsertChatSession row{new_uuid_v4(), owner, "运行 " + workflow_name, project_id, "agent", std::nullopt};
    auto session_id = row.id;
    std::function<Result<bool>(Connection&)> body = [row = std::move(row),
                                                     workflow_id](Connection& connection) -> Result<bool> {
        auto pointer = TRY(read_draft_pointer(connection, workflow_id));
        if (!pointer)
            return false;
        TRY(row.run(connection));
        std::vector<json> params{workflow_id, *pointer ? json(**pointer) : json(nullptr), row.id};
        TRY(connection.execute(
            "UPDATE chat_sessions SET workflow_id = ?, revision_id = ?, updated_at = datetime('now') WHERE id = ?",
            params));
        return true;
    };
    auto created = co_await storage.writer().run_job<bool>(storage::JobTransaction::Immediate, std::move(body));
    if (!created)
        co_return std::unexpected(app_error_into_string(created.error()));
    if (!*created)
        co_return std::unexpected(workflow_not_found_text(workflow_id));
    co_return session_id;
}

boost::asio::awaitable<WorkflowResult<ordered_json>> run_workflow_on_files(WorkflowRunServices services,
                                                                           std::string workflow_id,
                                                                           std::string folder_path,
                                                                           WorkflowRunOptions options)
{
    auto const& storage = *services.storage;
    // The folder the text names: the one bearing the blanks around it where one does, else the one
    // inside them.
    auto named = user_path(folder_path, PathUse::Read);
    if (!named)
        co_return std::unexpected(named.error().message());
    auto folder = std::move(*named).native();
    if (trim_unicode_whitespace(folder).empty())
        co_return std::unexpected(std::string("未选择文件夹"));
    std::function<Result<std::optional<WorkflowHead>>(Connection&)> head_query = [workflow_id](Connection& c) {
        return read_workflow_head(c, workflow_id);
    };
    auto head_read = co_await read_on_pool<std::optional<WorkflowHead>>(storage, std::move(head_query));
    if (!head_read)
        co_return std::unexpected(std::move(head_read).error());
    if (!*head_read)
        co_return std::unexpected(workflow_not_found_text(workflow_id));
    auto head = std::move(**head_read);

    auto validated = project_context::validate_project_folder(*services.permissions, folder);
    if (!validated)
        co_return std::unexpected(app_error_into_string(validated.error()));
    // Insert, touch or revive in one job: a folder whose project was deleted comes back, and two
    // first runs on one folder do not trip over the owner-and-root index.
    auto opened = co_await project_context::insert_project(storage, options.owner, validated->name,
                                                           validated->root_path);
    if (!opened)
        co_return std::unexpected(app_error_into_string(opened.error()));
    auto project = std::move(*opened);

    auto session = co_await open_workflow_run_session(storage, *services.lock, workflow_id, project.id, head.name,
                                                      options.owner);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    auto session_id = std::move(*session);
    auto prompt = build_workflow_run_prompt(head.name, head.description, head.draft_document);

    std::map<std::string, std::string> route_metadata{{"session_id", session_id}};
    auto routed = co_await llm::provider::resolve_session_route(*services.providers, std::move(route_metadata));
    if (!routed)
        co_return std::unexpected(app_error_into_string(routed.error()));
    auto route = std::move(*routed);

    agent_runtime::SessionBindRequest bind;
    bind.session_id = session_id;
    bind.model_route = route;
    bind.response_locale = "zh-CN";
    bind.permission_mode = options.permission_mode;
    auto bound = co_await agent_runtime::ensure_session_bound(*services.runtime, std::move(bind));
    if (!bound)
        co_return std::unexpected(app_error_into_string(bound.error()));

    agent_runtime::AgentRunRequest run;
    run.session_id = session_id;
    run.prompt = std::move(prompt);
    run.model_route = std::move(route);
    run.permission_mode = options.permission_mode;
    run.client_user_message_id = new_uuid_v4();
    run.client_assistant_message_id = new_uuid_v4();
    auto started = co_await agent_runtime::start_run(*services.runtime, std::move(run));
    if (!started)
        co_return std::unexpected(app_error_into_string(started.error()));

    ordered_json out;
    out["workflowId"] = workflow_id;
    out["projectId"] = project.id;
    out["projectName"] = project.name;
    out["projectPath"] = project.root_path;
    out["sessionId"] = session_id;
    out["executionId"] = started->execution_id;
    co_return out;
}

} // namespace tarvex::workflow_designer

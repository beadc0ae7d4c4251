#include "bug_report/submit/report_context.hpp"

#include <algorithm>
#include <functional>

#include "bug_report/redaction.hpp"
#include "core/ids.hpp"
#include "core/json_read.hpp"
#include "core/json_value.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::bug_report {

namespace {

using storage::Row;

constexpr std::string_view session_columns =
    "SELECT s.id, s.title, (SELECT content FROM chat_messages WHERE session_id = s.id AND role = 'user' "
    "ORDER BY created_at ASC LIMIT 1) AS preview, s.project_id, p.name AS project_name, p.root_path AS project_path, "
    "s.adapter_kind, s.adapter_session_id, s.workflow_id, s.message_count, s.updated_at "
    "FROM chat_sessions s LEFT JOIN chat_projects p ON p.id = s.project_id WHERE s.status = 'active' ";
constexpr std::string_view owner_condition = "AND ((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?)";

std::string const session_sql = std::string(session_columns) + "AND s.id = ? " + std::string(owner_condition);
std::string const recent_sessions_sql = std::string(session_columns) + "AND s.project_id = ? " +
                                        std::string(owner_condition) + " ORDER BY s.updated_at DESC LIMIT ?";
constexpr std::string_view project_sql =
    "SELECT id, name, root_path, updated_at, last_opened_at FROM chat_projects WHERE id = ? AND status = 'active' "
    "AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)";
constexpr std::string_view message_sql =
    "SELECT m.id, m.session_id, m.role, m.content, m.tool_calls, m.content_blocks, m.message_kind, m.metadata, "
    "m.token_usage, f.rating, m.reasoning_duration_ms, m.created_at FROM chat_messages m "
    "LEFT JOIN chat_message_feedback f ON f.message_id = m.id JOIN chat_sessions s ON s.id = m.session_id "
    "WHERE m.session_id = ? AND ((? IS NULL AND s.owner_user_id IS NULL) OR s.owner_user_id = ?) "
    "ORDER BY m.created_at DESC, m.rowid DESC LIMIT ?";
// The runs of the owner's sessions of the project, and of the session: the sessions are found
// first, each through its index, so that the runs read are theirs, not every run of the owner.
constexpr std::string_view run_sql =
    "SELECT r.id, s.project_id, a.chat_session_id AS session_id, r.status, a.working_directory AS working_dir, "
    "r.provider_id, r.model_id, r.stop_reason, r.error_category, r.created_at, r.updated_at, r.started_at, "
    "r.completed_at FROM chat_sessions s JOIN agent_sessions a ON a.chat_session_id = s.id "
    "JOIN agent_runs r ON r.agent_session_id = a.id "
    "WHERE s.id IN (SELECT id FROM chat_sessions WHERE ? IS NOT NULL AND project_id = ? AND owner_user_id IS ? "
    "UNION ALL SELECT id FROM chat_sessions WHERE ? IS NOT NULL AND id = ? AND owner_user_id IS ?) "
    "ORDER BY r.created_at DESC LIMIT ?";
// The run's audit rows through the index of the agent rows by execution id (the expression is the
// index's own); a detail that is not JSON names no run.
constexpr std::string_view audit_sql =
    "SELECT action, detail, created_at FROM audit_log WHERE action LIKE 'agent.%' "
    "AND CASE WHEN json_valid(detail) THEN json_extract(detail, '$.execution_id') END = ? "
    "ORDER BY created_at DESC, id DESC LIMIT 10";

std::optional<std::string> redacted(std::optional<std::string> const& text)
{
    return text ? std::optional(redact_text(*text)) : std::nullopt;
}

Result<BugReportSessionRow> read_session_row(Row const& row)
{
    BugReportSessionRow session;
    session.id = redact_text(TRY(row.text("id")));
    session.title = redacted(TRY(row.optional_text("title")));
    session.preview = redacted(TRY(row.optional_text("preview")));
    session.project_id = TRY(row.optional_text("project_id")); // redacted once the ownership check is done
    session.project_name = redacted(TRY(row.optional_text("project_name")));
    session.project_path = redacted(TRY(row.optional_text("project_path")));
    session.adapter_kind = redact_text(TRY(row.text("adapter_kind")));
    session.adapter_session_id = redacted(TRY(row.optional_text("adapter_session_id")));
    session.workflow_id = redacted(TRY(row.optional_text("workflow_id")));
    session.message_count = TRY(row.integer("message_count"));
    session.updated_at = TRY(row.text("updated_at"));
    return session;
}

// The run as stored (its id looks up the audit events) and as reported.
struct RunRows {
    std::string stored_id;
    BugReportAgentRunRow shown;
};

Result<RunRows> read_run_row(Row const& row)
{
    RunRows run;
    run.stored_id = TRY(row.text("id"));
    auto& shown = run.shown;
    shown.id = redact_text(run.stored_id);
    shown.project_id = redacted(TRY(row.optional_text("project_id")));
    shown.session_id = redact_text(TRY(row.text("session_id")));
    shown.status = redact_text(TRY(row.text("status")));
    shown.working_dir = redact_text(TRY(row.text("working_dir")));
    shown.provider_id = redact_text(TRY(row.text("provider_id")));
    shown.model_id = redact_text(TRY(row.text("model_id")));
    shown.stop_reason = redacted(TRY(row.optional_text("stop_reason")));
    shown.error_category = redacted(TRY(row.optional_text("error_category")));
    shown.created_at = TRY(row.text("created_at"));
    shown.updated_at = TRY(row.text("updated_at"));
    shown.started_at = TRY(row.optional_text("started_at"));
    shown.completed_at = TRY(row.optional_text("completed_at"));
    return run;
}

constexpr std::string_view message_log_target = "tarvex::chat::message";

// A stored JSON column: a text that does not parse is logged and dropped.
std::optional<json> stored_json(std::optional<std::string> const& text, std::string_view message)
{
    if (!text)
        return std::nullopt;
    auto parsed = parse_json_text(*text);
    if (!parsed) {
        log::warn(message_log_target, message, {{"error", parsed.error().message}});
        return std::nullopt;
    }
    return std::move(*parsed);
}

// A stored timestamp as RFC 3339 with "+00:00"; unreadable text is the current time, as the
// chat history reads it.
std::string report_timestamp(std::string_view stored)
{
    auto time = parse_sqlite_datetime_utc(stored);
    if (!time)
        time = parse_rfc3339_utc(trim_unicode_whitespace(stored));
    return format_rfc3339_utc(time.value_or(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now())),
                              UtcDesignator::ZeroOffset);
}

Result<BugReportMessageRow> read_message_row(Row const& row)
{
    BugReportMessageRow message;
    auto role = TRY(row.text("role"));
    constexpr std::string_view roles[] = {"user", "assistant", "system", "tool"};
    if (std::find(std::begin(roles), std::end(roles), role) == std::end(roles))
        return std::unexpected(AppError::other("未知的消息角色: " + role));
    auto kind = TRY(row.text("message_kind"));
    if (kind != "normal" && kind != "assistant_clarification")
        return std::unexpected(AppError::other("未知的消息类型: " + kind));
    message.id = redact_text(TRY(row.text("id")));
    message.role = std::move(role);
    message.message_kind = std::move(kind);
    message.content = redact_text(TRY(row.text("content")));
    message.has_tool_calls =
        stored_json(TRY(row.optional_text("tool_calls")), "message tool_calls 损坏，已忽略").has_value();
    (void)stored_json(TRY(row.optional_text("metadata")), "message metadata 损坏，已忽略");
    message.token_usage = stored_json(TRY(row.optional_text("token_usage")), "message token_usage 损坏，已忽略");
    message.feedback = redacted(TRY(row.optional_text("rating")));
    message.created_at = report_timestamp(TRY(row.text("created_at")));
    return message;
}

Result<std::optional<BugReportSelectedContext>> select_on(storage::Connection& connection,
                                                          std::optional<std::string> const& owner,
                                                          std::optional<SelectionId> const& project_id,
                                                          std::optional<SelectionId> const& session_id)
{
    json const owner_param = text_or_null(owner);
    BugReportSelectedContext context;
    context.selection = {project_id ? std::optional(project_id->shown) : std::nullopt,
                         session_id ? std::optional(session_id->shown) : std::nullopt, true};

    std::optional<std::string> session_project; // as stored
    if (session_id) {
        json const params[] = {json(session_id->lookup), owner_param, owner_param};
        auto rows = TRY(connection.query(session_sql, params));
        if (rows.empty())
            return std::unexpected(AppError::invalid_input("对话不存在"));
        auto session = TRY(read_session_row(rows.front()));
        session_project = session.project_id;
        session.project_id = redacted(session.project_id);
        context.session = std::move(session);
        if (project_id && (!session_project || *session_project != project_id->lookup))
            return std::unexpected(AppError::invalid_input("选择的对话不属于该项目"));
    }

    std::optional<std::string> project_lookup = project_id ? std::optional(project_id->lookup) : session_project;
    if (project_lookup) {
        json const params[] = {json(*project_lookup), owner_param, owner_param};
        auto rows = TRY(connection.query(project_sql, params));
        if (rows.empty())
            return std::unexpected(AppError::invalid_input("项目不存在"));
        auto const& row = rows.front();
        context.project = BugReportProjectRow{redact_text(TRY(row.text("id"))), redact_text(TRY(row.text("name"))),
                                              redact_text(TRY(row.text("root_path"))), TRY(row.text("updated_at")),
                                              TRY(row.optional_text("last_opened_at"))};
        json const recent_params[] = {json(*project_lookup), owner_param, owner_param,
                                      json(report_recent_sessions_limit)};
        auto recent = TRY(connection.query(recent_sessions_sql, recent_params));
        context.recent_project_sessions = TRY(storage::map_rows(recent, [](Row const& session_row) {
            auto session = read_session_row(session_row);
            if (session)
                session->project_id = redacted(session->project_id);
            return session;
        }));
    }

    if (session_id) {
        json const params[] = {json(session_id->lookup), owner_param, owner_param, json(report_messages_limit)};
        auto rows = TRY(connection.query(message_sql, params));
        context.recent_messages = TRY(storage::map_rows(rows, read_message_row));
        std::reverse(context.recent_messages.begin(), context.recent_messages.end());
    }

    auto const session_lookup = session_id ? std::optional(session_id->lookup) : std::nullopt;
    json const run_params[] = {text_or_null(project_lookup), text_or_null(project_lookup), owner_param,
                               text_or_null(session_lookup), text_or_null(session_lookup), owner_param,
                               json(report_runs_limit)};
    auto run_rows = TRY(connection.query(run_sql, run_params));
    auto runs = TRY(storage::map_rows(run_rows, read_run_row));

    for (auto const& run : runs) {
        if (context.agent_audit_events.size() >= report_audit_events_limit)
            break;
        // The stored id, not its redacted form: a redacted id would find nothing.
        json const params[] = {json(run.stored_id)};
        auto rows = TRY(connection.query(audit_sql, params));
        for (auto const& row : rows) {
            if (context.agent_audit_events.size() >= report_audit_events_limit)
                break;
            context.agent_audit_events.push_back({run.shown.id, redact_text(TRY(row.text("action"))),
                                                  redacted(TRY(row.optional_text("detail"))),
                                                  TRY(row.text("created_at"))});
        }
    }
    for (auto& run : runs)
        context.agent_runs.push_back(std::move(run.shown));

    context.truncated = context.recent_messages.size() == static_cast<std::size_t>(report_messages_limit) ||
                        context.recent_project_sessions.size() == static_cast<std::size_t>(report_recent_sessions_limit) ||
                        context.agent_runs.size() == static_cast<std::size_t>(report_runs_limit) ||
                        context.agent_audit_events.size() == report_audit_events_limit;
    return std::optional(std::move(context));
}

json session_row_json(BugReportSessionRow const& row)
{
    return {{"id", row.id},
            {"title", text_or_null(row.title)},
            {"preview", text_or_null(row.preview)},
            {"project_id", text_or_null(row.project_id)},
            {"project_name", text_or_null(row.project_name)},
            {"project_path", text_or_null(row.project_path)},
            {"adapter_kind", row.adapter_kind},
            {"adapter_session_id", text_or_null(row.adapter_session_id)},
            {"workflow_id", text_or_null(row.workflow_id)},
            {"message_count", row.message_count},
            {"updated_at", row.updated_at}};
}

} // namespace

std::optional<SelectionId> normalize_selection_id(std::optional<std::string> const& id)
{
    if (!id)
        return std::nullopt;
    auto trimmed = trim_unicode_whitespace(*id);
    if (trimmed.empty())
        return std::nullopt;
    auto lookup = parse_uuid_text(trimmed).value_or(std::string(trimmed));
    return SelectionId{lookup, redact_text(trimmed)};
}

boost::asio::awaitable<Result<std::optional<BugReportSelectedContext>>>
select_report_context(storage::StorageEngine const& storage, std::optional<std::string> owner,
                      std::optional<BugReportContextSelection> selection)
{
    if (!selection || !selection->include_logs)
        co_return std::optional<BugReportSelectedContext>();
    auto project_id = normalize_selection_id(selection->project_id);
    auto session_id = normalize_selection_id(selection->session_id);
    if (!project_id && !session_id)
        co_return std::optional<BugReportSelectedContext>();
    std::function<Result<std::optional<BugReportSelectedContext>>(storage::Connection&)> query =
        [owner = std::move(owner), project_id, session_id](storage::Connection& connection) {
            return select_on(connection, owner, project_id, session_id);
        };
    auto selected = co_await storage.read<std::optional<BugReportSelectedContext>>(std::move(query));
    co_return selected;
}

json serialize_selected_context(BugReportSelectedContext const& context)
{
    json sessions = json::array();
    for (auto const& row : context.recent_project_sessions)
        sessions.push_back(session_row_json(row));
    json messages = json::array();
    for (auto const& row : context.recent_messages)
        messages.push_back({{"id", row.id},
                            {"role", row.role},
                            {"message_kind", row.message_kind},
                            {"content", row.content},
                            {"created_at", row.created_at},
                            {"feedback", text_or_null(row.feedback)},
                            {"has_tool_calls", row.has_tool_calls},
                            {"token_usage", row.token_usage.value_or(json(nullptr))}});
    json runs = json::array();
    for (auto const& row : context.agent_runs)
        runs.push_back({{"id", row.id},
                        {"project_id", text_or_null(row.project_id)},
                        {"session_id", row.session_id},
                        {"status", row.status},
                        {"working_dir", row.working_dir},
                        {"provider_id", row.provider_id},
                        {"model_id", row.model_id},
                        {"stop_reason", text_or_null(row.stop_reason)},
                        {"error_category", text_or_null(row.error_category)},
                        {"created_at", row.created_at},
                        {"updated_at", row.updated_at},
                        {"started_at", text_or_null(row.started_at)},
                        {"completed_at", text_or_null(row.completed_at)}});
    json audits = json::array();
    for (auto const& event : context.agent_audit_events)
        audits.push_back({{"execution_id", event.execution_id},
                          {"action", event.action},
                          {"detail", text_or_null(event.detail)},
                          {"created_at", event.created_at}});
    json project = nullptr;
    if (context.project)
        project = {{"id", context.project->id},
                   {"name", context.project->name},
                   {"root_path", context.project->root_path},
                   {"updated_at", context.project->updated_at},
                   {"last_opened_at", text_or_null(context.project->last_opened_at)}};
    return {{"selection",
             {{"project_id", text_or_null(context.selection.project_id)},
              {"session_id", text_or_null(context.selection.session_id)},
              {"include_logs", context.selection.include_logs}}},
            {"project", project},
            {"session", context.session ? session_row_json(*context.session) : json(nullptr)},
            {"recent_project_sessions", sessions},
            {"recent_messages", messages},
            {"agent_runs", runs},
            {"agent_audit_events", audits},
            {"truncated", context.truncated}};
}

} // namespace tarvex::bug_report

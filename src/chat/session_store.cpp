/*
 * Turns chat session requests into SQL and the rows that come back into summaries. A listing runs
 * one fixed statement through the storage engine and decodes each row by column name; a creation
 * submits an insert to the write actor and builds its summary from the same values. Rename,
 * archive and restore assemble an UPDATE with its parameters in placeholder order and share one
 * function that runs it. Listing and updating both compare the owner with IS, so a missing owner
 * selects the sessions that have none.
 */
#include "chat/session_store.hpp"

#include "chat/chat_writes.hpp"

#include <functional>

#include "core/async.hpp"
#include "core/ids.hpp"
#include "core/json_value.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "storage/storage.hpp"

namespace tarvex::chat {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Each listed row costs index look-ups only: the workflow sub-selects find the workflow's newest
// maintenance session through the workflow index, and are skipped for a session without one.
constexpr std::string_view list_sql = R"sql(
SELECT s.id, s.title, s.created_at, s.updated_at,
       (SELECT content FROM chat_messages
         WHERE session_id = s.id AND role = 'user'
         ORDER BY created_at ASC LIMIT 1) AS preview,
       s.message_count, s.llm_model, s.llm_access_mode, s.llm_provider_id, s.llm_account_id,
       s.thinking_type, s.reasoning_effort, s.project_id,
       p.name AS project_name, p.root_path AS project_path,
       s.adapter_kind, s.adapter_session_id, s.workflow_id,
       CASE WHEN s.workflow_id IS NULL THEN NULL ELSE
       (SELECT ms.id
          FROM chat_sessions ms
         WHERE ms.workflow_id = s.workflow_id
           AND ms.status = 'active'
           AND ms.adapter_kind = 'agent'
           AND ms.project_id IS NOT NULL
         ORDER BY ms.updated_at DESC
         LIMIT 1) END AS workflow_maintenance_session_id,
       CASE WHEN s.workflow_id IS NULL THEN NULL ELSE
       (SELECT ms.project_id
          FROM chat_sessions ms
         WHERE ms.workflow_id = s.workflow_id
           AND ms.status = 'active'
           AND ms.adapter_kind = 'agent'
           AND ms.project_id IS NOT NULL
         ORDER BY ms.updated_at DESC
         LIMIT 1) END AS workflow_maintenance_project_id
  FROM chat_sessions s
  LEFT JOIN chat_projects p ON p.id = s.project_id
 WHERE s.status = ?
   AND s.owner_user_id IS ?
   AND (? != 'archived' OR datetime(s.updated_at) >= datetime('now', '-30 days'))
   AND (? IS NULL OR s.project_id = ?)
   AND (? IS NULL OR s.title LIKE '%' || ? || '%' ESCAPE '\')
 ORDER BY s.updated_at DESC
 LIMIT 100)sql";

// IS and not "=", because the owner may be null: in SQL, NULL = NULL is not true, so an update for
// nobody signed in would match no row. The text begins with AND and adds the last placeholder, so
// it must follow a WHERE clause that ends in white space, and the owner must be the last
// parameter.
constexpr std::string_view owner_condition = "AND owner_user_id IS ?";

} // namespace

// ordered_json keeps the order of assignment, where plain json would sort the keys by name, so
// moving a line here changes the output.
ordered_json to_json(ChatSessionSummary const& s)
{
    ordered_json value;
    value["id"] = s.id;
    value["title"] = text_or_null<ordered_json>(s.title);
    // Whichever of the stored timestamp forms the row held, both times leave in the one RFC 3339
    // form.
    value["created_at"] = format_rfc3339_utc(s.created_at);
    value["updated_at"] = format_rfc3339_utc(s.updated_at);
    value["preview"] = text_or_null<ordered_json>(s.preview);
    value["message_count"] = s.message_count;
    value["llm_model"] = s.llm_model;
    value["llm_access_mode"] = text_or_null<ordered_json>(s.llm_access_mode);
    value["llm_provider_id"] = text_or_null<ordered_json>(s.llm_provider_id);
    value["llm_account_id"] = text_or_null<ordered_json>(s.llm_account_id);
    value["thinking_type"] = s.thinking_type;
    value["reasoning_effort"] = text_or_null<ordered_json>(s.reasoning_effort);
    value["project_id"] = text_or_null<ordered_json>(s.project_id);
    value["project_name"] = text_or_null<ordered_json>(s.project_name);
    value["project_path"] = text_or_null<ordered_json>(s.project_path);
    value["adapter_kind"] = s.adapter_kind;
    value["adapter_session_id"] = text_or_null<ordered_json>(s.adapter_session_id);
    value["workflow_id"] = text_or_null<ordered_json>(s.workflow_id);
    value["workflow_maintenance_session_id"] = text_or_null<ordered_json>(s.workflow_maintenance_session_id);
    value["workflow_maintenance_project_id"] = text_or_null<ordered_json>(s.workflow_maintenance_project_id);
    return value;
}

// Columns are looked up by the names and aliases of list_sql, so a change to either side needs the
// other. The owner comes from the caller because the statement does not select it; its WHERE
// clause has already matched the row against that owner.
Result<ChatSessionSummary> decode_chat_session_summary(storage::Row const& row, std::optional<std::string> const& owner)
{
    ChatSessionSummary s;
    auto created_at = TRY(row.text("created_at"));
    auto updated_at = TRY(row.text("updated_at"));
    s.id = TRY(row.text("id"));
    s.title = TRY(row.optional_text("title"));
    s.owner_user_id = owner;
    // Only the columns' presence and type can fail, in the reads above. The text itself cannot: a
    // form that is not recognised becomes the current time.
    s.created_at = parse_stored_timestamp(created_at);
    s.updated_at = parse_stored_timestamp(updated_at);
    s.preview = TRY(row.optional_text("preview"));
    s.message_count = TRY(row.integer("message_count"));
    s.llm_model = TRY(row.text("llm_model"));
    s.llm_access_mode = TRY(row.optional_text("llm_access_mode"));
    s.llm_provider_id = TRY(row.optional_text("llm_provider_id"));
    s.llm_account_id = TRY(row.optional_text("llm_account_id"));
    s.thinking_type = TRY(row.text("thinking_type"));
    s.reasoning_effort = TRY(row.optional_text("reasoning_effort"));
    s.project_id = TRY(row.optional_text("project_id"));
    s.project_name = TRY(row.optional_text("project_name"));
    s.project_path = TRY(row.optional_text("project_path"));
    s.adapter_kind = TRY(row.text("adapter_kind"));
    s.adapter_session_id = TRY(row.optional_text("adapter_session_id"));
    s.workflow_id = TRY(row.optional_text("workflow_id"));
    s.workflow_maintenance_session_id = TRY(row.optional_text("workflow_maintenance_session_id"));
    s.workflow_maintenance_project_id = TRY(row.optional_text("workflow_maintenance_project_id"));
    return s;
}

asio::awaitable<Result<ChatSessionSummary>> create_chat_session(storage::WriteActorHandle writer,
                                                                NewChatSession session)
{
    auto id = new_uuid_v4();
    auto created = co_await insert_chat_session_row(std::move(writer), std::move(id), std::move(session));
    co_return created;
}

asio::awaitable<Result<ChatSessionSummary>> insert_chat_session_row(storage::WriteActorHandle writer, std::string id,
                                                                    NewChatSession session)
{
    // Neither id nor session is moved from here, because the log line and the summary below still
    // read them.
    InsertChatSession row{id, session.owner_user_id, session.title, session.project_id, session.adapter_kind,
                          session.adapter_session_id};
    auto inserted = co_await writer.submit(std::move(row));
    if (!inserted)
        co_return std::unexpected(std::move(inserted).error());
    log::info(session_target, "会话已创建", {{"session_id", id}});

    // Built from what was inserted, not read back: the caller gets the program's clock.
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // What is not set below keeps its default: no messages, no preview, no provider and no
    // workflow. The project's name and path stay empty even with a project_id, since they come
    // from the join in list_sql; a caller that needs them has to list the session.
    ChatSessionSummary summary;
    summary.id = std::move(id);
    summary.title = std::move(session.title);
    summary.created_at = now;
    summary.updated_at = now;
    // The submitted row carries neither a model nor a thinking type, so these two values are
    // stated by hand. They have to equal what the insert stores, or the session would look
    // different in the next list.
    summary.llm_model = std::string(default_session_model_id);
    summary.thinking_type = "disabled";
    summary.project_id = std::move(session.project_id);
    summary.adapter_kind = std::move(session.adapter_kind);
    summary.adapter_session_id = std::move(session.adapter_session_id);
    summary.owner_user_id = std::move(session.owner_user_id);
    co_return summary;
}

// An archived list leaves out sessions last updated more than 30 days ago; other statuses have no
// age limit. A session without a title never matches a title filter, because LIKE on NULL is not
// true.
asio::awaitable<Result<std::vector<ChatSessionSummary>>> query_chat_sessions(storage::StorageEngine const& engine,
                                                                             SessionQuery query)
{
    // Without a filter the pattern stays unset and is bound as null, which switches the title
    // condition off. The length check below measures the escaped text: the filter "50%" becomes
    // "50\%", 4 bytes, and counts as 6 with the two "%" of the statement.
    std::optional<std::string> pattern;
    if (query.title_filter)
        pattern = escape_like_pattern(*query.title_filter);
    // The statement wraps the pattern in "%": past SQLite's bound the search would fail as a
    // storage fault, where the text the user typed is at fault.
    if (pattern && pattern->size() + 2 > storage::max_like_pattern_bytes)
        co_return std::unexpected(AppError::invalid_input("会话标题搜索词过长"));
    std::vector<json> params;
    // One value for each of the seven placeholders, in statement order. Project and pattern stand
    // twice because "? IS NULL OR ..." first asks whether the filter is set; status stands twice
    // for the match and for the archive age limit. Status "active" with project "p1" and nothing
    // else gives active, null, active, p1, p1, null, null.
    for (auto const& value : {json(query.status), text_or_null(query.owner_user_id), json(query.status),
                              text_or_null(query.project_id),
                              text_or_null(query.project_id), text_or_null(pattern), text_or_null(pattern)})
        params.push_back(value);
    // The owner is kept a second time as text: in params it is only a JSON value to bind, while
    // the closure needs it for each summary.
    auto owner = query.owner_user_id;
    // The query is a named std::function: g++ 12 destroys a closure converted inside the
    // co_await expression twice.
    std::function<Result<std::vector<ChatSessionSummary>>(storage::Connection&)> read_rows =
        [params = std::move(params), owner](storage::Connection& connection)
            -> Result<std::vector<ChatSessionSummary>> {
            auto fetched = TRY(connection.query(list_sql, params));
            return storage::map_rows(fetched,
                                     [&](storage::Row const& row) { return decode_chat_session_summary(row, owner); });
        };
    auto rows = co_await engine.read<std::vector<ChatSessionSummary>>(std::move(read_rows));
    co_return rows;
}

asio::awaitable<Result<std::vector<ChatSessionSummary>>>
list_chat_sessions(storage::StorageEngine const& engine, std::string status, std::optional<std::string> owner)
{
    // The two empty braces leave project and title unset, so only status and owner narrow the
    // list, along with the statement's own age and row limits.
    SessionQuery query{std::move(status), std::move(owner), {}, {}};
    auto listed = co_await query_chat_sessions(engine, std::move(query));
    co_return listed;
}

// The SQL runs as given. The caller must supply one parameter for each placeholder, in order, and
// must itself limit the statement to one session and its owner.
asio::awaitable<Result<void>> execute_session_update(storage::WriteActorHandle writer, std::string sql,
                                                     std::vector<json> params)
{
    auto done = co_await writer.exec_raw_with_params(std::move(sql), std::move(params));
    co_return done;
}

// Empty is tested first, so a title of blanks gets that message. Length is counted after trimming
// and in characters, not bytes: 80 Chinese characters, 240 bytes in UTF-8, pass, and 81 do not.
Result<std::string> normalize_session_title(std::string_view title)
{
    auto trimmed = std::string(trim_unicode_whitespace(title));
    if (trimmed.empty())
        return std::unexpected(AppError::other("会话名称不能为空"));
    if (utf8_char_count(trimmed) > max_session_title_chars)
        return std::unexpected(AppError::other("会话名称不能超过 80 个字符"));
    return trimmed;
}

// Trimming serves only the test for blank. An id with spaces around it is returned with them, so
// it is compared with the stored owners exactly as given.
std::optional<std::string> current_owner_user_id(std::optional<std::string> const& user_id)
{
    if (!user_id || trim_unicode_whitespace(*user_id).empty())
        return std::nullopt;
    return user_id;
}

std::optional<std::string> session_title_filter(std::optional<std::string> const& query)
{
    if (!query)
        return std::nullopt;
    auto trimmed = trim_unicode_whitespace(*query);
    // An empty filter must become none: as the pattern "%%" it would match any title yet drop the
    // sessions that have no title.
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

asio::awaitable<Result<void>> rename_chat_session(storage::WriteActorHandle writer, std::string session_id,
                                                  std::string title, std::optional<std::string> owner)
{
    auto normalized = normalize_session_title(title);
    title = CO_TRY(normalized);
    // Setting updated_at also moves the session up in the list, which sorts by that column.
    auto sql = std::string("UPDATE chat_sessions\nSET title = ?, updated_at = datetime('now')\nWHERE id = ?\n") +
               std::string(owner_condition);
    // Parameters are built outside the co_await: g++ 12 rejects a braced list inside it.
    std::vector<json> params;
    // The order follows the placeholders: title, id, owner. A missing owner goes in as null, which
    // the IS of owner_condition compares correctly.
    params.push_back(json(std::move(title)));
    params.push_back(json(std::move(session_id)));
    params.push_back(text_or_null(owner));
    auto done = co_await execute_session_update(std::move(writer), std::move(sql), std::move(params));
    co_return done;
}

asio::awaitable<Result<void>> set_chat_session_status(storage::WriteActorHandle writer, std::string session_id,
                                                      SessionUpdate update, std::optional<std::string> owner)
{
    // The current status is not tested, so archiving an archived session sets updated_at anew and
    // restarts the 30 days for which the archived list shows it. Both texts end in a newline,
    // which separates them from the AND appended next.
    std::string sql = update == SessionUpdate::Archive
                          ? "UPDATE chat_sessions\nSET status = 'archived', updated_at = datetime('now')\nWHERE id = ?\n"
                          : "UPDATE chat_sessions\nSET status = 'active', updated_at = datetime('now')\nWHERE id = ?\n";
    sql += owner_condition;
    std::vector<json> params;
    params.push_back(json(std::move(session_id)));
    params.push_back(text_or_null(owner));
    auto done = co_await execute_session_update(std::move(writer), std::move(sql), std::move(params));
    co_return done;
}

// The backslash is escaped too, because list_sql names it as the escape character: a typed one
// would otherwise change how the character after it is read. "a_b\c" becomes "a\_b\\c". Going byte
// by byte does not harm UTF-8, since the bytes of a multi-byte character are all above 0x7F and
// equal none of the three.
std::string escape_like_pattern(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// The read and the write form fill the same fields from the error and differ in the code alone, so
// a change to one belongs in the other.
ClientFaultV1 storage_read_command_error(AppError error, std::string_view operation)
{
    return new_command_error(DesktopErrorCode::Storage4102, operation, app_error_kind_name(error), std::nullopt,
                             app_error_sqlite_code(error), FaultPhase::Command, std::nullopt,
                             format_app_error_debug(error));
}

ClientFaultV1 storage_write_command_error(AppError error, std::string_view operation)
{
    return new_command_error(DesktopErrorCode::Storage4103, operation, app_error_kind_name(error), std::nullopt,
                             app_error_sqlite_code(error), FaultPhase::Command, std::nullopt,
                             format_app_error_debug(error));
}

} // namespace tarvex::chat

#include "chat/chat_writes.hpp"

#include "core/json_value.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::chat {

using nlohmann::json;
using Params = std::vector<json>;

Result<void> InsertChatSession::run(storage::Connection& connection) const
{
    // The project is checked in the insert itself: a delete is another job of this writer, so a
    // session either comes before it (and is detached by it) or sees the project gone.
    auto inserted = TRY(connection.execute(
        "INSERT INTO chat_sessions (id, owner_user_id, title, project_id, adapter_kind, "
        "adapter_session_id, llm_model, thinking_type, reasoning_effort, created_at, updated_at) "
        "SELECT ?, ?, ?, ?, ?, ?, 'deepseek-v4-flash', 'disabled', NULL, datetime('now'), datetime('now') "
        "WHERE ?4 IS NULL OR EXISTS (SELECT 1 FROM chat_projects WHERE id = ?4 AND status = 'active')",
        Params{id, text_or_null(owner_user_id), text_or_null(title), text_or_null(project_id), adapter_kind,
               text_or_null(adapter_session_id)}));
    if (inserted == 0)
        return std::unexpected(AppError::invalid_input(std::string(missing_project_text)));
    return {};
}

Result<void> TouchChatSession::run(storage::Connection& connection) const
{
    TRY(connection.execute("UPDATE chat_sessions SET updated_at = datetime('now') WHERE id = ?", Params{id}));
    return {};
}

Result<void> InsertChatMessage::run(storage::Connection& connection) const
{
    TRY(connection.execute(
        "INSERT INTO chat_messages (id, session_id, role, content, message_kind, tool_calls, metadata, "
        "content_blocks, token_usage, reasoning_duration_ms, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'))",
        Params{id, session_id, role, content, message_kind, storage::json_text_or_null(tool_calls),
               storage::json_text_or_null(metadata), storage::json_text_or_null(content_blocks),
               storage::json_text_or_null(token_usage),
               reasoning_duration_ms ? json(*reasoning_duration_ms) : json(nullptr)}));
    TRY(connection.execute(
        "UPDATE chat_sessions SET updated_at = datetime('now'), last_active_at = datetime('now'), "
        "status = CASE WHEN status IN ('prepared', 'claimed') THEN 'active' ELSE status END, "
        "message_count = (SELECT COUNT(*) FROM chat_messages WHERE session_id = ?) WHERE id = ?",
        Params{session_id, session_id}));
    return {};
}

} // namespace tarvex::chat

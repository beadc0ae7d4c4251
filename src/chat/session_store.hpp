#pragma once
// The chat session store: the session row's creation with the default model settings, the
// owner-scoped session list with its preview and workflow columns, and the guarded one-row
// update behind rename, archive and restore. Reads go through the read pool, writes through the
// write actor; the store keeps no state of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/time_text.hpp"
#include "core/fault.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::storage {
class StorageEngine;
class WriteActorHandle;
class Row;
} // namespace tarvex::storage

namespace tarvex::chat {

inline constexpr std::size_t session_list_limit = 100;
inline constexpr std::string_view default_session_model_id = "deepseek-v4-flash";
inline constexpr std::string_view session_target = "tarvex::chat::session";

struct ChatSessionSummary {
    std::string id;
    std::optional<std::string> title;
    UtcTime created_at;
    UtcTime updated_at;
    std::optional<std::string> preview;
    std::int64_t message_count = 0;
    std::string llm_model;
    std::optional<std::string> llm_access_mode;
    std::optional<std::string> llm_provider_id;
    std::optional<std::string> llm_account_id;
    std::string thinking_type;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> project_id;
    std::optional<std::string> project_name;
    std::optional<std::string> project_path;
    std::string adapter_kind;
    std::optional<std::string> adapter_session_id;
    std::optional<std::string> workflow_id;
    std::optional<std::string> workflow_maintenance_session_id;
    std::optional<std::string> workflow_maintenance_project_id;
    // Travels with the record, never written to JSON.
    std::optional<std::string> owner_user_id;
};

// The twenty keys in record order, null for absent values.
[[nodiscard]] nlohmann::ordered_json to_json(ChatSessionSummary const& summary);
// One row of the list query; a missing column or a wrong type is a storage error.
[[nodiscard]] Result<ChatSessionSummary> decode_chat_session_summary(storage::Row const& row,
                                                                     std::optional<std::string> const& owner);

struct NewChatSession {
    std::string adapter_kind;
    std::optional<std::string> owner_user_id;
    std::optional<std::string> title; // stored unchanged
    std::optional<std::string> project_id;
    std::optional<std::string> adapter_session_id;
};

// A fresh random id, then insert_chat_session_row.
[[nodiscard]] boost::asio::awaitable<Result<ChatSessionSummary>>
create_chat_session(storage::WriteActorHandle writer, NewChatSession session);
[[nodiscard]] boost::asio::awaitable<Result<ChatSessionSummary>>
insert_chat_session_row(storage::WriteActorHandle writer, std::string id, NewChatSession session);

struct SessionQuery {
    std::string status;
    std::optional<std::string> owner_user_id;
    std::optional<std::string> project_id;
    std::optional<std::string> title_filter; // a literal substring of the title
};

// At most 100 sessions, newest `updated_at` first.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<ChatSessionSummary>>>
query_chat_sessions(storage::StorageEngine const& engine, SessionQuery query);
[[nodiscard]] boost::asio::awaitable<Result<std::vector<ChatSessionSummary>>>
list_chat_sessions(storage::StorageEngine const& engine, std::string status, std::optional<std::string> owner);

// Runs the update of the caller's row. A statement that changes nothing (an id that names no
// session, or another owner's session) is not an error: nothing is changed and nothing said.
[[nodiscard]] boost::asio::awaitable<Result<void>>
execute_session_update(storage::WriteActorHandle writer, std::string sql, std::vector<nlohmann::json> params);

enum class SessionUpdate : std::uint8_t { Archive, Restore };
inline constexpr std::size_t max_session_title_chars = 80;
// The title as a rename stores it: trimmed, not empty, at most 80 characters.
[[nodiscard]] Result<std::string> normalize_session_title(std::string_view title);
// Renames after normalize_session_title; its failures come first.
[[nodiscard]] boost::asio::awaitable<Result<void>> rename_chat_session(storage::WriteActorHandle writer,
                                                                       std::string session_id, std::string title,
                                                                       std::optional<std::string> owner);
[[nodiscard]] boost::asio::awaitable<Result<void>> set_chat_session_status(storage::WriteActorHandle writer,
                                                                           std::string session_id,
                                                                           SessionUpdate update,
                                                                           std::optional<std::string> owner);

// Each of '%', '_' and '\' gets a '\' before it, for LIKE ... ESCAPE '\'.
[[nodiscard]] std::string escape_like_pattern(std::string_view text);

// The owner as the project views see it: a blank user id counts as nobody signed in.
[[nodiscard]] std::optional<std::string> current_owner_user_id(std::optional<std::string> const& user_id);
// The list's title filter: the query trimmed, none when nothing is left.
[[nodiscard]] std::optional<std::string> session_title_filter(std::optional<std::string> const& query);

// TVX-STORAGE-4102 / TVX-STORAGE-4103 with the error's kind as source kind and its database code;
// logs the fault.
[[nodiscard]] ClientFaultV1 storage_read_command_error(AppError error, std::string_view operation);
[[nodiscard]] ClientFaultV1 storage_write_command_error(AppError error, std::string_view operation);

} // namespace tarvex::chat

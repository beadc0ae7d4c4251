#pragma once
// A session's transcript as the front-end reads it: the newest messages of one owner's session,
// damaged stored JSON repaired as far as it goes, assistant messages with content blocks, and
// the agent-run summary of each run written into its assistant message's metadata. Reads only;
// nothing repaired or derived is written back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/content_blocks.hpp"
#include "chat/time_text.hpp"
#include "core/fault.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::chat {

inline constexpr std::uint32_t max_history_messages = 200;
inline constexpr std::string_view message_target = "tarvex::chat::message";

enum class MessageRole : std::uint8_t { User, Assistant, System, Tool };
enum class MessageKind : std::uint8_t { Normal, AssistantClarification };

// Exact text; anything else is an `other` error naming the stored value.
[[nodiscard]] Result<MessageRole> parse_message_role(std::string_view text);
[[nodiscard]] Result<MessageKind> parse_message_kind(std::string_view text);
[[nodiscard]] std::string_view message_role_text(MessageRole role);
[[nodiscard]] std::string_view message_kind_text(MessageKind kind);
// Never fails: unreadable text is the current time.
[[nodiscard]] inline UtcTime parse_message_timestamp(std::string_view text) { return parse_stored_timestamp(text); }

struct ChatHistoryMessage {
    std::string id;
    std::string session_id;
    MessageRole role = MessageRole::User;
    std::string content;
    MessageKind message_kind = MessageKind::Normal;
    std::optional<nlohmann::json> tool_calls;
    std::optional<nlohmann::json> metadata;
    std::optional<ContentBlocks> content_blocks;
    std::optional<nlohmann::json> token_usage;
    std::optional<std::int64_t> reasoning_duration_ms;
    std::optional<std::string> feedback;
    UtcTime created_at;
};

// Keys in record order; optional ones left out when absent, `tool_calls` always written.
[[nodiscard]] nlohmann::ordered_json to_json(ChatHistoryMessage const& message);
[[nodiscard]] nlohmann::ordered_json to_json(std::vector<ChatHistoryMessage> const& messages);

// The stored columns of one message row, before decoding.
struct StoredMessage {
    std::string id;
    std::string session_id;
    std::string role;
    std::string content;
    std::optional<std::string> tool_calls;
    std::optional<std::string> content_blocks;
    std::string message_kind;
    std::optional<std::string> metadata;
    std::optional<std::string> token_usage;
    std::optional<std::string> feedback;
    std::optional<std::int64_t> reasoning_duration_ms;
    std::string created_at;
};

// Role and kind must read; damaged JSON columns are logged and dropped.
[[nodiscard]] Result<ChatHistoryMessage> decode_history_message(StoredMessage stored);

// One row of a session's agent runs, as the summary needs it.
struct RunRecord {
    std::string id;
    std::optional<std::string> assistant_message_id;
    std::string status;
    std::string runtime_session_id;
    std::optional<std::string> stop_reason;
    std::optional<std::string> error_category;
    std::optional<std::string> usage_json;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> started_at;
    std::optional<std::string> completed_at;
    std::string resource_snapshot_hash;
    std::string created_at;
};

// "running", "completed", "cancelled" or "failed".
[[nodiscard]] std::string_view run_summary_status(std::string_view stored_status);
// None for "cancelled"; TVX-LLM-2202 for categories it does not know.
[[nodiscard]] std::optional<DesktopErrorCode> fault_code_for_error_category(std::string_view category);
// The hyphenated lower-case form of a UUID given hyphenated, as 32 digits, braced or as a URN.
[[nodiscard]] std::optional<std::string> normalize_uuid(std::string_view text);
// Writes the run's id, fault and summary into the metadata of the first message it names.
void apply_run_record(RunRecord const& run, std::string_view session_id, std::vector<ChatHistoryMessage>& messages);

// All runs of the session, oldest first (creation time, then insertion order), applied in turn.
[[nodiscard]] boost::asio::awaitable<Result<void>> load_run_records(storage::StorageEngine const& engine,
                                                                    std::string session_id,
                                                                    std::vector<ChatHistoryMessage>& messages);

// The newest `limit` (at most 200) messages of the owner's session, oldest first, with run
// summaries. Another owner's session and an unknown one give an empty list.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<ChatHistoryMessage>>>
load_chat_history(storage::StorageEngine const& engine, std::string session_id, std::optional<std::string> owner,
                  std::uint32_t limit);

} // namespace tarvex::chat

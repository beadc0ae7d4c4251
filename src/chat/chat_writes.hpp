#pragma once
// The fixed-shape writes of the chat tables, run on the write actor as jobs:
// writer.submit(InsertChatMessage{...}).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "storage/job_transaction.hpp"

namespace tarvex::chat {

// What a session of a project that is not there (or no longer active) is refused with.
inline constexpr std::string_view missing_project_text = "项目不存在";

// A new chat_sessions row with the default model settings; with a project, only while that
// project is active.
struct InsertChatSession {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::None;
    std::string id;
    std::optional<std::string> owner_user_id;
    std::optional<std::string> title;
    std::optional<std::string> project_id;
    std::string adapter_kind;
    std::optional<std::string> adapter_session_id;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

// Moves the session's updated_at to now.
struct TouchChatSession {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::None;
    std::string id;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

// A new message; its session becomes active, is touched and recounts its messages, all or none.
struct InsertChatMessage {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::Immediate;
    std::string id;
    std::string session_id;
    std::string role;
    std::string content;
    std::string message_kind;
    std::optional<nlohmann::json> tool_calls;
    std::optional<nlohmann::json> metadata;
    std::optional<nlohmann::json> content_blocks;
    std::optional<nlohmann::json> token_usage;
    std::optional<std::int64_t> reasoning_duration_ms;
    [[nodiscard]] Result<void> run(storage::Connection& connection) const;
};

} // namespace tarvex::chat

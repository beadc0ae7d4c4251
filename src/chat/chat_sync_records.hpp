#pragma once
// Records of the cloud chat sync: what the service returns for a snapshot and what the desktop
// pushes, with their strict reader and their writers. The records carry times, roles and sources
// as the service sends them; nothing here checks their form.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::storage {
class Row;
}

namespace tarvex::chat {

// One session as the cloud chat sync exchanges it.
struct CloudChatSession {
    std::string id;
    std::optional<std::string> title;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> archived_at;
    std::optional<std::string> pinned_at;
    std::optional<std::string> source; // the desktop sends "desktop"
    std::optional<std::string> client_updated_at;
    std::optional<std::string> preview;

    bool operator==(CloudChatSession const&) const = default;
};

// One message as the cloud chat sync exchanges it.
struct CloudChatMessage {
    std::string id;
    std::string session_id;
    std::string role;
    std::string content;
    std::string created_at;
    std::optional<std::string> client_created_at;
    std::optional<nlohmann::json> tool_calls;
    std::optional<nlohmann::json> content_blocks;
    std::optional<std::string> feedback; // "up" or "down"

    bool operator==(CloudChatMessage const&) const = default;
};

// The cloud's copy of the account's sessions and messages; also the form of a push body.
struct RemoteSnapshot {
    std::vector<CloudChatSession> sessions;
    std::vector<CloudChatMessage> messages;
};

// The whole text must be one snapshot object (white space around it allowed). A bad record at
// any depth, a known key given twice, or a missing required key rejects the whole snapshot;
// unknown keys are skipped. The error is a serialization error carrying the reader's own text.
[[nodiscard]] Result<RemoteSnapshot> parse_remote_snapshot(std::string_view text);

// Every key in its fixed order, absent values as null.
[[nodiscard]] nlohmann::ordered_json to_json(CloudChatSession const& session);
[[nodiscard]] nlohmann::ordered_json to_json(CloudChatMessage const& message);
[[nodiscard]] nlohmann::ordered_json to_json(RemoteSnapshot const& snapshot);
// Compact text; invalid UTF-8 from the database is replaced rather than failing the write.
[[nodiscard]] std::string write_compact(nlohmann::ordered_json const& value);

// Rows of the push's session select ("SELECT s.id, s.title, s.created_at, s.updated_at,
// s.status, (...) AS preview ..."). Never fails: unreadable columns take their defaults.
[[nodiscard]] std::vector<CloudChatSession> read_chat_sync_push_sessions(std::span<storage::Row const> rows);
// Rows of "SELECT m.id, m.session_id, m.role, m.content, m.created_at, f.rating AS feedback ...".
[[nodiscard]] std::vector<CloudChatMessage> read_chat_sync_push_messages(std::span<storage::Row const> rows);

} // namespace tarvex::chat

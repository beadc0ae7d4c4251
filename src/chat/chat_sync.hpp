#pragma once
// The cloud chat sync: the push of the account's recent local chats with the pull of the cloud
// snapshot, the history of one cloud session, and the archive and rename of a cloud session.
// Every request carries the account session's access token through the cloud session's one
// renewal path: a token that expires within 120 seconds is renewed first, and a request refused
// as unauthorized is followed by one renewal and one more attempt. Nothing here writes to the
// database; a renewal stores the new tokens through the settings store.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/chat_sync_records.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::auth {
class CloudSession;
}
namespace tarvex::config {
struct AppSettings;
}
namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::chat {

// Each chat-sync request gets this long in total, from connecting to the last byte.
inline constexpr std::chrono::milliseconds chat_sync_request_timeout{12'000};
// The push carries at most this many sessions, and messages of at most this many active ones.
inline constexpr std::int64_t chat_sync_push_session_limit = 100;

inline constexpr std::string_view chat_sync_log_target = "tarvex::commands::chat_sync";
inline constexpr std::string_view not_signed_in_text = "未登录，无法同步云端会话";
inline constexpr std::string_view decode_failure_text = "error decoding response body";

struct ChatSyncOptions {
    std::chrono::milliseconds request_timeout = chat_sync_request_timeout;
};

// A failure of a chat-sync exchange is a cloud-API error whose message is the text the
// front-end or the log receives; chat_sync_failure_text gives that text at the command boundary.
template <class T>
using SyncResult = Result<T>;

[[nodiscard]] AppError chat_sync_failure(std::string text);
[[nodiscard]] std::string const& chat_sync_failure_text(AppError const& failure);

struct ChatSyncCredentials {
    std::string base_url;     // tarvex_proxy_url without trailing slashes
    std::string access_token; // trimmed, never empty
};

// None when device_token is absent or blank.
[[nodiscard]] std::optional<ChatSyncCredentials> read_chat_sync_credentials(config::AppSettings const& settings);
// The settings' user_id as stored, when it is not blank.
[[nodiscard]] std::optional<std::string> read_chat_sync_owner(config::AppSettings const& settings);
// The owner, or "__legacy__" for rows without one.
[[nodiscard]] std::string chat_sync_owner_key(std::optional<std::string> const& owner);
// True when the text names a 401 or says "unauthorized" in any ASCII case.
[[nodiscard]] bool is_unauthorized_failure(std::string_view failure);
// "/v1/chat-sync/sessions/" and the id as one percent-encoded path segment. None for an empty
// id, which would address the collection instead of a session.
[[nodiscard]] std::optional<std::string> chat_sync_session_path(std::string_view session_id);
// The prefix, the code, a blank and the standard reason phrase ("<unknown status code>").
[[nodiscard]] std::string status_failure_text(std::string_view prefix, long status);

// What the last successful push of each owner key saw, for the whole process (never stored).
class PushWatermarks {
public:
    // None when the key has no entry or its entry holds no watermark.
    [[nodiscard]] std::optional<std::string> remembered(std::string const& owner_key) const;
    void remember(std::string const& owner_key, std::optional<std::string> watermark);

    // The program's one map.
    [[nodiscard]] static PushWatermarks& process();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::optional<std::string>> entries_;
};

// The snapshot command's reply.
struct ChatSyncSnapshot {
    bool enabled = false;
    std::vector<CloudChatSession> sessions;
    std::vector<CloudChatMessage> messages;
};
// {"enabled", "sessions", "messages"} in this order.
[[nodiscard]] nlohmann::ordered_json to_json(ChatSyncSnapshot const& snapshot);

// Pushes the owner's recent local chats, then pulls the cloud snapshot. Never fails: every
// problem is logged and answered with enabled false and empty lists.
[[nodiscard]] boost::asio::awaitable<ChatSyncSnapshot> sync_chat_snapshot(auth::CloudSession& session,
                                                                          storage::StorageEngine const& engine,
                                                                          PushWatermarks& watermarks,
                                                                          ChatSyncOptions options);
// The same with options at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<ChatSyncSnapshot>
sync_chat_snapshot(auth::CloudSession& session, storage::StorageEngine const& engine, PushWatermarks& watermarks)
{
    return sync_chat_snapshot(session, engine, watermarks, {});
}

// The messages of one cloud session, in the service's order; empty when nobody is signed in.
[[nodiscard]] boost::asio::awaitable<SyncResult<std::vector<CloudChatMessage>>>
load_cloud_session_history(auth::CloudSession& session, std::string session_id, ChatSyncOptions options);
// The same with options at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<SyncResult<std::vector<CloudChatMessage>>>
load_cloud_session_history(auth::CloudSession& session, std::string session_id)
{
    return load_cloud_session_history(session, std::move(session_id), {});
}

// DELETE (archive) or PATCH with a body (rename) of one cloud session.
[[nodiscard]] boost::asio::awaitable<SyncResult<void>>
send_chat_sync_session_request(auth::CloudSession& session, std::string method, std::string session_id,
                               std::optional<nlohmann::json> body, ChatSyncOptions options);
// The same with options at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<SyncResult<void>>
send_chat_sync_session_request(auth::CloudSession& session, std::string method, std::string session_id,
                               std::optional<nlohmann::json> body)
{
    return send_chat_sync_session_request(session, std::move(method), std::move(session_id), std::move(body), {});
}
[[nodiscard]] boost::asio::awaitable<SyncResult<void>> archive_cloud_session(auth::CloudSession& session,
                                                                            std::string session_id);
[[nodiscard]] boost::asio::awaitable<SyncResult<void>> rename_cloud_session(auth::CloudSession& session,
                                                                           std::string session_id, std::string title);

} // namespace tarvex::chat

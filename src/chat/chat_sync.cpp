#include "chat/chat_sync.hpp"

// Rules of the chat sync:
// (1) Requests go through the cloud session's one authorized path (one renewal lock for the
//     whole program); this file never renews a token or retries a request itself.
// (2) The remembered watermark is the one computed before the push request, so changes made
//     while the push is under way have later times and go with the next push.
// (3) The watermark map's lock is held only for a lookup or an update, never across a query or
//     a request.

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <variant>

#include "auth/cloud_session.hpp"
#include "config/settings.hpp"
#include "config/settings_store.hpp"
#include "core/async.hpp"
#include "core/http_async.hpp"
#include "core/json_value.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "storage/storage.hpp"

namespace tarvex::chat {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view expired_notice = "Web Chat 云端同步登录已过期，已关闭本次云同步";
constexpr std::string_view push_failed_warning = "Web Chat 云端同步推送失败";
constexpr std::string_view pull_failed_warning = "Web Chat 云端同步拉取失败";

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string_view strip_trailing_slashes(std::string_view text)
{
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

// The push's watermark: the newest session change or user/assistant message of the owner.
constexpr std::string_view watermark_sql = R"(SELECT MAX(value) AS watermark
FROM (
  SELECT MAX(updated_at) AS value FROM chat_sessions
  WHERE owner_user_id IS ?
  UNION ALL
  SELECT MAX(m.created_at) AS value
  FROM chat_messages m
  JOIN chat_sessions s ON s.id = m.session_id
  WHERE m.role IN ('user', 'assistant')
    AND s.owner_user_id IS ?
))";

constexpr std::string_view push_sessions_sql = R"(SELECT s.id, s.title, s.created_at, s.updated_at, s.status,
  (SELECT content FROM chat_messages
   WHERE session_id = s.id AND role = 'user'
   ORDER BY created_at ASC LIMIT 1) AS preview
FROM chat_sessions s
WHERE s.status IN ('active', 'archived')
  AND s.owner_user_id IS ?
ORDER BY s.updated_at DESC
LIMIT ?)";

// Messages have no change time of their own: an assistant message is written empty and filled in
// later, and a rating is added afterwards. After the first push a message is therefore sent again
// when it is new, when its session changed, or when its rating changed since the watermark.
constexpr std::string_view push_messages_since_sql = R"(SELECT m.id, m.session_id, m.role, m.content, m.created_at,
  f.rating AS feedback
FROM chat_messages m
JOIN chat_sessions s ON s.id = m.session_id
LEFT JOIN chat_message_feedback f ON f.message_id = m.id
WHERE m.role IN ('user', 'assistant')
  AND (m.created_at >= ? OR s.updated_at >= ? OR f.updated_at >= ?)
  AND m.session_id IN (
    SELECT id FROM chat_sessions
    WHERE status = 'active'
      AND owner_user_id IS ?
    ORDER BY updated_at DESC
    LIMIT ?
  )
ORDER BY m.created_at ASC)";

constexpr std::string_view push_messages_all_sql = R"(SELECT m.id, m.session_id, m.role, m.content, m.created_at,
  f.rating AS feedback
FROM chat_messages m
LEFT JOIN chat_message_feedback f ON f.message_id = m.id
WHERE m.role IN ('user', 'assistant')
  AND m.session_id IN (
    SELECT id FROM chat_sessions
    WHERE status = 'active'
      AND owner_user_id IS ?
    ORDER BY updated_at DESC
    LIMIT ?
  )
ORDER BY m.created_at ASC)";

struct PushSet {
    std::optional<std::string> watermark;
    std::optional<RemoteSnapshot> body; // none: the local data went backwards, nothing to send
};

// The watermark, the skip test and the two selects, all on one pooled read connection.
Result<PushSet> read_push_set(storage::Connection& connection, std::optional<std::string> const& owner,
                              std::optional<std::string> const& remembered)
{
    PushSet set;
    std::vector<json> const watermark_params = {text_or_null(owner), text_or_null(owner)};
    auto row = TRY(connection.query_row(watermark_sql, watermark_params));
    if (row) {
        auto value = row->optional_text("watermark");
        if (value)
            set.watermark = std::move(*value);
    }
    if (set.watermark && remembered && *set.watermark < *remembered)
        return set;

    std::vector<json> const session_params = {text_or_null(owner), chat_sync_push_session_limit};
    auto session_rows = TRY(connection.query(push_sessions_sql, session_params));
    std::vector<storage::Row> message_rows;
    if (remembered) {
        std::vector<json> const params = {*remembered,        *remembered,        *remembered,
                                          text_or_null(owner), chat_sync_push_session_limit};
        message_rows = TRY(connection.query(push_messages_since_sql, params));
    } else {
        std::vector<json> const params = {text_or_null(owner), chat_sync_push_session_limit};
        message_rows = TRY(connection.query(push_messages_all_sql, params));
    }
    set.body = RemoteSnapshot{read_chat_sync_push_sessions(session_rows), read_chat_sync_push_messages(message_rows)};
    return set;
}

std::string transport_failure_text(AppError const& error) { return format_app_error(error); }

// The owner whose rows a request carries; a request made for nobody in particular has none.
using ExpectedOwner = std::optional<std::optional<std::string>>;

// One chat-sync request as the signed-in user, through the cloud session's one authorized path
// (1): the token is read from the settings for each attempt, so a renewal by anyone is used,
// and a request that carries an owner's rows goes out only while that owner is signed in.
boost::asio::awaitable<auth::AuthorizedExchange> send_authorized(auth::CloudSession& session, std::string method,
                                                                 std::string path, std::optional<std::string> body,
                                                                 ChatSyncOptions options,
                                                                 ExpectedOwner expected_owner)
{
    auth::AuthorizedCall call{std::move(method), std::move(path), std::move(body), options.request_timeout,
                              std::move(expected_owner)};
    co_return co_await session.authorized_exchange(std::move(call));
}

// The same with expected_owner at its default: a coroutine takes no defaulted argument.
boost::asio::awaitable<auth::AuthorizedExchange>
send_authorized(auth::CloudSession& session, std::string method, std::string path, std::optional<std::string> body,
                ChatSyncOptions options)
{
    return send_authorized(session, std::move(method), std::move(path), std::move(body), std::move(options),
                           std::nullopt);
}

std::string outcome_failure_text(std::variant<auth::AuthorizedRefusal, AppError> const& failure)
{
    if (auto const* error = std::get_if<AppError>(&failure))
        return transport_failure_text(*error);
    // The token went away between the renewal and the send (a sign-out): the service would
    // refuse the call just the same.
    return "401 Unauthorized: " + std::string(not_signed_in_text);
}

// The pull: the snapshot as the service sent it.
SyncResult<RemoteSnapshot> read_snapshot_answer(auth::AuthorizedExchange const& outcome)
{
    if (!outcome)
        return std::unexpected(chat_sync_failure(outcome_failure_text(outcome.error())));
    auto const& exchange = *outcome;
    if (!is_success(exchange.status))
        return std::unexpected(chat_sync_failure(status_failure_text("chat sync snapshot failed: ", exchange.status)));
    if (exchange.body_error)
        return std::unexpected(chat_sync_failure(transport_failure_text(*exchange.body_error)));
    auto snapshot = parse_remote_snapshot(exchange.body);
    if (!snapshot) {
        log::debug(chat_sync_log_target, "chat sync snapshot body rejected", {{"error", snapshot.error().message()}});
        return std::unexpected(chat_sync_failure(std::string(decode_failure_text)));
    }
    return std::move(*snapshot);
}

boost::asio::awaitable<SyncResult<RemoteSnapshot>> pull_snapshot(auth::CloudSession& session, ChatSyncOptions options)
{
    std::string method = "GET";
    std::string path = "/v1/chat-sync/snapshot";
    auto outcome = co_await send_authorized(session, std::move(method), std::move(path), std::nullopt, options);
    co_return read_snapshot_answer(outcome);
}

boost::asio::awaitable<SyncResult<void>> push_recent_chats(auth::CloudSession& session,
                                                           storage::StorageEngine const& engine,
                                                           PushWatermarks& watermarks,
                                                           std::optional<std::string> owner, ChatSyncOptions options)
{
    auto key = chat_sync_owner_key(owner);
    auto remembered = watermarks.remembered(key); // (3)
    std::function<Result<PushSet>(storage::Connection&)> query = [&owner, &remembered](storage::Connection& connection) {
        return read_push_set(connection, owner, remembered);
    };
    auto read = co_await engine.read<PushSet>(std::move(query));
    if (!read)
        co_return std::unexpected(chat_sync_failure(format_app_error(read.error())));
    if (!read->body)
        co_return SyncResult<void>{};

    std::optional<std::string> body = write_compact(to_json(*read->body));
    std::string method = "POST";
    std::string path = "/v1/chat-sync/push";
    ExpectedOwner expected = owner;
    auto outcome = co_await send_authorized(session, std::move(method), std::move(path), std::move(body), options,
                                            std::move(expected));
    if (!outcome)
        co_return std::unexpected(chat_sync_failure(outcome_failure_text(outcome.error())));
    if (!is_success(outcome->status))
        co_return std::unexpected(chat_sync_failure(status_failure_text("chat sync push failed: ", outcome->status)));
    watermarks.remember(key, std::move(read->watermark)); // (2) (3)
    co_return SyncResult<void>{};
}

void log_phase_failure(std::string_view warning, std::string const& failure)
{
    if (is_unauthorized_failure(failure))
        log::info(chat_sync_log_target, expired_notice);
    else
        log::warn(chat_sync_log_target, warning, {{"error", failure}});
}

} // namespace

std::optional<ChatSyncCredentials> read_chat_sync_credentials(config::AppSettings const& settings)
{
    if (!settings.device_token)
        return std::nullopt;
    auto token = trim_unicode_whitespace(*settings.device_token);
    if (token.empty())
        return std::nullopt;
    return ChatSyncCredentials{std::string(strip_trailing_slashes(settings.tarvex_proxy_url)), std::string(token)};
}

std::optional<std::string> read_chat_sync_owner(config::AppSettings const& settings)
{
    return auth::signed_in_user_id(settings);
}

std::string chat_sync_owner_key(std::optional<std::string> const& owner) { return owner ? *owner : "__legacy__"; }

// Status failures read "<prefix>401 Unauthorized"; a bare "401" would also match a port or a
// byte count inside a transport error, so only the status's reason phrase counts.
AppError chat_sync_failure(std::string text) { return AppError::cloud_api(std::move(text)); }

std::string const& chat_sync_failure_text(AppError const& failure) { return failure.message(); }

bool is_unauthorized_failure(std::string_view failure)
{
    return ascii_lowercase(failure).find("unauthorized") != std::string::npos;
}

std::optional<std::string> chat_sync_session_path(std::string_view session_id)
{
    if (session_id.empty())
        return std::nullopt;
    auto segment = boost::urls::encode(boost::core::string_view(session_id.data(), session_id.size()),
                                       boost::urls::unreserved_chars);
    // "." and ".." are dot segments that a client or proxy may resolve away; encoded they stay
    // one ordinary segment.
    if (segment == "." || segment == "..") {
        std::string dots;
        for (std::size_t i = 0; i < segment.size(); ++i)
            dots += "%2E";
        segment = dots;
    }
    return "/v1/chat-sync/sessions/" + segment;
}

std::string status_failure_text(std::string_view prefix, long status)
{
    return fmt::format("{}{}", prefix, http::status_line(status));
}

std::optional<std::string> PushWatermarks::remembered(std::string const& owner_key) const
{
    std::lock_guard lock(mutex_);
    auto found = entries_.find(owner_key);
    return found == entries_.end() ? std::nullopt : found->second;
}

void PushWatermarks::remember(std::string const& owner_key, std::optional<std::string> watermark)
{
    std::lock_guard lock(mutex_);
    entries_[owner_key] = std::move(watermark);
}

PushWatermarks& PushWatermarks::process()
{
    static PushWatermarks watermarks;
    return watermarks;
}

ordered_json to_json(ChatSyncSnapshot const& snapshot)
{
    ordered_json sessions = ordered_json::array();
    for (auto const& session : snapshot.sessions)
        sessions.push_back(to_json(session));
    ordered_json messages = ordered_json::array();
    for (auto const& message : snapshot.messages)
        messages.push_back(to_json(message));
    ordered_json value = ordered_json::object();
    value["enabled"] = snapshot.enabled;
    value["sessions"] = std::move(sessions);
    value["messages"] = std::move(messages);
    return value;
}

boost::asio::awaitable<ChatSyncSnapshot> sync_chat_snapshot(auth::CloudSession& session,
                                                            storage::StorageEngine const& engine,
                                                            PushWatermarks& watermarks, ChatSyncOptions options)
{
    auto settings = session.settings().read_app_settings();
    if (!read_chat_sync_credentials(settings))
        co_return ChatSyncSnapshot{};
    auto owner = read_chat_sync_owner(settings);

    auto pushed = co_await push_recent_chats(session, engine, watermarks, std::move(owner), options);
    if (!pushed) {
        log_phase_failure(push_failed_warning, chat_sync_failure_text(pushed.error()));
        co_return ChatSyncSnapshot{};
    }
    auto pulled = co_await pull_snapshot(session, options);
    if (!pulled) {
        log_phase_failure(pull_failed_warning, chat_sync_failure_text(pulled.error()));
        co_return ChatSyncSnapshot{};
    }
    co_return ChatSyncSnapshot{true, std::move(pulled->sessions), std::move(pulled->messages)};
}

boost::asio::awaitable<SyncResult<std::vector<CloudChatMessage>>>
load_cloud_session_history(auth::CloudSession& session, std::string session_id, ChatSyncOptions options)
{
    if (!read_chat_sync_credentials(session.settings().read_app_settings()))
        co_return std::vector<CloudChatMessage>{};
    auto pulled = co_await pull_snapshot(session, options);
    if (!pulled)
        co_return std::unexpected(std::move(pulled).error());
    std::vector<CloudChatMessage> messages;
    for (auto& message : pulled->messages)
        if (message.session_id == session_id)
            messages.push_back(std::move(message));
    co_return messages;
}

boost::asio::awaitable<SyncResult<void>> send_chat_sync_session_request(auth::CloudSession& session,
                                                                        std::string method, std::string session_id,
                                                                        std::optional<json> body,
                                                                        ChatSyncOptions options)
{
    if (!read_chat_sync_credentials(session.settings().read_app_settings()))
        co_return std::unexpected(chat_sync_failure(std::string(not_signed_in_text)));
    auto path = chat_sync_session_path(session_id);
    if (!path)
        co_return std::unexpected(chat_sync_failure("cloud session update failed: empty session id"));
    std::optional<std::string> text;
    if (body)
        text = body->dump(-1, ' ', false, json::error_handler_t::replace);
    auto outcome = co_await send_authorized(session, std::move(method), std::move(*path), std::move(text), options);
    if (!outcome) {
        if (std::holds_alternative<auth::AuthorizedRefusal>(outcome.error()))
            co_return std::unexpected(chat_sync_failure(std::string(not_signed_in_text)));
        co_return std::unexpected(chat_sync_failure(outcome_failure_text(outcome.error())));
    }
    if (!is_success(outcome->status))
        co_return std::unexpected(chat_sync_failure(status_failure_text("cloud session update failed: ", outcome->status)));
    co_return SyncResult<void>{};
}

boost::asio::awaitable<SyncResult<void>> archive_cloud_session(auth::CloudSession& session, std::string session_id)
{
    std::string method = "DELETE";
    std::optional<json> no_body;
    auto archived = co_await send_chat_sync_session_request(session, std::move(method), std::move(session_id),
                                                            std::move(no_body));
    co_return archived;
}

boost::asio::awaitable<SyncResult<void>> rename_cloud_session(auth::CloudSession& session, std::string session_id,
                                                              std::string title)
{
    std::string method = "PATCH";
    std::optional<json> body = json::object();
    (*body)["title"] = std::move(title);
    auto renamed = co_await send_chat_sync_session_request(session, std::move(method), std::move(session_id),
                                                           std::move(body));
    co_return renamed;
}

} // namespace tarvex::chat

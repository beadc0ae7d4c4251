#include "chat/chat_sync_records.hpp"

#include <array>

#include "core/json_read.hpp"

#include "storage/sqlite.hpp"

namespace tarvex::chat {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, 2> snapshot_keys = {"sessions", "messages"};
constexpr std::array<std::string_view, 9> session_keys = {"id",          "title",     "created_at",
                                                          "updated_at",  "archived_at", "pinned_at",
                                                          "source",      "client_updated_at", "preview"};
constexpr std::array<std::string_view, 9> message_keys = {"id",         "session_id",        "role",
                                                          "content",    "created_at",        "client_created_at",
                                                          "tool_calls", "content_blocks",    "feedback"};

template <std::size_t N>
bool is_known(std::array<std::string_view, N> const& keys, std::string_view key)
{
    for (auto known : keys)
        if (known == key)
            return true;
    return false;
}

// A repeated known key of the snapshot or of one of its records fails the snapshot. Deeper
// objects (inside tool_calls and content_blocks) keep the last value, as generic JSON does.
bool is_checked_repeat(std::string_view object, std::string_view key)
{
    if (object.empty())
        return is_known(snapshot_keys, key);
    auto record_under = [object](std::string_view list) {
        if (!object.starts_with(list))
            return false;
        auto index = object.substr(list.size());
        return !index.empty() && index.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (record_under("/sessions/"))
        return is_known(session_keys, key);
    if (record_under("/messages/"))
        return is_known(message_keys, key);
    return false;
}

using ReadError = std::string;

std::expected<std::string, ReadError> required_string(json const& object, char const* key, std::string_view record)
{
    auto found = object.find(key);
    if (found == object.end())
        return std::unexpected(std::string(record) + ": missing field `" + key + "`");
    if (!found->is_string())
        return std::unexpected(std::string(record) + ": field `" + key + "` is not a string");
    return found->get<std::string>();
}

std::expected<std::optional<std::string>, ReadError> optional_string(json const& object, char const* key,
                                                                     std::string_view record)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<std::string>();
    if (!found->is_string())
        return std::unexpected(std::string(record) + ": field `" + key + "` is not a string");
    return std::optional<std::string>(found->get<std::string>());
}

std::optional<json> optional_value(json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    return *found;
}

std::expected<CloudChatSession, ReadError> read_cloud_chat_session(json const& value)
{
    constexpr std::string_view record = "CloudChatSession";
    if (!value.is_object())
        return std::unexpected(std::string(record) + ": not an object");
    CloudChatSession session;
    session.id = TRY(required_string(value, "id", record));
    session.title = TRY(optional_string(value, "title", record));
    session.created_at = TRY(required_string(value, "created_at", record));
    session.updated_at = TRY(required_string(value, "updated_at", record));
    session.archived_at = TRY(optional_string(value, "archived_at", record));
    session.pinned_at = TRY(optional_string(value, "pinned_at", record));
    session.source = TRY(optional_string(value, "source", record));
    session.client_updated_at = TRY(optional_string(value, "client_updated_at", record));
    session.preview = TRY(optional_string(value, "preview", record));
    return session;
}

std::expected<CloudChatMessage, ReadError> read_cloud_chat_message(json const& value)
{
    constexpr std::string_view record = "CloudChatMessage";
    if (!value.is_object())
        return std::unexpected(std::string(record) + ": not an object");
    CloudChatMessage message;
    message.id = TRY(required_string(value, "id", record));
    message.session_id = TRY(required_string(value, "session_id", record));
    message.role = TRY(required_string(value, "role", record));
    message.content = TRY(required_string(value, "content", record));
    message.created_at = TRY(required_string(value, "created_at", record));
    message.client_created_at = TRY(optional_string(value, "client_created_at", record));
    message.tool_calls = optional_value(value, "tool_calls");
    message.content_blocks = optional_value(value, "content_blocks");
    message.feedback = TRY(optional_string(value, "feedback", record));
    return message;
}

ordered_json text_or_null(std::optional<std::string> const& value)
{
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json value_or_null(std::optional<json> const& value)
{
    // json keeps object keys in byte order; the ordered copy keeps that order.
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

} // namespace

namespace {

std::expected<RemoteSnapshot, std::string> read_remote_snapshot(std::string_view text)
{
    auto document = parse_json_document(text);
    if (!document) {
        if (document.error().kind == JsonParseFailureKind::TooDeep)
            return std::unexpected("snapshot " + document.error().message);
        return std::unexpected(std::string("snapshot is not valid JSON"));
    }
    for (auto const& [object, key] : document->repeated_keys)
        if (is_checked_repeat(object, key))
            return std::unexpected("duplicate field `" + key + "`");
    auto const& parsed = document->root;
    if (!parsed.is_object())
        return std::unexpected(std::string("RemoteSnapshot: not an object"));

    RemoteSnapshot snapshot;
    for (auto key : snapshot_keys) {
        auto found = parsed.find(std::string(key));
        if (found == parsed.end())
            return std::unexpected("RemoteSnapshot: missing field `" + std::string(key) + "`");
        if (!found->is_array())
            return std::unexpected("RemoteSnapshot: field `" + std::string(key) + "` is not an array");
    }
    for (auto const& entry : parsed.at("sessions"))
        snapshot.sessions.push_back(TRY(read_cloud_chat_session(entry)));
    for (auto const& entry : parsed.at("messages"))
        snapshot.messages.push_back(TRY(read_cloud_chat_message(entry)));
    return snapshot;
}

} // namespace

Result<RemoteSnapshot> parse_remote_snapshot(std::string_view text)
{
    auto snapshot = read_remote_snapshot(text);
    if (!snapshot)
        return std::unexpected(AppError::serialization(std::move(snapshot).error()));
    return std::move(*snapshot);
}

ordered_json to_json(CloudChatSession const& session)
{
    ordered_json value = ordered_json::object();
    value["id"] = session.id;
    value["title"] = text_or_null(session.title);
    value["created_at"] = session.created_at;
    value["updated_at"] = session.updated_at;
    value["archived_at"] = text_or_null(session.archived_at);
    value["pinned_at"] = text_or_null(session.pinned_at);
    value["source"] = text_or_null(session.source);
    value["client_updated_at"] = text_or_null(session.client_updated_at);
    value["preview"] = text_or_null(session.preview);
    return value;
}

ordered_json to_json(CloudChatMessage const& message)
{
    ordered_json value = ordered_json::object();
    value["id"] = message.id;
    value["session_id"] = message.session_id;
    value["role"] = message.role;
    value["content"] = message.content;
    value["created_at"] = message.created_at;
    value["client_created_at"] = text_or_null(message.client_created_at);
    value["tool_calls"] = value_or_null(message.tool_calls);
    value["content_blocks"] = value_or_null(message.content_blocks);
    value["feedback"] = text_or_null(message.feedback);
    return value;
}

ordered_json to_json(RemoteSnapshot const& snapshot)
{
    ordered_json sessions = ordered_json::array();
    for (auto const& session : snapshot.sessions)
        sessions.push_back(to_json(session));
    ordered_json messages = ordered_json::array();
    for (auto const& message : snapshot.messages)
        messages.push_back(to_json(message));
    ordered_json value = ordered_json::object();
    value["sessions"] = std::move(sessions);
    value["messages"] = std::move(messages);
    return value;
}

std::string write_compact(ordered_json const& value)
{
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::vector<CloudChatSession> read_chat_sync_push_sessions(std::span<storage::Row const> rows)
{
    std::vector<CloudChatSession> sessions;
    sessions.reserve(rows.size());
    for (auto const& row : rows) {
        CloudChatSession session;
        session.id = row.text_or_empty("id");
        session.title = row.text_if_present("title");
        session.created_at = row.text_or_empty("created_at");
        session.updated_at = row.text_or_empty("updated_at");
        auto status = row.text("status");
        if (status && *status == "archived")
            session.archived_at = row.text_if_present("updated_at");
        session.source = "desktop";
        session.client_updated_at = row.text_if_present("updated_at");
        session.preview = row.text_if_present("preview");
        sessions.push_back(std::move(session));
    }
    return sessions;
}

std::vector<CloudChatMessage> read_chat_sync_push_messages(std::span<storage::Row const> rows)
{
    std::vector<CloudChatMessage> messages;
    messages.reserve(rows.size());
    for (auto const& row : rows) {
        CloudChatMessage message;
        message.id = row.text_or_empty("id");
        message.session_id = row.text_or_empty("session_id");
        message.role = row.text_or_empty("role");
        message.content = row.text_or_empty("content");
        message.created_at = row.text_or_empty("created_at");
        message.client_created_at = row.text_if_present("created_at");
        message.feedback = row.text_if_present("feedback");
        messages.push_back(std::move(message));
    }
    return messages;
}

} // namespace tarvex::chat

#include "chat/chat_sync_records.hpp"

#include <array>

#include "core/json_read.hpp"
#include "core/json_value.hpp"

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

// The records' own wording: the record's name first; the first missing or wrong field in field
// order ends the reading.
std::string record_missing_text(std::string_view record, std::string_view key)
{
    return std::string(record) + ": missing field `" + std::string(key) + "`";
}

std::string record_member_text(std::string_view record, std::string_view key, std::string_view reason)
{
    return std::string(record) + ": field `" + std::string(key) + "` " + std::string(reason);
}

Result<JsonRecordReader> open_record(json const& value, json::json_pointer where, JsonDocument const& document,
                                     std::string_view record)
{
    if (!value.is_object())
        return std::unexpected(AppError::serialization(std::string(record) + ": not an object"));
    return JsonRecordReader(value, std::move(where), document,
                            {record, JsonRecordRules::Order::FirstFaultInFieldOrder, record_missing_text,
                             record_member_text});
}

// Member readers: their texts go into the record's failure text.
TextResult<std::string> read_text(json const& value, json::json_pointer const&, JsonDocument const&)
{
    if (!value.is_string())
        return std::unexpected(std::string("is not a string"));
    return value.get<std::string>();
}

// tool_calls and content_blocks are kept as the service sent them.
TextResult<json> read_any(json const& value, json::json_pointer const&, JsonDocument const&)
{
    return value;
}

template <class T>
Result<T> finished(TextResult<T> record)
{
    if (!record)
        return std::unexpected(AppError::serialization(std::move(record).error()));
    return std::move(*record);
}

Result<CloudChatSession> read_cloud_chat_session(json const& value, json::json_pointer where, JsonDocument const& document)
{
    auto reader = TRY(open_record(value, std::move(where), document, "CloudChatSession"));
    CloudChatSession session;
    session.id = reader.required<std::string>("id", read_text);
    session.title = reader.optional<std::string>("title", read_text);
    session.created_at = reader.required<std::string>("created_at", read_text);
    session.updated_at = reader.required<std::string>("updated_at", read_text);
    session.archived_at = reader.optional<std::string>("archived_at", read_text);
    session.pinned_at = reader.optional<std::string>("pinned_at", read_text);
    session.source = reader.optional<std::string>("source", read_text);
    session.client_updated_at = reader.optional<std::string>("client_updated_at", read_text);
    session.preview = reader.optional<std::string>("preview", read_text);
    return finished(reader.finish(std::move(session)));
}

Result<CloudChatMessage> read_cloud_chat_message(json const& value, json::json_pointer where, JsonDocument const& document)
{
    auto reader = TRY(open_record(value, std::move(where), document, "CloudChatMessage"));
    CloudChatMessage message;
    message.id = reader.required<std::string>("id", read_text);
    message.session_id = reader.required<std::string>("session_id", read_text);
    message.role = reader.required<std::string>("role", read_text);
    message.content = reader.required<std::string>("content", read_text);
    message.created_at = reader.required<std::string>("created_at", read_text);
    message.client_created_at = reader.optional<std::string>("client_created_at", read_text);
    message.tool_calls = reader.optional<json>("tool_calls", read_any);
    message.content_blocks = reader.optional<json>("content_blocks", read_any);
    message.feedback = reader.optional<std::string>("feedback", read_text);
    return finished(reader.finish(std::move(message)));
}

ordered_json value_or_null(std::optional<json> const& value)
{
    // json keeps object keys in byte order; the ordered copy keeps that order.
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

} // namespace

Result<RemoteSnapshot> parse_remote_snapshot(std::string_view text)
{
    auto refused = [](std::string text) { return std::unexpected(AppError::serialization(std::move(text))); };
    auto document = parse_json_document(text);
    if (!document) {
        if (document.error().kind == JsonParseFailureKind::TooDeep)
            return refused("snapshot " + document.error().message);
        return refused("snapshot is not valid JSON");
    }
    for (auto const& [object, key] : document->repeated_keys)
        if (is_checked_repeat(object, key))
            return refused("duplicate field `" + key + "`");
    auto const& parsed = document->root;
    if (!parsed.is_object())
        return refused("RemoteSnapshot: not an object");

    RemoteSnapshot snapshot;
    for (auto key : snapshot_keys) {
        auto found = parsed.find(std::string(key));
        if (found == parsed.end())
            return refused("RemoteSnapshot: missing field `" + std::string(key) + "`");
        if (!found->is_array())
            return refused("RemoteSnapshot: field `" + std::string(key) + "` is not an array");
    }
    auto const& sessions = parsed.at("sessions");
    for (std::size_t i = 0; i < sessions.size(); ++i)
        snapshot.sessions.push_back(TRY(read_cloud_chat_session(sessions[i], json::json_pointer("/sessions") / i, *document)));
    auto const& messages = parsed.at("messages");
    for (std::size_t i = 0; i < messages.size(); ++i)
        snapshot.messages.push_back(TRY(read_cloud_chat_message(messages[i], json::json_pointer("/messages") / i, *document)));
    return snapshot;
}

ordered_json to_json(CloudChatSession const& session)
{
    ordered_json value = ordered_json::object();
    value["id"] = session.id;
    value["title"] = text_or_null<ordered_json>(session.title);
    value["created_at"] = session.created_at;
    value["updated_at"] = session.updated_at;
    value["archived_at"] = text_or_null<ordered_json>(session.archived_at);
    value["pinned_at"] = text_or_null<ordered_json>(session.pinned_at);
    value["source"] = text_or_null<ordered_json>(session.source);
    value["client_updated_at"] = text_or_null<ordered_json>(session.client_updated_at);
    value["preview"] = text_or_null<ordered_json>(session.preview);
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
    value["client_created_at"] = text_or_null<ordered_json>(message.client_created_at);
    value["tool_calls"] = value_or_null(message.tool_calls);
    value["content_blocks"] = value_or_null(message.content_blocks);
    value["feedback"] = text_or_null<ordered_json>(message.feedback);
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
    return storage::map_rows_leniently(rows, [](storage::Row const& row) {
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
        return session;
    });
}

std::vector<CloudChatMessage> read_chat_sync_push_messages(std::span<storage::Row const> rows)
{
    return storage::map_rows_leniently(rows, [](storage::Row const& row) {
        CloudChatMessage message;
        message.id = row.text_or_empty("id");
        message.session_id = row.text_or_empty("session_id");
        message.role = row.text_or_empty("role");
        message.content = row.text_or_empty("content");
        message.created_at = row.text_or_empty("created_at");
        message.client_created_at = row.text_if_present("created_at");
        message.feedback = row.text_if_present("feedback");
        return message;
    });
}

} // namespace tarvex::chat

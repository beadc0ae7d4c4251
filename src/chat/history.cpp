/*
 * Loads a page of a chat session from SQLite and turns its rows into messages for the front-end.
 * load_chat_history reads the newest rows, decodes them one by one with decode_history_message,
 * and passes the vector to load_run_records, which fetches the agent runs that name those messages
 * and lets apply_run_record rewrite their metadata in place. The page stays newest first until the
 * runs are attached and is reversed at the end. An unknown role or kind fails the load, while
 * damaged JSON columns cost only their own value.
 */
#include "chat/history.hpp"

#include "core/json_read.hpp"

#include <algorithm>

#include <functional>

#include "core/async.hpp"
#include "core/ids.hpp"
#include "core/json_value.hpp"
#include "core/log.hpp"
#include "storage/storage.hpp"

namespace tarvex::chat {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The placeholders are, in order, session id, owner and limit, and must match the parameter array
// in load_chat_history. Descending order makes LIMIT keep the newest messages, with rowid deciding
// between equal times. The feedback join is a LEFT JOIN so that unrated messages stay in the page.
// "IS ?" rather than "= ?" lets a null owner match sessions stored without one, because "= NULL"
// matches nothing in SQL.
constexpr std::string_view history_sql = R"sql(
SELECT m.id, m.session_id, m.role, m.content, m.tool_calls, m.content_blocks, m.message_kind,
       m.metadata, m.token_usage, f.rating, m.reasoning_duration_ms, m.created_at
  FROM chat_messages m
  LEFT JOIN chat_message_feedback f ON f.message_id = m.id
  JOIN chat_sessions s ON s.id = m.session_id
 WHERE m.session_id = ?
   AND s.owner_user_id IS ?
 ORDER BY m.created_at DESC, m.rowid DESC
 LIMIT ?)sql";

// The runs that name a message of the page (a JSON array of its ids), one index look-up per
// message: a session's runs outside the page are never read. The joins are taken in their
// written order so that the runs are found by their message, not by their session. Ordered so
// that when several runs name one message the latest run is the one that shows.
constexpr std::string_view runs_sql = R"sql(
SELECT r.id, r.assistant_message_id, r.status, a.runtime_session_id,
       r.stop_reason, r.error_category, r.usage_json, r.duration_ms,
       r.started_at, r.completed_at, r.resource_snapshot_hash, r.created_at
  FROM json_each(?) page
  CROSS JOIN agent_runs r ON r.assistant_message_id = page.value
  CROSS JOIN agent_sessions a ON a.id = r.agent_session_id
 WHERE a.chat_session_id = ?
 ORDER BY r.created_at ASC, r.rowid ASC)sql";

// Parses a stored JSON column. None for NULL, for the literal null and for damaged text; the
// damage is logged with the parser's reason.
std::optional<json> stored_json(std::optional<std::string> const& text, std::string_view damaged_message)
{
    if (!text)
        return std::nullopt;
    auto value = parse_json_text(*text);
    if (!value) {
        // The caller supplies the text so that the log tells which column was damaged; loading
        // goes on without the value.
        log::warn(message_target, damaged_message, {{"error", log::Formatted{value.error().message}}});
        return std::nullopt;
    }
    if (value->is_null())
        return std::nullopt;
    return std::move(*value);
}

ordered_json to_ordered(json const& value) { return ordered_json(value); }

// Reads a non-negative integer from an optional stored summary. A missing object, a missing key, a
// fraction such as 2.5 and a negative such as -1 all give none, which apply_run_record turns into
// 0.
std::optional<std::uint64_t> counter(json const* summary, std::string_view key)
{
    if (summary == nullptr || !summary->is_object())
        return std::nullopt;
    auto found = summary->find(key);
    if (found == summary->end() || !found->is_number_integer())
        return std::nullopt;
    // is_number_integer holds for both signed and unsigned values. Unsigned ones are taken
    // directly, since a value above the signed 64-bit range would not survive the signed read
    // below.
    if (found->is_number_unsigned())
        return found->get<std::uint64_t>();
    auto value = found->get<std::int64_t>();
    if (value < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

} // namespace

Result<MessageRole> parse_message_role(std::string_view text)
{
    if (text == "user")
        return MessageRole::User;
    if (text == "assistant")
        return MessageRole::Assistant;
    if (text == "system")
        return MessageRole::System;
    if (text == "tool")
        return MessageRole::Tool;
    return std::unexpected(AppError::other("未知的消息角色: " + std::string(text)));
}

Result<MessageKind> parse_message_kind(std::string_view text)
{
    if (text == "normal")
        return MessageKind::Normal;
    if (text == "assistant_clarification")
        return MessageKind::AssistantClarification;
    return std::unexpected(AppError::other("未知的消息类型: " + std::string(text)));
}

std::string_view message_role_text(MessageRole role)
{
    switch (role) {
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::System: return "system";
    case MessageRole::Tool: return "tool";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    return "user";
}

std::string_view message_kind_text(MessageKind kind)
{
    return kind == MessageKind::Normal ? "normal" : "assistant_clarification";
}

ordered_json to_json(ChatHistoryMessage const& m)
{
    ordered_json value;
    value["id"] = m.id;
    value["session_id"] = m.session_id;
    value["role"] = message_role_text(m.role);
    value["content"] = m.content;
    value["message_kind"] = message_kind_text(m.message_kind);
    // An absent value is written as null, so the key is present in every message, unlike the
    // optional keys below.
    value["tool_calls"] = m.tool_calls ? to_ordered(*m.tool_calls) : ordered_json(nullptr);
    if (m.metadata)
        value["metadata"] = to_ordered(*m.metadata);
    if (m.content_blocks)
        value["content_blocks"] = to_json(*m.content_blocks);
    if (m.token_usage)
        value["token_usage"] = to_ordered(*m.token_usage);
    if (m.reasoning_duration_ms)
        value["reasoning_duration_ms"] = *m.reasoning_duration_ms;
    if (m.feedback)
        value["feedback"] = *m.feedback;
    value["created_at"] = format_rfc3339_utc(m.created_at);
    return value;
}

ordered_json to_json(std::vector<ChatHistoryMessage> const& messages)
{
    auto array = ordered_json::array();
    for (auto const& message : messages)
        array.push_back(to_json(message));
    return array;
}

Result<ChatHistoryMessage> decode_history_message(StoredMessage stored)
{
    ChatHistoryMessage message;
    // Role and kind come first because they are the fields here that can fail the message.
    message.role = TRY(parse_message_role(stored.role));
    message.message_kind = TRY(parse_message_kind(stored.message_kind));
    message.id = std::move(stored.id);
    message.session_id = std::move(stored.session_id);
    message.tool_calls = stored_json(stored.tool_calls, "message tool_calls 损坏，已忽略");
    message.metadata = stored_json(stored.metadata, "message metadata 损坏，已忽略");
    message.token_usage = stored_json(stored.token_usage, "message token_usage 损坏，已忽略");

    std::optional<ContentBlocks> blocks;
    // Two kinds of damage end in the same fallback: text that is not JSON, which stored_json logs,
    // and JSON that is not a valid list of blocks, which is logged here. Either way blocks stays
    // empty.
    if (auto value = stored_json(stored.content_blocks, "content_blocks 损坏，回退到 content 重建")) {
        auto read = read_content_blocks(*value);
        if (read)
            blocks = std::move(*read);
        else
            log::warn(message_target, "content_blocks 损坏，回退到 content 重建",
                      {{"error", log::Formatted{read.error().message()}}});
    }
    // Stored blocks win; without them the blocks are rebuilt from the text, which may also give
    // none. Other roles get no blocks even when the column holds some. This must run before the
    // content is moved out of stored below.
    if (message.role == MessageRole::Assistant)
        message.content_blocks = blocks ? std::move(blocks) : decode_message_content_blocks(stored.content);

    message.content = std::move(stored.content);
    message.created_at = parse_message_timestamp(stored.created_at);
    message.feedback = std::move(stored.feedback);
    message.reasoning_duration_ms = stored.reasoning_duration_ms;
    return message;
}

std::string_view run_summary_status(std::string_view stored_status)
{
    if (stored_status == "preparing" || stored_status == "running")
        return "running";
    if (stored_status == "settled")
        return "completed";
    if (stored_status == "aborted")
        return "cancelled";
    // "failed" is the answer for any status not matched above, so a status new to this function
    // shows as a failure and makes apply_run_record attach a fault.
    return "failed";
}

std::optional<DesktopErrorCode> fault_code_for_error_category(std::string_view category)
{
    if (category == "network")
        return DesktopErrorCode::Net2001;
    if (category == "timeout")
        return DesktopErrorCode::Net2002;
    if (category == "rate_limited")
        return DesktopErrorCode::Llm2201;
    if (category == "runtime_protocol")
        return DesktopErrorCode::Agent3102;
    if (category == "unexpected_exit" || category == "forced_termination")
        return DesktopErrorCode::Agent3103;
    // The store refused the run's own writes (a full disk).
    if (category == "storage")
        return DesktopErrorCode::Storage4103;
    // None means that a cancellation is no fault, which sets it apart from an unknown category,
    // which gets the general code below.
    if (category == "cancelled")
        return std::nullopt;
    return DesktopErrorCode::Llm2202;
}

std::optional<std::string> normalize_uuid(std::string_view text)
{
    // The prefix is 9 characters long and may be followed by either the hyphenated or the plain
    // form. Braces are removed only at a length of 38, so they must enclose the 36-character form.
    if (text.starts_with("urn:uuid:"))
        text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
            // One comparison refuses both a missing hyphen at a fixed place and a stray hyphen
            // anywhere else.
            if (hyphen_place != (text[i] == '-'))
                return std::nullopt;
            if (!hyphen_place)
                digits += text[i];
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    std::string normalized;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (!is_hex(digits[i]))
            return std::nullopt;
        // These are positions among the 32 digits, so they differ from the ones above by the
        // hyphens already passed: 13 becomes 12, 18 becomes 16 and 23 becomes 20. The result is
        // grouped 8-4-4-4-12.
        if (i == 8 || i == 12 || i == 16 || i == 20)
            normalized += '-';
        normalized += static_cast<char>(digits[i] >= 'A' && digits[i] <= 'F' ? digits[i] - 'A' + 'a' : digits[i]);
    }
    return normalized;
}

void apply_run_record(RunRecord const& run, std::string_view session_id, std::vector<ChatHistoryMessage>& messages)
{
    // A run that names no message, or one that is not in the vector, is left out without an error.
    if (!run.assistant_message_id)
        return;
    auto message = std::find_if(messages.begin(), messages.end(),
                                [&](ChatHistoryMessage const& m) { return m.id == *run.assistant_message_id; });
    if (message == messages.end())
        return;

    auto status = run_summary_status(run.status);
    // Both pointers refer into the message's metadata and are valid only until that object is
    // moved or changed further down.
    json const* stored_fault = nullptr;
    json const* stored_summary = nullptr;
    if (message->metadata && message->metadata->is_object()) {
        if (auto found = message->metadata->find("fault"); found != message->metadata->end())
            stored_fault = &*found;
        if (auto found = message->metadata->find("agentRunSummary"); found != message->metadata->end())
            stored_summary = &*found;
    }

    std::optional<ClientFaultV1> fault;
    if (status == "failed") {
        if (stored_fault) {
            // A stored fault that parses is kept, as it may say more than the run row does. One
            // that does not parse is dropped and a new fault is built from the row.
            if (auto read = parse_client_fault(*stored_fault))
                fault = std::move(*read);
        }
        if (!fault) {
            ClientFaultV1 built;
            // The fallback to Llm2202 covers a run without a category and also one that failed
            // with the category "cancelled", for which the lookup gives none. A failed run
            // therefore still gets a code.
            built.code = run.error_category ? fault_code_for_error_category(*run.error_category)
                                                  .value_or(DesktopErrorCode::Llm2202)
                                            : DesktopErrorCode::Llm2202;
            // Using the run's own id keeps the incident id the same on each load. Only a run id
            // that is not a UUID gets a random one, which differs from load to load because
            // nothing is written back.
            built.incident_id = normalize_uuid(run.id).value_or(new_uuid_v4());
            fault = std::move(built);
        }
    }

    json summary = json::object();
    summary["executionId"] = run.id;
    summary["sessionId"] = session_id;
    summary["runtimeSessionId"] = run.runtime_session_id;
    // substr shortens to what is there, so a hash of fewer than 12 characters is used whole and an
    // empty one leaves just the prefix.
    summary["snapshotId"] = "snapshot:" + run.resource_snapshot_hash.substr(0, 12);
    summary["status"] = status;
    // A run that never recorded a start shows its creation time instead.
    summary["startedAt"] = run.started_at.value_or(run.created_at);
    summary["settledAt"] = text_or_null(run.completed_at);
    summary["durationMs"] = run.duration_ms ? json(*run.duration_ms) : json(nullptr);
    summary["stopReason"] = text_or_null(run.stop_reason);
    // The run row has no such counts, so they are carried over from the summary already in the
    // metadata. Without a readable count the value is 0.
    for (auto key : {"messageCount", "toolCallCount", "compactionCount", "retryCount"})
        summary[key] = counter(stored_summary, key).value_or(0);
    summary["usage"] = nullptr;
    if (run.usage_json) {
        // Usage that does not parse leaves the null set above and does not fail the load.
        if (auto usage = parse_json(*run.usage_json))
            summary["usage"] = std::move(*usage);
    }
    summary["fault"] = fault ? json(serialize_client_fault(*fault)) : json(nullptr);

    // The reads above point into the metadata; everything is copied before it is replaced.
    json metadata = message->metadata && message->metadata->is_object() ? std::move(*message->metadata) : json::object();
    // The other metadata keys are kept; only the execution id, the fault and the summary are
    // replaced.
    metadata["agentExecutionId"] = run.id;
    if (fault)
        metadata["fault"] = json(serialize_client_fault(*fault));
    else
        metadata.erase("fault");
    // The summary is stored last because its counts were read from the old one under this same
    // key.
    metadata["agentRunSummary"] = std::move(summary);
    message->metadata = std::move(metadata);
}

asio::awaitable<Result<void>> load_run_records(storage::StorageEngine const& engine, std::string session_id,
                                               std::vector<ChatHistoryMessage>& messages)
{
    // Named std::functions: g++ 12 destroys a closure converted inside a co_await twice.
    if (messages.empty())
        co_return Result<void>{};
    auto page = json::array();
    for (auto const& message : messages)
        page.push_back(message.id);
    std::function<Result<std::vector<RunRecord>>(storage::Connection&)> read_runs =
        [&session_id, &page](storage::Connection& connection) -> Result<std::vector<RunRecord>> {
            // Both parameters must be in the order of the placeholders in runs_sql. The ids travel
            // as the text of one JSON array, so the statement is the same for any page size. The
            // replace handler matters for ids that are not valid UTF-8: the default handler of
            // dump would throw.
            json const params[] = {json(page.dump(-1, ' ', false, json::error_handler_t::replace)), json(session_id)};
            auto rows = TRY(connection.query(runs_sql, params));
            return storage::map_rows(rows, [](storage::Row const& row) -> Result<RunRecord> {
                RunRecord run;
                run.id = TRY(row.text("id"));
                run.assistant_message_id = TRY(row.optional_text("assistant_message_id"));
                run.status = TRY(row.text("status"));
                run.runtime_session_id = TRY(row.text("runtime_session_id"));
                run.stop_reason = TRY(row.optional_text("stop_reason"));
                run.error_category = TRY(row.optional_text("error_category"));
                run.usage_json = TRY(row.optional_text("usage_json"));
                run.duration_ms = TRY(row.optional_integer("duration_ms"));
                run.started_at = TRY(row.optional_text("started_at"));
                run.completed_at = TRY(row.optional_text("completed_at"));
                run.resource_snapshot_hash = TRY(row.text("resource_snapshot_hash"));
                run.created_at = TRY(row.text("created_at"));
                return run;
            });
        };
    // The query refers to session_id and page in this coroutine's frame, which stays alive until
    // the awaited read finishes. The caller must likewise keep messages alive and unchanged until
    // this coroutine is done.
    auto loaded = co_await engine.read<std::vector<RunRecord>>(std::move(read_runs));
    auto runs = CO_TRY(loaded);
    // The runs arrive oldest first and each overwrites the keys of the one before, so the latest
    // run for a message is left standing. A later completed run thus also removes the fault of an
    // earlier failed one.
    for (auto const& run : runs)
        apply_run_record(run, session_id, messages);
    co_return Result<void>{};
}

asio::awaitable<Result<std::vector<ChatHistoryMessage>>>
load_chat_history(storage::StorageEngine const& engine, std::string session_id, std::optional<std::string> owner,
                  std::uint32_t limit)
{
    // A limit of 500 becomes 200, and 0 stays 0 and yields an empty list. The value is unsigned,
    // so it cannot become a negative LIMIT, which SQLite takes as no limit.
    auto effective = std::min(limit, max_history_messages);
    std::function<Result<std::vector<StoredMessage>>(storage::Connection&)> read_messages =
        [&](storage::Connection& connection) -> Result<std::vector<StoredMessage>> {
            // No owner binds SQL NULL, which the query's IS comparison matches with sessions that
            // have no owner, not with all sessions.
            json owner_param = owner ? json(*owner) : json(nullptr);
            json const params[] = {json(session_id), owner_param, json(effective)};
            auto rows = TRY(connection.query(history_sql, params));
            return storage::map_rows(rows, [](storage::Row const& row) -> Result<StoredMessage> {
                StoredMessage m;
                m.id = TRY(row.text("id"));
                m.session_id = TRY(row.text("session_id"));
                m.role = TRY(row.text("role"));
                m.content = TRY(row.text("content"));
                m.tool_calls = TRY(row.optional_text("tool_calls"));
                m.content_blocks = TRY(row.optional_text("content_blocks"));
                m.message_kind = TRY(row.text("message_kind"));
                m.metadata = TRY(row.optional_text("metadata"));
                m.token_usage = TRY(row.optional_text("token_usage"));
                m.feedback = TRY(row.optional_text("rating"));
                m.reasoning_duration_ms = TRY(row.optional_integer("reasoning_duration_ms"));
                m.created_at = TRY(row.text("created_at"));
                return m;
            });
        };
    auto fetched = co_await engine.read<std::vector<StoredMessage>>(std::move(read_messages));
    auto rows = CO_TRY(fetched);

    std::vector<ChatHistoryMessage> messages;
    messages.reserve(rows.size());
    // Rows are moved from here, so they must not be used after this loop. The first message that
    // cannot be decoded ends the load with its error; no partial page is returned.
    for (auto& row : rows) {
        auto decoded = decode_history_message(std::move(row));
        messages.push_back(CO_TRY(decoded));
    }
    // session_id is passed by value, so the callee has its own copy across its suspensions.
    // Messages are found by id, so it does not matter that the page is still newest first.
    auto attached = co_await load_run_records(engine, session_id, messages);
    if (!attached)
        co_return std::unexpected(std::move(attached).error());
    // Turns the newest-first page that LIMIT needed into reading order, oldest first.
    std::reverse(messages.begin(), messages.end());
    co_return messages;
}

} // namespace tarvex::chat

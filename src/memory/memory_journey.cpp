#include "memory/memory_journey.hpp"

#include "core/json_value.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::memory {

namespace {

} // namespace

WriteStatement insert_memory_journey_event(JourneyEventInput event)
{
    return WriteStatement{"INSERT INTO memory_v2_journey (id, profile_id, account_id, entry_id, event_type, actor, "
                          "reason, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                          {std::move(event.id), std::move(event.profile_id), text_or_null(event.account_id),
                           text_or_null(event.entry_id), std::move(event.event_type), std::move(event.actor),
                           text_or_null(event.reason), std::move(event.metadata)}};
}

Result<MemoryJourneyEvent> decode_memory_journey_row(storage::Row const& row)
{
    MemoryJourneyEvent event;
    event.id = TRY(row.text("id"));
    event.profile_id = TRY(row.text("profile_id"));
    event.event_type = TRY(row.text("event_type"));
    event.actor = TRY(row.text("actor"));
    event.created_at = TRY(row.text("created_at"));
    event.account_id = TRY(row.optional_text("account_id"));
    event.entry_id = TRY(row.optional_text("entry_id"));
    event.reason = TRY(row.optional_text("reason"));
    // Unreadable metadata never hides the event.
    event.metadata = parse_json(TRY(row.text("metadata"))).value_or(json::object());
    return event;
}

nlohmann::ordered_json memory_journey_event_json(MemoryJourneyEvent const& event)
{
    nlohmann::ordered_json out;
    out["id"] = event.id;
    out["profileId"] = event.profile_id;
    out["accountId"] = text_or_null(event.account_id);
    out["entryId"] = text_or_null(event.entry_id);
    out["eventType"] = event.event_type;
    out["actor"] = event.actor;
    out["reason"] = text_or_null(event.reason);
    out["metadata"] = nlohmann::ordered_json::parse(event.metadata.dump());
    out["createdAt"] = event.created_at;
    return out;
}

TextResult<MemoryJourneyEvent> read_memory_journey_event(json const& value,
                                                         json::json_pointer const& where,
                                                         JsonDocument const& document)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct MemoryJourneyEvent"));
    JsonRecordReader reader(value, where, document,
                            {.record = "MemoryJourneyEvent", .order = JsonRecordRules::Order::FirstFaultInWrittenOrder});
    auto text = exact_member<std::string>;
    MemoryJourneyEvent event;
    event.id = reader.required<std::string>("id", text);
    event.profile_id = reader.required<std::string>("profileId", text);
    event.account_id = reader.optional<std::string>("accountId", text);
    event.entry_id = reader.optional<std::string>("entryId", text);
    event.event_type = reader.required<std::string>("eventType", text);
    event.actor = reader.required<std::string>("actor", text);
    event.reason = reader.optional<std::string>("reason", text);
    event.metadata = reader.required<json>("metadata", exact_member<json>);
    event.created_at = reader.required<std::string>("createdAt", text);
    return reader.finish(std::move(event));
}

boost::asio::awaitable<Result<std::vector<MemoryJourneyEvent>>> list_memory_journey(storage::StorageEngine const& storage,
                                                                                    JourneyFilter filter)
{
    std::vector<json> params{profile_id_or_default(filter.profile_id), account_id_or_local(filter.account_id),
                             text_or_null(filter.entry_id), text_or_null(filter.entry_id),
                             sql_row_limit(filter.rows, memory_journey_page_limit)};
    // Named: g++ 12 destroys a closure converted inside a co_await expression twice.
    std::function<Result<std::vector<MemoryJourneyEvent>>(storage::Connection&)> query =
        [params = std::move(params)](storage::Connection& connection) -> Result<std::vector<MemoryJourneyEvent>> {
            auto rows = TRY(connection.query("SELECT * FROM memory_v2_journey WHERE profile_id = ? AND account_id = ? "
                                             "AND (? IS NULL OR entry_id = ?) ORDER BY created_at DESC LIMIT ?",
                                             params));
            return storage::map_rows(std::span<storage::Row const>(rows), &decode_memory_journey_row);
        };
    co_return co_await storage.read<std::vector<MemoryJourneyEvent>>(std::move(query));
}

Result<MemoryReviewRun> decode_memory_review_run_row(storage::Row const& row)
{
    MemoryReviewRun run;
    run.id = TRY(row.text("id"));
    run.account_id = TRY(row.text("account_id"));
    run.profile_id = TRY(row.text("profile_id"));
    run.session_id = TRY(row.optional_text("session_id"));
    run.trigger_kind = TRY(row.text("trigger_kind"));
    run.status = TRY(row.text("status"));
    run.prompt_tokens = TRY(row.integer("prompt_tokens"));
    run.completion_tokens = TRY(row.integer("completion_tokens"));
    run.total_tokens = TRY(row.integer("total_tokens"));
    run.candidate_count = TRY(row.integer("candidate_count"));
    run.approved_count = TRY(row.integer("approved_count"));
    run.rejected_count = TRY(row.integer("rejected_count"));
    run.duplicate_count = TRY(row.integer("duplicate_count"));
    run.interception_count = TRY(row.integer("interception_count"));
    run.notification_level = TRY(row.text("notification_level"));
    run.created_at = TRY(row.text("created_at"));
    return run;
}

nlohmann::ordered_json memory_review_run_json(MemoryReviewRun const& run)
{
    nlohmann::ordered_json out;
    out["id"] = run.id;
    out["accountId"] = run.account_id;
    out["profileId"] = run.profile_id;
    out["sessionId"] = text_or_null(run.session_id);
    out["triggerKind"] = run.trigger_kind;
    out["status"] = run.status;
    out["promptTokens"] = run.prompt_tokens;
    out["completionTokens"] = run.completion_tokens;
    out["totalTokens"] = run.total_tokens;
    out["candidateCount"] = run.candidate_count;
    out["approvedCount"] = run.approved_count;
    out["rejectedCount"] = run.rejected_count;
    out["duplicateCount"] = run.duplicate_count;
    out["interceptionCount"] = run.interception_count;
    out["notificationLevel"] = run.notification_level;
    out["createdAt"] = run.created_at;
    return out;
}

} // namespace tarvex::memory

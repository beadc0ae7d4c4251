#pragma once
// The journey of a profile's memory (who changed what, append-only) and the review-run records.
// Builders return statements that the caller commits with its change; nothing here writes.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "memory/memory_entry.hpp"
#include "memory/memory_records.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::memory {

struct MemoryJourneyEvent {
    std::string id;
    std::string profile_id;
    std::optional<std::string> account_id;
    std::optional<std::string> entry_id;
    std::string event_type;
    std::string actor;
    std::optional<std::string> reason;
    json metadata;
    std::string created_at;
};

struct JourneyEventInput {
    std::string id;
    std::string profile_id;
    std::optional<std::string> account_id;
    std::optional<std::string> entry_id;
    std::string event_type;
    std::string actor;
    std::optional<std::string> reason;
    json metadata = json::object();
};
[[nodiscard]] WriteStatement insert_memory_journey_event(JourneyEventInput event);

[[nodiscard]] Result<MemoryJourneyEvent> decode_memory_journey_row(storage::Row const& row);
// The form a backup carries: keys in any order, unknown ones skipped, a repeated one refused. A
// member reader of the backup: its text goes into the backup's failure text.
[[nodiscard]] TextResult<MemoryJourneyEvent> read_memory_journey_event(json const& value,
                                                                       json::json_pointer const& where,
                                                                       JsonDocument const& document);
[[nodiscard]] nlohmann::ordered_json memory_journey_event_json(MemoryJourneyEvent const& event);
inline constexpr std::int64_t memory_journey_page_limit = 500;
// Newest first, at most 500 (or every one, as the filter says), of the filter's account and
// profile (normalised) and entry.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<MemoryJourneyEvent>>>
list_memory_journey(storage::StorageEngine const& storage, JourneyFilter filter);

struct MemoryReviewRun {
    std::string id;
    std::string account_id;
    std::string profile_id;
    std::optional<std::string> session_id;
    std::string trigger_kind;
    std::string status;
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    std::int64_t total_tokens = 0;
    std::int64_t candidate_count = 0;
    std::int64_t approved_count = 0;
    std::int64_t rejected_count = 0;
    std::int64_t duplicate_count = 0;
    std::int64_t interception_count = 0;
    std::string notification_level;
    std::string created_at;
};
[[nodiscard]] Result<MemoryReviewRun> decode_memory_review_run_row(storage::Row const& row);
[[nodiscard]] nlohmann::ordered_json memory_review_run_json(MemoryReviewRun const& run);

} // namespace tarvex::memory

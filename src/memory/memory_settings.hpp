#pragma once
// The memory settings of one account's profile. A profile without a row behaves as the defaults;
// loading never writes them.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "memory/memory_entry.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::memory {

class MemoryCore;

struct MemorySettings {
    std::string account_id{local_account_id};
    std::string profile_id{default_profile_id};
    bool enabled = true;
    bool review_enabled = true;
    bool session_search_enabled = true;
    bool skill_learning_enabled = true;
    std::string notification_level = "brief";
    std::int64_t review_turn_interval = 10;
    std::int64_t user_capacity_chars = 1375;
    std::int64_t memory_capacity_chars = 2200;
    std::optional<std::string> updated_at;

    [[nodiscard]] std::int64_t capacity_of(MemoryKind kind) const
    {
        return kind == MemoryKind::User ? user_capacity_chars : memory_capacity_chars;
    }
    bool operator==(MemorySettings const&) const = default;
};

[[nodiscard]] boost::asio::awaitable<Result<MemorySettings>>
load_memory_settings(storage::StorageEngine const& storage, std::optional<std::string> account_id,
                     std::optional<std::string> profile_id);
[[nodiscard]] Result<MemorySettings> decode_memory_settings_row(storage::Row const& row);
// invalidInput "记忆设置超出允许范围" when a value lies outside what the table allows.
[[nodiscard]] Result<void> validate_memory_settings(MemorySettings const& settings);
// The one statement that writes the table: insert, or replace the values of the existing row.
[[nodiscard]] WriteStatement upsert_memory_settings(MemorySettings const& settings);

// Checks the range, upserts the row of the record's account and profile (normalised), writes the
// audit row "memory.v2.settings_updated" and gives the record as stored. The caller sets the ids;
// its updatedAt is never stored.
[[nodiscard]] boost::asio::awaitable<Result<MemorySettings>> save_memory_settings(MemoryCore const& core,
                                                                                MemorySettings settings);

[[nodiscard]] nlohmann::ordered_json memory_settings_json(MemorySettings const& settings);
// The JSON form: keys exact, unknown ones skipped, a repeated one refused; no range rule here. The
// failure is a text: the backup's reader and the settings argument quote it whole.
[[nodiscard]] TextResult<MemorySettings> read_memory_settings(json const& value, json::json_pointer const& where,
                                                              JsonDocument const& document);

} // namespace tarvex::memory

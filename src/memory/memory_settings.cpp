#include "memory/memory_settings.hpp"

#include "memory/memory_core.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::memory {

boost::asio::awaitable<Result<MemorySettings>> load_memory_settings(storage::StorageEngine const& storage,
                                                                    std::optional<std::string> account_id,
                                                                    std::optional<std::string> profile_id)
{
    auto account = account_id_or_local(account_id);
    auto profile = profile_id_or_default(profile_id);
    std::vector<json> params{account, profile};
    // Named: g++ 12 destroys a closure converted inside a co_await expression twice.
    std::function<Result<std::optional<MemorySettings>>(storage::Connection&)> query =
        [params = std::move(params)](storage::Connection& connection) -> Result<std::optional<MemorySettings>> {
            auto found = TRY(connection.query_row(
                "SELECT account_id, profile_id, enabled, review_enabled, session_search_enabled, "
                "skill_learning_enabled, notification_level, review_turn_interval, user_capacity_chars, "
                "memory_capacity_chars, updated_at FROM memory_v2_settings WHERE account_id = ? AND profile_id = ?",
                params));
            if (!found)
                return std::optional<MemorySettings>();
            return std::optional<MemorySettings>(TRY(decode_memory_settings_row(*found)));
        };
    auto row = co_await storage.read<std::optional<MemorySettings>>(std::move(query));
    auto loaded = CO_TRY(std::move(row));
    if (loaded)
        co_return std::move(*loaded);
    MemorySettings defaults;
    defaults.account_id = std::move(account);
    defaults.profile_id = std::move(profile);
    co_return defaults;
}

Result<MemorySettings> decode_memory_settings_row(storage::Row const& row)
{
    MemorySettings settings;
    settings.account_id = TRY(row.text("account_id"));
    settings.profile_id = TRY(row.text("profile_id"));
    settings.enabled = TRY(row.integer("enabled")) != 0;
    settings.review_enabled = TRY(row.integer("review_enabled")) != 0;
    settings.session_search_enabled = TRY(row.integer("session_search_enabled")) != 0;
    settings.skill_learning_enabled = TRY(row.integer("skill_learning_enabled")) != 0;
    settings.notification_level = TRY(row.text("notification_level"));
    settings.review_turn_interval = TRY(row.integer("review_turn_interval"));
    settings.user_capacity_chars = TRY(row.integer("user_capacity_chars"));
    settings.memory_capacity_chars = TRY(row.integer("memory_capacity_chars"));
    settings.updated_at = TRY(row.optional_text("updated_at"));
    return settings;
}

Result<void> validate_memory_settings(MemorySettings const& settings)
{
    auto const& level = settings.notification_level;
    bool const valid = (level == "detailed" || level == "brief" || level == "off") &&
                       settings.review_turn_interval >= 1 && settings.review_turn_interval <= 100 &&
                       settings.user_capacity_chars >= 1 && settings.user_capacity_chars <= 100000 &&
                       settings.memory_capacity_chars >= 1 && settings.memory_capacity_chars <= 100000;
    if (!valid)
        return std::unexpected(AppError::invalid_input("记忆设置超出允许范围"));
    return {};
}

WriteStatement upsert_memory_settings(MemorySettings const& settings)
{
    return WriteStatement{
        "INSERT INTO memory_v2_settings (account_id, profile_id, enabled, review_enabled, session_search_enabled, "
        "skill_learning_enabled, notification_level, review_turn_interval, user_capacity_chars, "
        "memory_capacity_chars, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now')) "
        "ON CONFLICT(account_id, profile_id) DO UPDATE SET enabled = excluded.enabled, "
        "review_enabled = excluded.review_enabled, session_search_enabled = excluded.session_search_enabled, "
        "skill_learning_enabled = excluded.skill_learning_enabled, notification_level = excluded.notification_level, "
        "review_turn_interval = excluded.review_turn_interval, user_capacity_chars = excluded.user_capacity_chars, "
        "memory_capacity_chars = excluded.memory_capacity_chars, updated_at = datetime('now')",
        {settings.account_id, settings.profile_id, settings.enabled ? 1 : 0, settings.review_enabled ? 1 : 0,
         settings.session_search_enabled ? 1 : 0, settings.skill_learning_enabled ? 1 : 0,
         settings.notification_level, settings.review_turn_interval, settings.user_capacity_chars,
         settings.memory_capacity_chars}};
}

boost::asio::awaitable<Result<MemorySettings>> save_memory_settings(MemoryCore const& core, MemorySettings settings)
{
    CO_TRY(validate_memory_settings(settings));
    settings.account_id = account_id_or_local(settings.account_id);
    settings.profile_id = profile_id_or_default(settings.profile_id);
    auto statement = upsert_memory_settings(settings);
    auto written = co_await memory_exec_write(core, statement.sql, std::move(statement.params));
    CO_TRY(std::move(written));
    json detail{{"accountId", settings.account_id}, {"profileId", settings.profile_id}};
    auto audited = co_await memory_write_audit_log(core, "memory.v2.settings_updated", std::move(detail));
    CO_TRY(std::move(audited));
    co_return co_await load_memory_settings(core.storage(), settings.account_id, settings.profile_id);
}

nlohmann::ordered_json memory_settings_json(MemorySettings const& settings)
{
    nlohmann::ordered_json out;
    out["accountId"] = settings.account_id;
    out["profileId"] = settings.profile_id;
    out["enabled"] = settings.enabled;
    out["reviewEnabled"] = settings.review_enabled;
    out["sessionSearchEnabled"] = settings.session_search_enabled;
    out["skillLearningEnabled"] = settings.skill_learning_enabled;
    out["notificationLevel"] = settings.notification_level;
    out["reviewTurnInterval"] = settings.review_turn_interval;
    out["userCapacityChars"] = settings.user_capacity_chars;
    out["memoryCapacityChars"] = settings.memory_capacity_chars;
    out["updatedAt"] = settings.updated_at ? nlohmann::ordered_json(*settings.updated_at) : nullptr;
    return out;
}

TextResult<MemorySettings> read_memory_settings(json const& value, json::json_pointer const& where,
                                                JsonDocument const& document)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct MemorySettings"));
    JsonRecordReader reader(value, where, document,
                            {.record = "MemorySettings", .order = JsonRecordRules::Order::FirstFaultInFieldOrder});
    auto text = exact_member<std::string>;
    auto flag = exact_member<bool>;
    auto integer = exact_member<std::int64_t>;
    MemorySettings settings;
    // Only a missing accountId reads as the local account; null is a wrong type like any other.
    if (reader.find("accountId"))
        settings.account_id = reader.defaulted<std::string>("accountId", text);
    settings.profile_id = reader.required<std::string>("profileId", text);
    settings.enabled = reader.required<bool>("enabled", flag);
    settings.review_enabled = reader.required<bool>("reviewEnabled", flag);
    settings.session_search_enabled = reader.required<bool>("sessionSearchEnabled", flag);
    settings.skill_learning_enabled = reader.required<bool>("skillLearningEnabled", flag);
    settings.notification_level = reader.required<std::string>("notificationLevel", text);
    settings.review_turn_interval = reader.required<std::int64_t>("reviewTurnInterval", integer);
    settings.user_capacity_chars = reader.required<std::int64_t>("userCapacityChars", integer);
    settings.memory_capacity_chars = reader.required<std::int64_t>("memoryCapacityChars", integer);
    settings.updated_at = reader.optional<std::string>("updatedAt", text);
    return reader.finish(std::move(settings));
}

} // namespace tarvex::memory

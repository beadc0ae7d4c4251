#include "memory/memory_profile.hpp"

#include "config/settings_store.hpp"
#include "core/error_retell.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::memory {

std::string current_memory_account_id(config::SettingsStore const& settings)
{
    auto const snapshot = settings.read_app_settings();
    if (snapshot.user_id && !trim_unicode_whitespace(*snapshot.user_id).empty())
        return *snapshot.user_id;
    return std::string(local_account_id);
}

boost::asio::awaitable<Result<std::string>>
resolve_active_memory_profile(storage::StorageEngine const& storage, std::string account_id)
{
    std::vector<json> params{account_id};
    // Named: g++ 12 destroys a closure converted inside a co_await expression twice.
    std::function<Result<std::optional<std::string>>(storage::Connection&)> query =
        [params = std::move(params)](storage::Connection& connection) -> Result<std::optional<std::string>> {
            auto row = TRY(connection.query_row(
                "SELECT profile_id FROM memory_v2_active_profiles WHERE account_id = ?", params));
            if (!row)
                return std::optional<std::string>();
            return std::optional<std::string>(TRY(row->text("profile_id")));
        };
    auto read = co_await storage.read<std::optional<std::string>>(std::move(query));
    if (!read)
        co_return std::unexpected(with_display_message(read.error()));
    if (*read)
        co_return std::move(**read);
    std::vector<WriteStatement> statements{
        {"INSERT OR IGNORE INTO memory_v2_profiles (account_id, profile_id, name) VALUES (?, ?, ?)",
         {account_id, std::string(default_profile_id), "Default"}},
        {"INSERT OR IGNORE INTO memory_v2_active_profiles (account_id, profile_id) VALUES (?, ?)",
         {account_id, std::string(default_profile_id)}},
    };
    auto written = co_await run_memory_profile_transaction(storage, std::move(statements));
    if (!written)
        co_return std::unexpected(std::move(written).error());
    co_return std::string(default_profile_id);
}

boost::asio::awaitable<Result<void>>
run_memory_profile_transaction(storage::StorageEngine const& storage, std::vector<WriteStatement> statements)
{
    auto written = co_await storage.writer().exec_transaction(std::move(statements));
    if (!written)
        co_return std::unexpected(with_display_message(written.error()));
    co_return Result<void>{};
}

nlohmann::ordered_json memory_profile_json(MemoryProfile const& profile)
{
    nlohmann::ordered_json out;
    out["id"] = profile.id;
    out["name"] = profile.name;
    out["active"] = profile.active;
    out["createdAt"] = profile.created_at;
    out["updatedAt"] = profile.updated_at;
    return out;
}

boost::asio::awaitable<Result<std::vector<MemoryProfile>>>
list_memory_profiles(storage::StorageEngine const& storage, std::string account_id)
{
    // Only for its effect: an account without an active profile gets "default", so the list is
    // never empty.
    auto resolved = co_await resolve_active_memory_profile(storage, account_id);
    if (!resolved)
        co_return std::unexpected(std::move(resolved).error());
    std::vector<json> params{std::move(account_id)};
    std::function<Result<std::vector<MemoryProfile>>(storage::Connection&)> query =
        [params = std::move(params)](storage::Connection& connection) -> Result<std::vector<MemoryProfile>> {
            auto rows = TRY(connection.query(
                "SELECT p.profile_id, p.name, p.created_at, p.updated_at, "
                "CASE WHEN a.profile_id = p.profile_id THEN 1 ELSE 0 END AS active FROM memory_v2_profiles p "
                "LEFT JOIN memory_v2_active_profiles a ON a.account_id = p.account_id WHERE p.account_id = ? "
                "ORDER BY active DESC, p.created_at ASC",
                params));
            std::vector<MemoryProfile> profiles;
            profiles.reserve(rows.size());
            for (auto const& row : rows)
                profiles.push_back({TRY(row.text("profile_id")), TRY(row.text("name")), TRY(row.integer("active")) != 0,
                                    TRY(row.text("created_at")), TRY(row.text("updated_at"))});
            return profiles;
        };
    auto read = co_await storage.read<std::vector<MemoryProfile>>(std::move(query));
    if (!read)
        co_return std::unexpected(with_display_message(read.error()));
    co_return std::move(*read);
}

boost::asio::awaitable<Result<MemoryProfile>>
create_memory_profile(storage::StorageEngine const& storage, std::string account_id, std::string name)
{
    auto const trimmed = std::string(trim_unicode_whitespace(name));
    auto const length = utf8_char_count(trimmed);
    if (length == 0 || length > max_memory_profile_name_chars)
        co_return std::unexpected(AppError::invalid_input("Profile 名称必须为 1 到 80 个字符"));
    auto id = new_uuid_v4();
    std::vector<WriteStatement> statements{
        {"INSERT INTO memory_v2_profiles (account_id, profile_id, name) VALUES (?, ?, ?)",
         {std::move(account_id), id, trimmed}}};
    auto written = co_await run_memory_profile_transaction(storage, std::move(statements));
    if (!written)
        co_return std::unexpected(std::move(written).error());
    MemoryProfile profile{std::move(id), trimmed, false, rfc3339_utc_now(UtcDesignator::ZeroOffset), {}};
    profile.updated_at = rfc3339_utc_now(UtcDesignator::ZeroOffset);
    co_return profile;
}

boost::asio::awaitable<Result<void>>
switch_memory_profile(storage::StorageEngine const& storage, std::string account_id, std::string profile_id)
{
    std::vector<json> params{account_id, profile_id};
    std::function<Result<std::int64_t>(storage::Connection&)> query =
        [params = std::move(params)](storage::Connection& connection) -> Result<std::int64_t> {
            return connection.query_integer(
                "SELECT COUNT(*) FROM memory_v2_profiles WHERE account_id = ? AND profile_id = ?", params);
        };
    auto counted = co_await storage.read<std::int64_t>(std::move(query));
    if (!counted)
        co_return std::unexpected(with_display_message(counted.error()));
    if (*counted == 0)
        co_return std::unexpected(AppError::validation("Profile 不存在或不属于当前账户"));
    std::vector<WriteStatement> statements{
        {"INSERT INTO memory_v2_active_profiles (account_id, profile_id, updated_at) VALUES (?, ?, datetime('now')) "
         "ON CONFLICT(account_id) DO UPDATE SET profile_id = excluded.profile_id, updated_at = excluded.updated_at",
         {std::move(account_id), std::move(profile_id)}}};
    co_return co_await run_memory_profile_transaction(storage, std::move(statements));
}

} // namespace tarvex::memory

#include "memory/memory_profile.hpp"

#include "config/settings_store.hpp"
#include "core/text.hpp"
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

boost::asio::awaitable<std::expected<std::string, std::string>>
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
        co_return std::unexpected(format_app_error(read.error()));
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

boost::asio::awaitable<std::expected<void, std::string>>
run_memory_profile_transaction(storage::StorageEngine const& storage, std::vector<WriteStatement> statements)
{
    auto written = co_await storage.writer().exec_transaction(std::move(statements));
    if (!written)
        co_return std::unexpected(format_app_error(written.error()));
    co_return std::expected<void, std::string>{};
}

} // namespace tarvex::memory

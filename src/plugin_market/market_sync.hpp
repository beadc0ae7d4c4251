#pragma once
// The sync of the market snapshot with the upstream repository: a conditional commit lookup,
// the archive of a new commit read and judged on the blocking pool, the snapshot replaced
// atomically, and on a network or validation failure the last snapshot with a warning.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/market_settings.hpp"
#include "core/async_mutex.hpp"
#include "core/result.hpp"
#include "core/time_text.hpp"
#include "plugin_market/installed_entries.hpp"
#include "plugin_market/market_snapshot.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::plugin_market {

inline constexpr std::chrono::seconds snapshot_freshness{86'400};
inline constexpr std::chrono::milliseconds sync_request_time_limit{45'000};

struct PluginMarketSyncResult {
    bool changed = false;
    std::string source;
    std::string commit;
    std::string synced_at;
    std::uint64_t plugin_count = 0;
    std::optional<std::string> warning;
    std::vector<std::string> rejected;
    std::vector<installed_plugins::PluginMarketEntry> entries;
};

[[nodiscard]] nlohmann::ordered_json to_json(PluginMarketSyncResult const& result);

// The one program-wide sync lock: a second sync waits and then runs its own. It guards no data;
// only the sync command and the periodic task take it.
struct PluginMarketSyncLock {
    explicit PluginMarketSyncLock(Runtime& runtime) : mutex(runtime) {}
    AsyncMutex mutex;
};

// Below 86400 seconds since syncedAt, not in the future, and syncedAt readable.
[[nodiscard]] bool snapshot_is_fresh(PluginMarketSnapshot const& snapshot, UtcTime now);

// The answer from a snapshot; pluginCount counts its entries as they stand.
[[nodiscard]] PluginMarketSyncResult build_sync_result(PluginMarketSnapshot snapshot, bool changed,
                                                       std::optional<std::string> warning, std::string source);

// One sync; the caller holds the sync lock. Fails when there is nothing to answer from or the
// new snapshot cannot be stored.
[[nodiscard]] boost::asio::awaitable<Result<PluginMarketSyncResult>>
sync_plugin_market(Runtime& runtime, std::filesystem::path app_data_dir, bool force, config::MarketSettings settings,
                   SkillNameReader skill_name);
// The same with skill_name at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<PluginMarketSyncResult>>
sync_plugin_market(Runtime& runtime, std::filesystem::path app_data_dir, bool force, config::MarketSettings settings)
{
    return sync_plugin_market(runtime, std::move(app_data_dir), force, std::move(settings), {});
}

} // namespace tarvex::plugin_market

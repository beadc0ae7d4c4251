#pragma once
// The market snapshot: the last catalogue synchronised from the upstream repository, one file
// "plugin-market/official-snapshot.json" under the application data directory. It is the
// market's only state: replaced whole by the sync, read whole by every reader, no cache.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "installed_plugins/plugin_records.hpp"

namespace tarvex::plugin_market {

inline constexpr std::uint32_t plugin_market_schema_version = 2;

struct PluginMarketSnapshot {
    std::uint32_t schema_version = plugin_market_schema_version;
    std::string repository;
    std::string commit;
    std::optional<std::string> etag;
    std::optional<std::string> upstream_updated_at;
    std::string synced_at;
    std::vector<installed_plugins::PluginMarketEntry> entries;
    std::vector<std::string> rejected;

    friend bool operator==(PluginMarketSnapshot const&, PluginMarketSnapshot const&) = default;
};

[[nodiscard]] nlohmann::ordered_json to_json(PluginMarketSnapshot const& snapshot);
// The snapshot from its file's text, unmigrated; the JSON reader's text on failure, which the
// loader quotes whole after "插件市场快照无效: ".
[[nodiscard]] TextResult<PluginMarketSnapshot> parse_plugin_market_snapshot(std::string_view text);
// Brings entries written by earlier versions up to the current rules for bundles with MCP
// servers; idempotent.
void migrate_plugin_market_entry(installed_plugins::PluginMarketEntry& entry);

// Reads and migrates the snapshot: "插件市场尚未同步: " + cause when it cannot be read,
// "插件市场快照无效: " + cause (serialization) when it is not a snapshot. Writes nothing.
[[nodiscard]] Result<PluginMarketSnapshot> load_plugin_market_snapshot(std::filesystem::path const& app_data_dir);

// The snapshot written with write_plugin_data: pretty, atomic, the failure text of its step.
[[nodiscard]] Result<void> write_plugin_json_atomically(std::filesystem::path const& target,
                                                       PluginMarketSnapshot const& snapshot);

} // namespace tarvex::plugin_market

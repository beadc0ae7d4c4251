#pragma once
// What the market's front-end commands read: the listed catalogue with install state, one
// plugin's detail (its README and manifest fetched at the pinned commit) and plugin icons served
// from a validated on-disk cache. Nothing here takes the sync lock; each reads the snapshot whole.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/market_settings.hpp"
#include "core/result.hpp"
#include "installed_plugins/plugin_records.hpp"
#include "plugin_market/installed_entries.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::plugin_market {

inline constexpr std::size_t max_detail_body_bytes = 2 << 20;
inline constexpr std::size_t max_icon_bytes = 2'097'152;
inline constexpr std::size_t icon_request_cap = 200;
inline constexpr std::size_t icon_batch_size = 8;

// The snapshot's entries with install state, then the removed-upstream ones.
[[nodiscard]] Result<std::vector<installed_plugins::PluginMarketEntry>>
plugin_market_list(std::filesystem::path const& app_data_dir, SkillNameReader const& skill_name = {});

struct PluginMarketDetail {
    installed_plugins::PluginMarketEntry entry;
    std::optional<std::string> readme;
    nlohmann::ordered_json manifest; // as the file wrote it, members in their order
};

[[nodiscard]] nlohmann::ordered_json to_json(PluginMarketDetail const& detail);

[[nodiscard]] boost::asio::awaitable<Result<PluginMarketDetail>>
plugin_market_get_detail(Runtime& runtime, std::filesystem::path app_data_dir, std::string plugin_id,
                         config::MarketSettings settings, SkillNameReader skill_name);
// The same with skill_name at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<PluginMarketDetail>>
plugin_market_get_detail(Runtime& runtime, std::filesystem::path app_data_dir, std::string plugin_id,
                         config::MarketSettings settings)
{
    return plugin_market_get_detail(runtime, std::move(app_data_dir), std::move(plugin_id), std::move(settings), {});
}

// The media type and cache-file extension of an icon path, by its extension.
struct IconType {
    std::string_view media_type;
    std::string_view extension;
};
[[nodiscard]] std::optional<IconType> icon_media_type(std::string_view path);
// Nothing when the icon may be served, else why not.
[[nodiscard]] std::optional<std::string> validate_plugin_icon(std::string_view bytes, std::string_view media_type);

// The "data:" URL of each asked entry that has an icon, by id; one icon's failure is logged.
[[nodiscard]] boost::asio::awaitable<Result<std::map<std::string, std::string>>>
plugin_market_get_icons(Runtime& runtime, std::filesystem::path app_data_dir, std::vector<std::string> plugin_ids,
                        config::MarketSettings settings);

} // namespace tarvex::plugin_market

#pragma once
// Where the market keeps its state under the application data directory: the snapshot and the
// icon cache, both in "plugin-market".

#include <filesystem>

namespace tarvex::plugin_market {

[[nodiscard]] std::filesystem::path plugin_market_dir(std::filesystem::path const& app_data_dir);
[[nodiscard]] std::filesystem::path plugin_market_snapshot_path(std::filesystem::path const& app_data_dir);
[[nodiscard]] std::filesystem::path plugin_icon_cache_dir(std::filesystem::path const& app_data_dir);

} // namespace tarvex::plugin_market

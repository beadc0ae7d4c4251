#include "plugin_market/market_paths.hpp"

namespace tarvex::plugin_market {

namespace fs = std::filesystem;

fs::path plugin_market_dir(fs::path const& app_data_dir) { return app_data_dir / "plugin-market"; }
fs::path plugin_market_snapshot_path(fs::path const& app_data_dir)
{
    return plugin_market_dir(app_data_dir) / "official-snapshot.json";
}
fs::path plugin_icon_cache_dir(fs::path const& app_data_dir) { return plugin_market_dir(app_data_dir) / "icons"; }

} // namespace tarvex::plugin_market

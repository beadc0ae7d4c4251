#pragma once
// The upstream repository's two marketplace files and the plugins they list, read and judged
// into the market's catalogue: accepted entries with readiness verdicts, and one rejected line
// per refused plugin. Pure: it reads only the file map it is given.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "installed_plugins/plugin_records.hpp"
#include "plugin_market/plugin_manifest.hpp"

namespace tarvex::plugin_market {

inline constexpr std::string_view marketplace_paths[] = {".agents/plugins/marketplace.json",
                                                         ".agents/plugins/api_marketplace.json"};

// The upstream repository as settings name it.
struct UpstreamRepository {
    std::string repository;     // owner/name
    std::string repository_url; // web address
};

struct MarketplaceCatalog {
    std::vector<installed_plugins::PluginMarketEntry> entries;
    std::vector<std::string> rejected;
};

// The catalogue at one commit, or what stops the reading ("官方插件仓库缺少 ...",
// "官方插件市场没有任何可安装条目" as validation, "解析 ... 失败: ..." as serialization).
[[nodiscard]] Result<MarketplaceCatalog>
parse_marketplace(RepositoryFiles const& files, std::string const& commit, UpstreamRepository const& upstream);

// The name of every entry, in entry order.
[[nodiscard]] std::vector<std::string>
market_entry_names(std::vector<installed_plugins::PluginMarketEntry> const& entries);

} // namespace tarvex::plugin_market

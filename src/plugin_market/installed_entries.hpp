#pragma once
// The plugin-installation side of market entries: the content hash of a plugin folder, the
// installed state that the install locks give each entry, the entries of installed plugins that
// the upstream market no longer lists, and the lookup of one entry by a plugin reference.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "installed_plugins/plugin_locks.hpp"
#include "installed_plugins/plugin_records.hpp"
#include "plugin_market/plugin_manifest.hpp"

namespace tarvex::plugin_market {

// The name in a skill folder's "SKILL.md" front matter, none when it has none. The skills area,
// above this one, provides the reader; without one, installed skills contribute no names.
using SkillNameReader = std::function<std::optional<std::string>(std::filesystem::path const& skill_folder)>;

// The reader as managed state, which the skills area registers at start-up.
struct InstalledSkillNames {
    SkillNameReader read;
};

// The repair of an interrupted plugin swap, under the lock every plugin change holds, as managed
// state: the plugin installation's area, above this one, registers it at start-up, and the market
// list runs it before it reads the plugins folder, as the installed list does. Without one, the
// list reads the folder as it stands.
struct PluginSwapRepair {
    std::function<boost::asio::awaitable<void>(std::filesystem::path app_data_dir)> run;
};

// Lower-case hex SHA-256 over the files below the plugin folder, in path byte order: each
// path, a zero byte, its bytes, a zero byte. Trailing "/" of the folder do not matter.
[[nodiscard]] std::string plugin_content_hash(RepositoryFiles const& files, std::string_view plugin_path);

// Fills in the installed state of the entries whose name an install lock carries. Never fails.
void apply_installed_plugin_state(std::filesystem::path const& app_data_dir,
                                  std::vector<installed_plugins::PluginMarketEntry>& entries,
                                  SkillNameReader const& skill_name = {});
// Appends an entry for every installed plugin whose name no entry carries, in listing order.
void append_removed_upstream_entries(std::filesystem::path const& app_data_dir,
                                     std::vector<installed_plugins::PluginMarketEntry>& entries,
                                     SkillNameReader const& skill_name = {});
[[nodiscard]] installed_plugins::PluginMarketEntry
removed_upstream_entry(installed_plugins::InstalledPluginLock const& installed, SkillNameReader const& skill_name = {});

[[nodiscard]] std::vector<std::string> installed_skill_names(std::filesystem::path const& folder,
                                                             installed_plugins::PluginInstallLock const& lock,
                                                             SkillNameReader const& skill_name);
[[nodiscard]] std::vector<std::string> installed_mcp_server_names(std::filesystem::path const& folder,
                                                                  installed_plugins::PluginInstallLock const& lock);
// Adds the server names a parsed MCP document declares ("mcpServers", or the document itself).
void mcp_server_names(json const& document, std::set<std::string>& names);

// The entry whose id or name is the reference, with installed state applied, removed-upstream
// entries included; the snapshot loader's failure, or "插件市场没有找到 " + reference as invalid
// input.
[[nodiscard]] Result<installed_plugins::PluginMarketEntry>
find_plugin_market_entry(std::filesystem::path const& app_data_dir, std::string_view reference,
                         SkillNameReader const& skill_name = {});

} // namespace tarvex::plugin_market

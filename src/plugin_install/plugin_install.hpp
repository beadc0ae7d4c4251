#pragma once
// Install and update of one plugin at the commit the market snapshot pins: download, validation
// into a staging folder, the lock written there, and the swap with a rollback point.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "installed_plugins/plugin_records.hpp"
#include "plugin_install/plugin_frame.hpp"
#include "plugin_market/installed_entries.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::plugin_install {

using plugin_market::SkillNameReader;

// What the cores need beyond their arguments. Passed by value into coroutines.
struct PluginInstallContext {
    Runtime* runtime = nullptr;
    std::filesystem::path app_data_dir;
    std::string code_hosting_api_base; // the market settings' code-hosting API
    SkillNameReader skill_name;
};

// The core of plugin_install: entry lookup, the readiness acknowledgement, then the install.
[[nodiscard]] boost::asio::awaitable<Result<PluginOperationResult>>
install_plugin(PluginInstallContext context, PluginInstallRequest request);
// The core of plugin_update.
[[nodiscard]] boost::asio::awaitable<Result<PluginOperationResult>>
update_plugin(PluginInstallContext context, std::string reference);
[[nodiscard]] boost::asio::awaitable<Result<PluginOperationResult>>
install_or_update_plugin(PluginInstallContext context, PluginMarketEntry entry, bool update);

// Under the lifecycle lock, before every frame command and the installed list: a rollback
// folder whose installation folder is missing is renamed back, staging folders older than an
// hour are removed. Never fails.
void recover_interrupted_plugin_swaps(std::filesystem::path const& app_data_dir);

} // namespace tarvex::plugin_install

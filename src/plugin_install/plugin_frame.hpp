#pragma once
// What the six state-changing plugin commands share: their answer record, the MCP servers a
// plugin's bundle owns and their re-activation after a change, and the check of a plugin folder
// before it is written or deleted. The frame that runs the commands is plugin_command_frame.hpp.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "installed_plugins/bundle_mcp_server.hpp"
#include "installed_plugins/plugin_locks.hpp"
#include "installed_plugins/plugin_records.hpp"
#include "mcp/lifecycle/mcp_plugin_lifecycle.hpp"

namespace tarvex::plugin_install {

using installed_plugins::InstalledPluginLock;
using installed_plugins::ordered_json;
using installed_plugins::PluginComponentStateRequest;
using installed_plugins::PluginInstallLock;
using installed_plugins::PluginInstallRequest;
using installed_plugins::PluginMarketEntry;
using installed_plugins::PluginPreflightRequest;
using installed_plugins::PluginReadiness;

// The market's reads and checks answer their failures as plain texts, which is why this takes a
// TextResult: each is carried on with the kind that says what failed, the text unchanged. A call
// that answers core's error keeps its own kind.
template <class T>
[[nodiscard]] Result<T> market_result(TextResult<T> outcome, AppError (*kind)(std::string))
{
    if (!outcome)
        return std::unexpected(kind(std::move(outcome).error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*outcome);
}
template <class T>
[[nodiscard]] Result<T> market_result(Result<T> outcome, AppError (*)(std::string))
{
    return outcome;
}

// The answer of a state-changing plugin command; `entry` only for install and update.
struct PluginOperationResult {
    std::string plugin_id;
    std::string operation;
    bool success = true;
    std::string message;
    std::optional<PluginMarketEntry> entry;
};

[[nodiscard]] ordered_json to_json(PluginOperationResult const& result);

// The MCP plugin ids a plugin's bundle owns: the recorded ones (in name order, the managed
// browser left out), else those its declarations give with the plugin and every MCP component
// taken as on, sorted without repeats.
[[nodiscard]] Result<std::vector<std::string>>
owned_bundle_mcp_server_ids(std::filesystem::path const& folder, PluginInstallLock const& lock);
// The same for the installed plugin the reference names; empty when none matches.
[[nodiscard]] Result<std::vector<std::string>>
find_owned_bundle_mcp_servers(std::filesystem::path const& app_data_dir, std::string_view reference);
// The declarations of the installed plugin under its lock as it stands (a disabled plugin
// declares nothing), each to run in the plugin's runtime projection; "插件尚未安装: " +
// reference when none matches.
[[nodiscard]] Result<std::vector<installed_plugins::BundleMcpServer>>
load_installed_bundle_declarations(std::filesystem::path const& app_data_dir, std::string_view reference);
// A declared server that is not live after an activation, and the failure its row records
// (empty when it records none).
struct NotStartedBundleServer {
    std::string declared_name;
    std::string reason;
};
// Activates the declarations of the plugin as it now stands, removing the previously owned
// servers it no longer declares. The servers that are not live afterwards, in declaration
// order. The caller holds the lifecycle lock.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<NotStartedBundleServer>>>
reactivate_bundle_mcp(std::filesystem::path app_data_dir, std::string reference, std::vector<std::string> previous_ids,
                      mcp::McpLifecycleServices services, mcp::McpLaunchResolver resolve_launch);

// A plugin folder that writes and deletes may touch: not a link itself, and resolving to a
// direct member of the resolved "plugins" folder.
[[nodiscard]] Result<void> check_plugin_folder(std::filesystem::path const& app_data_dir,
                                              std::filesystem::path const& folder);

} // namespace tarvex::plugin_install

#pragma once
// Uninstall of one plugin: its bundle's MCP servers removed, then its folder moved aside and
// deleted.

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mcp/lifecycle/mcp_plugin_lifecycle.hpp"
#include "plugin_install/plugin_frame.hpp"

namespace tarvex::plugin_install {

// An uninstalled plugin's folder on its way out: this, its name, "-" and a UUID, in "plugins".
inline constexpr std::string_view uninstalling_prefix = ".uninstalling-";

// The caller holds the lifecycle lock (in `services`), which the MCP removal does not take again.
[[nodiscard]] boost::asio::awaitable<Result<PluginOperationResult>>
uninstall_plugin(std::filesystem::path app_data_dir, std::string reference, mcp::McpLifecycleServices services);

} // namespace tarvex::plugin_install

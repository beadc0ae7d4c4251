#pragma once
// The frame of the six state-changing plugin commands: one at a time under the MCP lifecycle
// lock, the bundle's MCP servers brought in line with the plugin's new state before the lock is
// let go, and one answer record. The installed list takes the lock only for the recovery of an
// interrupted swap.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp/lifecycle/mcp_plugin_lifecycle.hpp"
#include "plugin_install/plugin_frame.hpp"
#include "plugin_install/plugin_install.hpp"

namespace tarvex::plugin_install {

// The commands that run inside the frame.
enum class PluginCommand : std::uint8_t { Install, Update, Uninstall, Enable, Disable, SetComponentEnabled };

// "plugin.install", "plugin.update", "plugin.uninstall", "plugin.enable", "plugin.disable",
// "plugin.component.set_enabled": the fault label and the log events' operation.
[[nodiscard]] std::string_view plugin_command_operation(PluginCommand command);

// The arguments of update, uninstall, enable and disable: a plugin reference (id or name).
struct PluginReference {
    PluginCommand command = PluginCommand::Enable;
    std::string reference;
};
using PluginCommandRequest = std::variant<PluginInstallRequest, PluginReference, PluginComponentStateRequest>;

// What the frame works with beside a command's arguments; by value into the coroutines.
struct PluginFrameServices {
    // The MCP state of the application, the lifecycle lock among it.
    mcp::McpLifecycleServices mcp;
    mcp::McpLaunchResolver resolve_launch;
    // The shell's path resolver; none when the data directory cannot be determined.
    std::function<std::optional<std::filesystem::path>()> app_data_dir;
    // For install and update; its data directory is filled in by the frame.
    PluginInstallContext install;
};

// Runs one command: the lock, the data directory, the recovery of an interrupted swap, the owned
// bundle servers before the change, the core, then the MCP step. A failure of the MCP step fails
// the command while the core's change stays written; running the command again repeats it.
[[nodiscard]] boost::asio::awaitable<Result<PluginOperationResult>>
run_plugin_command(PluginFrameServices services, PluginCommandRequest request);

// The installed plugins' locks, sorted by name (stable), after the recovery under the lock;
// refuses while any plugin folder holds a lock that cannot be read.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<PluginInstallLock>>>
run_plugin_list_installed(PluginFrameServices services);

// The listing part of the above, without the lock.
[[nodiscard]] Result<std::vector<PluginInstallLock>>
list_installed_plugin_records(std::filesystem::path const& app_data_dir);

} // namespace tarvex::plugin_install

#pragma once
// Install lock storage: the lock file of each installed plugin under the "plugins" folder of
// the application data directory, its reading, its atomic writing and the listing of installed
// plugins.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/file_io.hpp"
#include "core/result.hpp"
#include "installed_plugins/plugin_records.hpp"

namespace tarvex::installed_plugins {

// Enabled, and past install-time authentication ("ON_INSTALL" counts as done only for a plugin
// with an mcp component): what may reach an agent runtime.
[[nodiscard]] bool admitted_to_agent_runtime(PluginInstallLock const& lock);

struct InstalledPluginLock {
    std::filesystem::path folder;
    PluginInstallLock lock;
};

// The lock file of one plugin folder.
inline constexpr std::string_view plugin_lock_file_name = "tarvex.lock.json";

// Reads "tarvex.lock.json" of one plugin folder: "读取插件 lock 失败: " + the system's text (its
// I/O kind kept) when it cannot be read, "插件 lock 无效: " + the reader's text (serialization)
// when it is not a lock.
[[nodiscard]] Result<PluginInstallLock> read_plugin_lock(std::filesystem::path const& folder);
// Writes a record as two-space pretty JSON without a trailing newline and replaces the target
// atomically by core's replacing write (a reader sees the old file or the new one, never none or
// a part; what an interrupted write left beside it goes). Creates the parent folders. The
// failure text names the step: "目标路径缺少父目录", "创建插件目录失败: ", "序列化插件数据失败: ",
// "写入插件临时文件失败: ", "提交插件数据失败: "; a file-system failure keeps its I/O kind, so a
// full disk stays one.
[[nodiscard]] Result<void> write_plugin_data(std::filesystem::path const& target, ordered_json const& record);
// The same in a plugin's own folder, which its repository filled: a link there is refused, never
// written through (the folder itself is created when missing).
[[nodiscard]] Result<void> write_plugin_data(FileInFilledFolder const& target, ordered_json const& record);
// One record per sub-folder of "plugins" (names beginning "." skipped) whose lock reads, in
// listing order; a missing folder, an unreadable entry or lock is passed over, and so is a
// "plugins" link that leads out of the data directory. Never fails.
[[nodiscard]] std::vector<InstalledPluginLock> list_installed_plugin_locks(std::filesystem::path const& app_data_dir);
// The lookup rule of the plugin commands: the first listed plugin whose lock's pluginId or name
// equals the reference byte for byte.
[[nodiscard]] std::optional<InstalledPluginLock> find_installed_plugin(std::vector<InstalledPluginLock> const& listing,
                                                                       std::string_view reference);
// One text per sub-folder of "plugins" (names beginning "." skipped) whose lock cannot be read:
// the folder's name, ": " and read_plugin_lock's message, in listing order. An unreadable
// "plugins" folder or entry gives nothing. Never fails.
[[nodiscard]] std::vector<std::string> list_broken_plugin_installs(std::filesystem::path const& app_data_dir);

} // namespace tarvex::installed_plugins

#pragma once
// Install lock storage: the lock file of each installed plugin under the "plugins" folder of
// the application data directory, its reading, its atomic writing and the listing of installed
// plugins; and what the agent runtime takes from them: the skill folders they declare and the
// agent plugin snapshot handed to a runtime launch.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plugin_market/plugin_records.hpp"

namespace tarvex::plugin_market {

// Enabled, and past install-time authentication ("ON_INSTALL" counts as done only for a plugin
// with an mcp component): what may reach an agent runtime.
[[nodiscard]] bool admitted_to_agent_runtime(PluginInstallLock const& lock);

struct InstalledPluginLock {
    std::filesystem::path folder;
    PluginInstallLock lock;
};

// The lock file of one plugin folder.
inline constexpr std::string_view plugin_lock_file_name = "tarvex.lock.json";

// Reads "tarvex.lock.json" of one plugin folder: "读取插件 lock 失败: " + the system's text when
// it cannot be read, "插件 lock 无效: " + the reader's text when it is not a lock.
[[nodiscard]] std::expected<PluginInstallLock, std::string> read_plugin_lock(std::filesystem::path const& folder);
// Writes a record as two-space pretty JSON without a trailing newline and replaces the target
// atomically (a reader sees the old file or the new one, never none or a part). Creates the
// parent folders; removes hidden ".<name>.*.tmp" siblings an interrupted write left behind. The
// failure text names the step: "目标路径缺少父目录", "创建插件目录失败: ", "序列化插件数据失败: ",
// "写入插件临时文件失败: ", "提交插件数据失败: ".
[[nodiscard]] std::expected<void, std::string> write_plugin_data(std::filesystem::path const& target,
                                                                 ordered_json const& record);
// One record per sub-folder of "plugins" (names beginning "." skipped) whose lock reads, in
// listing order; a missing folder, an unreadable entry or lock is passed over, and so is a
// "plugins" link that leads out of the data directory. Never fails.
[[nodiscard]] std::vector<InstalledPluginLock> list_installed_plugin_locks(std::filesystem::path const& app_data_dir);
// The lookup rule of the plugin commands: the first listed plugin whose lock's pluginId or name
// equals the reference byte for byte.
[[nodiscard]] std::optional<InstalledPluginLock> find_installed_plugin(std::vector<InstalledPluginLock> const& listing,
                                                                       std::string_view reference);
// Skill folders of the enabled plugins (an "ON_INSTALL" policy only with an mcp component):
// each skill component whose switch is not off, its plain relative path joined to the plugin
// folder, when that is a folder (links followed); sorted by components, no repeats. Refused
// paths and file-system errors leave a folder out. Never fails.
[[nodiscard]] std::vector<std::filesystem::path>
list_enabled_plugin_skill_dirs(std::filesystem::path const& app_data_dir);
// One text per sub-folder of "plugins" (names beginning "." skipped) whose lock cannot be read:
// the folder's name, ": " and read_plugin_lock's message, in listing order. An unreadable
// "plugins" folder or entry gives nothing. Never fails.
[[nodiscard]] std::vector<std::string> list_broken_plugin_installs(std::filesystem::path const& app_data_dir);

struct AgentPluginSnapshotEntry {
    std::string plugin_id;
    std::string name;
    std::string version;
    std::string commit;
    std::string content_hash;
    std::filesystem::path runtime_dir;
};

struct AgentPluginSnapshot {
    std::vector<AgentPluginSnapshotEntry> plugins;
    std::vector<std::filesystem::path> skill_paths;
    std::vector<std::filesystem::path> extension_paths;
    std::vector<std::filesystem::path> prompt_paths;
    std::vector<std::filesystem::path> theme_paths;
    std::vector<std::string> mcp_sources;
    std::string digest;
};

// The verified snapshot of the selected plugin ids (matched whole against pluginId, repeats
// counted once) that an agent run receives: each plugin installed, inside the plugins folder,
// enabled, past install-time authentication, intact on disk and projected; its skill,
// extension, prompt and theme paths inside its runtime projection (never the install folder),
// its bundle MCP sources ("mcp:" + id, each agreeing with the lock's mcpServerIds), and one
// SHA-256 over entries, declared resources, owned files and sources. All or nothing: the first
// failure's text. Blocking file work on the caller's thread; takes no lock.
[[nodiscard]] std::expected<AgentPluginSnapshot, std::string>
build_agent_plugin_snapshot(std::filesystem::path const& app_data_dir, std::vector<std::string> selection);

} // namespace tarvex::plugin_market

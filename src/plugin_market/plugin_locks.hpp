#pragma once
// Installed agent plugins as the agent runtime reads them: the install locks under the
// "plugins" folder of the application data directory, the skill folders they declare, and the
// agent plugin snapshot handed to a runtime launch. Read-only; nothing here writes a lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tarvex::plugin_market {

struct PluginComponent {
    std::string kind; // "skill", "extension", "prompt", "theme", "mcp", ...
    std::string path;
};

struct PluginOwnedFile {
    std::string path;
    std::string sha256;
    std::uint64_t bytes = 0;
};

// The members of a lock file that the agent runtime reads.
struct PluginInstallLock {
    std::string plugin_id;
    std::string name;
    std::string version;
    bool enabled = false;
    std::string commit; // of the lock's source
    std::string authentication_policy;
    std::vector<PluginComponent> components;
    std::map<std::string, std::string> mcp_server_ids;
    std::string content_hash;
    std::vector<PluginOwnedFile> files;

    [[nodiscard]] bool has_component(std::string_view kind) const;
};

// Enabled, and past install-time authentication ("ON_INSTALL" counts as done only for a plugin
// with an mcp component): what may reach an agent runtime.
[[nodiscard]] bool admitted_to_agent_runtime(PluginInstallLock const& lock);

struct InstalledPluginLock {
    std::filesystem::path folder;
    PluginInstallLock lock;
};

// The lock file of one plugin folder.
inline constexpr std::string_view plugin_lock_file_name = "tarvex.lock.json";

// Reads "tarvex.lock.json" of one plugin folder; the failure text when it cannot.
[[nodiscard]] std::expected<PluginInstallLock, std::string> read_plugin_install_lock(std::filesystem::path const& folder);
// One record per sub-folder of "plugins" (names beginning "." skipped) whose lock reads, in
// listing order; a missing folder, an unreadable entry or lock is passed over. Never fails.
[[nodiscard]] std::vector<InstalledPluginLock> list_installed_plugin_locks(std::filesystem::path const& app_data_dir);
// Skill folders of the enabled plugins (an "ON_INSTALL" policy only with an mcp component):
// each skill component's plain relative path joined to the plugin folder, when it is a folder;
// sorted, no repeats. Never fails.
[[nodiscard]] std::vector<std::filesystem::path> list_plugin_skill_dirs(std::filesystem::path const& app_data_dir);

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

// The snapshot of the selected plugin ids (matched whole against pluginId): each must be
// installed, inside the plugins folder, enabled and past install-time authentication. The
// runtime projection of plugin resources is not built yet, and the MCP sources wait for the
// installation to record its bundle servers' activations, so the resource lists and MCP
// sources stay empty; the digest covers entries and owned files.
[[nodiscard]] std::expected<AgentPluginSnapshot, std::string>
build_agent_plugin_snapshot(std::filesystem::path const& app_data_dir, std::vector<std::string> selection);

} // namespace tarvex::plugin_market

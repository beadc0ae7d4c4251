#pragma once
// The agent plugin snapshot handed to a runtime launch: the selected installed plugins, checked
// and projected, with the resources and bundle MCP sources a run may load and one digest.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tarvex::installed_plugins {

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
[[nodiscard]] Result<AgentPluginSnapshot>
build_agent_plugin_snapshot(std::filesystem::path const& app_data_dir, std::vector<std::string> selection);

} // namespace tarvex::installed_plugins

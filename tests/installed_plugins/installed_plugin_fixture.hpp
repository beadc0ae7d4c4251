#pragma once
// One installed plugin "notes" on disk: its folder under a fresh data directory and its install
// lock, which lists every file added through it with its size and SHA-256.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "installed_plugins/plugin_records.hpp"
#include "installed_plugins/plugin_runtime.hpp"
#include "support/files.hpp"
#include "support/temp_database.hpp"

namespace tarvex::testing {

inline constexpr std::string_view installed_fixture_manifest = R"({"skills":"./skills/","name":"notes","mcpServers":"./.mcp.json"})";

class InstalledPlugin {
public:
    InstalledPlugin()
    {
        lock.plugin_id = "notes@official";
        lock.name = "notes";
        lock.version = "1.0.0";
        lock.enabled = true;
        lock.installed_at = lock.updated_at = "2026-12-19T10:00:00+00:00";
        lock.source.commit = "0123456789abcdef0123456789abcdef01234567";
        lock.content_hash = std::string(64, 'c');
        lock.components = {{installed_plugins::PluginComponentKind::Skill, "./skills/a", 1, true},
                           {installed_plugins::PluginComponentKind::Skill, "./skills/ab", 1, true},
                           {installed_plugins::PluginComponentKind::Mcp, "./.mcp.json", 1, true}};
        add(".claude-plugin/plugin.json", std::string(installed_fixture_manifest));
        add("skills/a/SKILL.md", "---\nname: a\n---\nA.");
        add("skills/ab/SKILL.md", "---\nname: ab\n---\nAB.");
        add(".mcp.json", R"({"mcpServers":{}})");
    }

    void add(std::string const& path, std::string const& bytes)
    {
        write_file(folder() / path, bytes);
        lock.files.push_back({path, hex_lower(sha256(bytes)), bytes.size()});
    }
    void switch_off(std::string_view path)
    {
        for (auto const& component : lock.components)
            if (component.path == path)
                lock.component_states[installed_plugins::component_state_key(component.kind, component.path)] = false;
    }

    [[nodiscard]] std::filesystem::path data() const { return dir.path(); }
    [[nodiscard]] std::filesystem::path folder() const { return installed_plugins::plugins_dir(dir.path()) / "notes"; }
    [[nodiscard]] Result<std::filesystem::path> project() const
    {
        return installed_plugins::project_plugin_runtime(data(), folder(), lock);
    }

    TempDirectory dir{"tarvex-plugin-runtime"};
    installed_plugins::PluginInstallLock lock;
};

} // namespace tarvex::testing

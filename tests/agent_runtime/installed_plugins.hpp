#pragma once
// Installed agent plugins as the installation leaves them: the files in "plugins/<name>" and a
// lock, written with the lock storage's own writer, that lists each file with its real size
// and SHA-256.

#include "core/crypto.hpp"
#include "installed_plugins/plugin_locks.hpp"

#include "agent_runtime/binding_files.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tarvex::agent_runtime::test {

struct FixturePlugin {
    std::string id;
    std::string name;
    std::string version = "1.0.0";
    // By plugin-relative path; listed in the lock in reverse path order, so that readers that
    // depend on lock order show it.
    std::map<std::string, std::string> files;
    std::vector<installed_plugins::PluginComponent> components;
    std::string authentication_policy = "ON_USE";
    bool enabled = true;
};

inline installed_plugins::PluginInstallLock fixture_lock(FixturePlugin const& plugin)
{
    installed_plugins::PluginInstallLock lock;
    lock.plugin_id = plugin.id;
    lock.name = plugin.name;
    lock.version = plugin.version;
    lock.enabled = plugin.enabled;
    lock.installed_at = lock.updated_at = "2026-12-19T10:00:00+00:00";
    lock.source = {"official", "acme/plugins", "https://example.invalid/acme/plugins",
                   "0123456789abcdef0123456789abcdef01234567", "plugins/" + plugin.name, true};
    lock.installation_policy = "AVAILABLE";
    lock.authentication_policy = plugin.authentication_policy;
    lock.components = plugin.components;
    lock.content_hash = hex_lower(sha256(plugin.name));
    for (auto it = plugin.files.rbegin(); it != plugin.files.rend(); ++it)
        lock.files.push_back({it->first, hex_lower(sha256(it->second)), it->second.size()});
    return lock;
}

inline void write_lock(std::filesystem::path const& folder, installed_plugins::PluginInstallLock const& lock)
{
    auto written = installed_plugins::write_plugin_data(folder / installed_plugins::plugin_lock_file_name,
                                                    installed_plugins::to_json(lock));
    ASSERT_TRUE(written) << written.error().message();
}

// Writes the plugin's files and its lock under data/plugins/<name>; the folder.
inline std::filesystem::path install_fixture_plugin(std::filesystem::path const& data, FixturePlugin const& plugin)
{
    auto const folder = data / "plugins" / plugin.name;
    std::filesystem::remove_all(folder);
    for (auto const& [path, text] : plugin.files)
        write(folder / path, text);
    write_lock(folder, fixture_lock(plugin));
    return folder;
}

// "bundle-" + the first 16 bytes of SHA-256 over "bundle", NUL, owner, NUL, declared name.
inline std::string expected_bundle_id(std::string const& owner, std::string const& declared_name)
{
    std::string text = "bundle";
    text += '\0';
    text += owner;
    text += '\0';
    text += declared_name;
    auto const digest = sha256(text);
    return "bundle-" + hex_lower(std::span(digest).first(16));
}

} // namespace tarvex::agent_runtime::test

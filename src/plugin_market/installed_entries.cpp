#include "plugin_market/installed_entries.hpp"

#include <map>

#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "plugin_market/market_snapshot.hpp"

namespace tarvex::plugin_market {

using namespace installed_plugins;

namespace fs = std::filesystem;

namespace {

// An MCP document or manifest of an installed plugin is read whole; this bounds a runaway one.
constexpr std::size_t max_mcp_document_bytes = 8 << 20;

std::string first_chars(std::string const& text, std::size_t count)
{
    return std::string(utf8_prefix(text, count));
}

bool components_differ(std::vector<PluginComponent> const& a, std::vector<PluginComponent> const& b)
{
    return a != b; // length, then position by position: enabled, kind, path and count
}

std::optional<fs::path> component_folder(fs::path const& folder, std::string_view path)
{
    auto normalized = normalize_plugin_relative_path(path);
    if (!normalized)
        return std::nullopt;
    auto out = folder;
    for (auto const& segment : plugin_path_segments(*normalized))
        out /= segment;
    return out;
}

std::optional<json> read_json_file(fs::path const& file)
{
    auto bytes = read_regular_file(file, max_mcp_document_bytes);
    if (!bytes)
        return std::nullopt;
    return parse_json(*bytes);
}

} // namespace

std::string plugin_content_hash(RepositoryFiles const& files, std::string_view plugin_path)
{
    while (plugin_path.ends_with('/'))
        plugin_path.remove_suffix(1);
    auto const prefix = std::string(plugin_path) + "/";
    Sha256Stream digest;
    std::string_view const zero("\0", 1);
    // The map's order is the byte order of the paths.
    for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix); ++it) {
        digest.update(it->first);
        digest.update(zero);
        digest.update(it->second);
        digest.update(zero);
    }
    return digest.finish_hex();
}

std::vector<std::string> installed_skill_names(fs::path const& folder, PluginInstallLock const& lock,
                                               SkillNameReader const& skill_name)
{
    std::set<std::string> names;
    if (!lock.enabled || !skill_name)
        return {};
    for (auto const& component : lock.components) {
        if (component.kind != PluginComponentKind::Skill || !component_enabled(lock, component))
            continue;
        auto skills = component_folder(folder, component.path);
        if (!skills)
            continue;
        std::error_code error;
        fs::directory_iterator it(*skills, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            std::error_code kind_error;
            if (!it->is_directory(kind_error))
                continue;
            if (auto name = skill_name(it->path()))
                names.insert(std::move(*name));
        }
    }
    return {names.begin(), names.end()};
}

void mcp_server_names(json const& document, std::set<std::string>& names)
{
    auto const* servers = &document;
    if (document.is_object())
        if (auto found = document.find("mcpServers"); found != document.end())
            servers = &*found;
    if (!servers->is_object())
        return;
    for (auto const& [name, value] : servers->items())
        if (!trim_unicode_whitespace(name).empty())
            names.insert(name);
}

std::vector<std::string> installed_mcp_server_names(fs::path const& folder, PluginInstallLock const& lock)
{
    std::set<std::string> names;
    if (!lock.enabled)
        return {};
    bool seen = false;
    for (auto const& component : lock.components) {
        if (component.kind != PluginComponentKind::Mcp || !component_enabled(lock, component))
            continue;
        seen = true;
        auto file = component_folder(folder, component.path);
        if (!file)
            continue;
        if (auto document = read_json_file(*file))
            mcp_server_names(*document, names);
    }
    if (seen)
        if (auto manifest = read_json_file(folder / ".claude-plugin" / "plugin.json"))
            if (manifest->is_object() && manifest->contains("mcpServers"))
                mcp_server_names(manifest->at("mcpServers"), names);
    return {names.begin(), names.end()};
}

void apply_installed_plugin_state(fs::path const& app_data_dir, std::vector<PluginMarketEntry>& entries,
                                  SkillNameReader const& skill_name)
{
    auto listing = list_installed_plugin_locks(app_data_dir);
    if (listing.empty())
        return;
    std::map<std::string, InstalledPluginLock const*> by_name;
    for (auto const& installed : listing)
        by_name.insert_or_assign(installed.lock.name, &installed); // the later one stands
    for (auto& entry : entries) {
        auto found = by_name.find(entry.name);
        if (found == by_name.end())
            continue;
        auto const& [folder, lock] = *found->second;
        bool const usable = entry.readiness.status != PluginReadinessStatus::Blocked &&
                            !(lock.authentication_policy == "ON_INSTALL" && !lock.has_component(PluginComponentKind::Mcp));
        entry.installed = true;
        entry.enabled = lock.enabled && usable;
        entry.skill_names = installed_skill_names(folder, lock, skill_name);
        entry.mcp_names = installed_mcp_server_names(folder, lock);
        entry.installed_version = lock.version;
        entry.installed_commit = lock.source.commit;
        entry.update_available = lock.content_hash.empty() ? lock.version != entry.version
                                                           : lock.content_hash != entry.content_hash;
        if (entry.update_available) {
            if (lock.version != entry.version)
                entry.update_notes.push_back("版本：" + lock.version + " → " + entry.version);
            if (components_differ(lock.components, entry.components))
                entry.update_notes.emplace_back("插件组件集合发生变化，更新后需要重新启用。");
            if (!lock.authentication_policy.empty() && lock.authentication_policy != entry.authentication_policy)
                entry.update_notes.emplace_back("认证策略发生变化，旧授权不会自动沿用。");
            entry.update_notes.push_back("源码：" + first_chars(lock.source.commit, 12) + "… → " +
                                         first_chars(entry.source.commit, 12) + "…");
        }
        for (auto& component : entry.components)
            component.enabled = usable && component_enabled(lock, component);
    }
}

PluginMarketEntry removed_upstream_entry(InstalledPluginLock const& installed, SkillNameReader const& skill_name)
{
    auto const& [folder, lock] = installed;
    PluginMarketEntry entry;
    entry.id = lock.plugin_id;
    entry.name = lock.name;
    entry.display_name = lock.name;
    entry.version = lock.version;
    entry.description = "该插件已从上游市场移除；本机固定版本仍可使用。";
    entry.author = "Unknown";
    entry.license = "UNKNOWN";
    entry.category = "Removed";
    entry.repository = lock.source.repository_url;
    entry.components = lock.components;
    for (auto& component : entry.components)
        component.enabled = component_enabled(lock, component);
    entry.skill_names = installed_skill_names(folder, lock, skill_name);
    entry.mcp_names = installed_mcp_server_names(folder, lock);
    entry.content_hash = lock.content_hash;
    entry.source = lock.source;
    entry.installation_policy = "NOT_AVAILABLE";
    entry.authentication_policy = "ON_USE";
    entry.installed = true;
    entry.enabled = lock.enabled;
    entry.removed_upstream = true;
    entry.installed_version = lock.version;
    entry.installed_commit = lock.source.commit;
    entry.readiness = {PluginReadinessStatus::NeedsAction, {"上游市场已移除此插件；不会自动卸载本机版本。"}};
    return entry;
}

void append_removed_upstream_entries(fs::path const& app_data_dir, std::vector<PluginMarketEntry>& entries,
                                     SkillNameReader const& skill_name)
{
    std::set<std::string> names;
    for (auto const& entry : entries)
        names.insert(entry.name);
    for (auto const& installed : list_installed_plugin_locks(app_data_dir))
        if (!names.contains(installed.lock.name))
            entries.push_back(removed_upstream_entry(installed, skill_name));
}

Result<PluginMarketEntry> find_plugin_market_entry(fs::path const& app_data_dir, std::string_view reference,
                                                   SkillNameReader const& skill_name)
{
    auto snapshot = load_plugin_market_snapshot(app_data_dir);
    if (!snapshot)
        return std::unexpected(std::move(snapshot).error());
    auto& entries = snapshot->entries;
    apply_installed_plugin_state(app_data_dir, entries, skill_name);
    append_removed_upstream_entries(app_data_dir, entries, skill_name);
    for (auto& entry : entries)
        if (entry.id == reference || entry.name == reference)
            return std::move(entry);
    return std::unexpected(AppError::invalid_input("插件市场没有找到 " + std::string(reference)));
}

} // namespace tarvex::plugin_market

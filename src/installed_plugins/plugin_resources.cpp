#include "installed_plugins/plugin_resources.hpp"

#include "core/file_io.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "installed_plugins/plugin_locks.hpp"
#include "installed_plugins/plugin_paths.hpp"
#include "installed_plugins/plugin_runtime.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <span>

// (1) Candidates are the lock's files that the runtime projection holds, so every returned path
//     names something inside the projection; globs are matched against that list only and never
//     against the disk.
// (2) An include entry is checked whole before it is used: a glob entry with a "." or ".."
//     segment would otherwise pass on the strength of its fixed part alone.

namespace tarvex::installed_plugins {
namespace fs = std::filesystem;
namespace {

using enum PluginComponentKind;

struct KindRule {
    std::string_view folder;
    std::vector<PluginComponentKind> components;
};

KindRule const& rule_of(PluginResourceKind kind)
{
    static KindRule const rules[] = {
        {"skills", {Skill}},
        {"extensions", {Extension, Hook, Script}},
        {"prompts", {Prompt, Agent, Command}},
        {"themes", {Theme}},
    };
    return rules[static_cast<std::size_t>(kind)];
}

bool is_candidate_of(PluginResourceKind kind, std::string_view path)
{
    auto const lower = ascii_lowercase(path);
    std::string_view const text = lower;
    switch (kind) {
    case PluginResourceKind::Skill:
        return text == "skill.md" || text.ends_with("/skill.md");
    case PluginResourceKind::Extension:
        return text.ends_with(".ts") || text.ends_with(".js");
    case PluginResourceKind::Prompt:
        return text.ends_with(".md");
    case PluginResourceKind::Theme:
        return text.ends_with(".json");
    }
    return false;
}

void to_forward_slashes(std::string& text) { std::replace(text.begin(), text.end(), '\\', '/'); }

std::string_view strip_leading_dot_slashes(std::string_view text)
{
    while (text.starts_with("./"))
        text.remove_prefix(2);
    return text;
}

bool is_glob(std::string_view entry) { return entry.find_first_of("*?") != std::string_view::npos; }

bool starts_override(std::string_view text) { return !text.empty() && (text[0] == '!' || text[0] == '+' || text[0] == '-'); }

// The path itself or anything below it, by text.
bool covers(std::string_view path, std::string_view candidate)
{
    return candidate.starts_with(path) && (candidate.size() == path.size() || candidate[path.size()] == '/');
}

bool entry_matches(std::string_view entry, std::string_view candidate)
{
    return match_resource_glob(entry, candidate) || covers(entry, candidate);
}

// The files of the lock the projection copies, "/" separated.
std::vector<std::string> projected_files(PluginInstallLock const& lock)
{
    auto const switched_off = switched_off_component_paths(lock);
    std::vector<std::string> out;
    out.reserve(lock.files.size());
    for (auto const& file : lock.files) {
        auto path = file.path;
        to_forward_slashes(path);
        if (!switched_off.empty() && lies_in_switched_off_component(switched_off, plugin_path_segments(path)))
            continue;
        out.push_back(std::move(path));
    }
    return out;
}

// The kind's list in "pi", when the manifest can be read and declares one. Anything else (no
// file, too large, not JSON, too deep, another shape) declares nothing.
std::optional<std::vector<std::string>> declared_entries(fs::path const& folder, PluginResourceKind kind)
{
    auto text = read_regular_file(folder / "package.json", max_package_manifest_bytes);
    if (!text)
        return std::nullopt;
    JsonParseOptions options;
    options.max_depth = max_package_manifest_depth;
    auto document = parse_json_text(*text, options);
    if (!document || !document->is_object())
        return std::nullopt;
    auto pi = document->find("pi");
    if (pi == document->end() || !pi->is_object())
        return std::nullopt;
    auto list = pi->find(rule_of(kind).folder);
    if (list == pi->end() || !list->is_array())
        return std::nullopt;
    std::vector<std::string> out;
    for (auto const& element : *list)
        if (element.is_string())
            out.push_back(element.get<std::string>());
    return out;
}

// An override entry as a pattern: its signs and leading "./" gone, "/" separators, no path rule.
std::string override_pattern(std::string_view entry)
{
    auto text = trim_unicode_whitespace(entry);
    while (starts_override(text))
        text.remove_prefix(1);
    std::string out(strip_leading_dot_slashes(text));
    to_forward_slashes(out);
    return out;
}

std::vector<std::string> fallback(PluginInstallLock const& lock, PluginResourceKind kind,
                                  std::vector<std::string> const& candidates)
{
    auto const& rule = rule_of(kind);
    std::vector<std::string> out;
    std::string const folder_prefix = std::string(rule.folder) + "/";
    if (std::any_of(candidates.begin(), candidates.end(), [&](auto const& c) { return c.starts_with(folder_prefix); }))
        out.emplace_back(rule.folder);
    for (auto const& component : lock.components) {
        if (std::find(rule.components.begin(), rule.components.end(), component.kind) == rule.components.end() ||
            !component_enabled(lock, component))
            continue;
        auto entry = normalize_resource_entry(component.path);
        if (!entry)
            continue;
        if (std::any_of(candidates.begin(), candidates.end(), [&](auto const& c) { return covers(*entry, c); }))
            out.push_back(std::move(*entry));
    }
    return out;
}

Result<std::vector<std::string>> declared(PluginResourceKind kind, std::vector<std::string> const& entries,
                                          std::vector<std::string> const& candidates)
{
    std::vector<std::string> includes;
    std::vector<std::string> removals;   // "!"
    std::vector<std::string> restores;   // "+"
    std::vector<std::string> exclusions; // "-"
    for (auto const& entry : entries) {
        auto const trimmed = trim_unicode_whitespace(entry);
        if (starts_override(trimmed)) {
            auto& list = trimmed[0] == '!' ? removals : trimmed[0] == '+' ? restores : exclusions;
            list.push_back(override_pattern(trimmed));
            continue;
        }
        auto normalized = normalize_resource_entry(entry);
        if (!normalized)
            return std::unexpected(std::move(normalized).error());
        includes.push_back(std::move(*normalized));
    }

    std::vector<std::string> out;
    if (removals.empty() && restores.empty() && exclusions.empty()) {
        for (auto const& entry : includes) {
            if (is_glob(entry)) {
                for (auto const& candidate : candidates)
                    if (entry_matches(entry, candidate))
                        out.push_back(candidate);
            } else if (std::any_of(candidates.begin(), candidates.end(), [&](auto const& c) { return covers(entry, c); })) {
                out.push_back(entry);
            }
        }
        return out;
    }

    std::vector<std::string> included;
    for (auto const& candidate : candidates)
        if (std::any_of(includes.begin(), includes.end(), [&](auto const& e) { return entry_matches(e, candidate); }))
            included.push_back(candidate);
    std::set<std::string> selection(included.begin(), included.end());
    // Every "!" before every "+" before every "-", whatever the array's order: "-" always wins.
    for (auto const& pattern : removals)
        std::erase_if(selection, [&](auto const& path) { return entry_matches(pattern, path); });
    for (auto const& pattern : restores)
        for (auto const& path : included)
            if (entry_matches(pattern, path))
                selection.insert(path);
    for (auto const& pattern : exclusions)
        std::erase_if(selection, [&](auto const& path) { return entry_matches(pattern, path); });

    for (auto const& path : selection) {
        if (kind != PluginResourceKind::Skill) {
            out.push_back(path);
            continue;
        }
        auto const slash = path.rfind('/');
        if (slash == std::string::npos)
            return std::unexpected(AppError::validation("Skill 路径缺少父目录: " + path));
        out.push_back(path.substr(0, slash));
    }
    return out;
}

} // namespace

std::string_view plugin_resource_folder(PluginResourceKind kind) { return rule_of(kind).folder; }

Result<std::string> normalize_resource_entry(std::string_view entry)
{
    auto const stripped = strip_leading_dot_slashes(trim_unicode_whitespace(entry));
    if (stripped.empty())
        return std::unexpected(AppError::validation("插件资源路径不能为空"));
    std::string text(stripped);
    to_forward_slashes(text);
    if (starts_override(text))
        return std::unexpected(AppError::validation("资源覆盖表达式不能作为运行路径"));
    if (!is_glob(text)) {
        auto normalized = normalize_plugin_relative_path(text);
        if (!normalized)
            return std::unexpected(std::move(normalized).error());
        return normalized;
    }
    std::string_view fixed = std::string_view(text).substr(0, text.find_first_of("*?"));
    while (fixed.ends_with('/'))
        fixed.remove_suffix(1);
    if (!fixed.empty())
        if (auto checked = normalize_plugin_relative_path(fixed); !checked)
            return std::unexpected(std::move(checked).error());
    // (2) The whole glob too: "skills/*/../../x" has a harmless fixed part.
    if (auto checked = normalize_plugin_relative_path(text); !checked)
        return std::unexpected(std::move(checked).error());
    std::string_view rest = text;
    while (!rest.empty()) {
        auto const slash = rest.find('/');
        auto const segment = rest.substr(0, slash);
        if (segment == "." || segment == "..")
            return std::unexpected(AppError::validation("插件路径越界: " + text));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return text;
}

bool match_resource_glob(std::string_view pattern, std::string_view candidate)
{
    // The pattern's positions a prefix of the candidate can reach, advanced one byte at a time:
    // linear in pattern times candidate, whatever the stars.
    // Most candidates differ before the first wildcard: refused before anything is allocated.
    auto const fixed = pattern.substr(0, pattern.find_first_of("*?"));
    if (!candidate.starts_with(fixed))
        return false;
    if (fixed.size() == pattern.size())
        return candidate.size() == fixed.size();
    auto const size = pattern.size();
    std::vector<char> now(size + 1, 0);
    std::vector<char> next(size + 1, 0);
    auto is_double = [&](std::size_t i) { return i + 1 < size && pattern[i] == '*' && pattern[i + 1] == '*'; };
    // A star (one or two characters) may also match nothing.
    auto close = [&](std::vector<char>& states) {
        for (std::size_t i = 0; i < size; ++i)
            if (states[i] && pattern[i] == '*')
                states[i + (is_double(i) ? 2 : 1)] = 1;
    };
    now[0] = 1;
    close(now);
    for (char const c : candidate) {
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        for (std::size_t i = 0; i < size; ++i) {
            if (!now[i])
                continue;
            if (pattern[i] == '*') {
                if (is_double(i) || c != '/') {
                    next[i] = 1;
                    any = true;
                }
                if (is_double(i))
                    ++i; // the second star of the pair is not a position of its own
            } else if ((pattern[i] == '?' && c != '/') || pattern[i] == c) {
                next[i + 1] = 1;
                any = true;
            }
        }
        if (!any)
            return false;
        close(next);
        now.swap(next);
    }
    return now[size] != 0;
}

Result<std::vector<std::string>> resolve_plugin_resources(fs::path const& folder, PluginInstallLock const& lock,
                                                          PluginResourceKind kind)
{
    std::vector<std::string> candidates;
    for (auto& path : projected_files(lock)) // (1)
        if (is_candidate_of(kind, path))
            candidates.push_back(std::move(path));

    std::vector<std::string> out;
    if (auto entries = declared_entries(folder, kind)) {
        auto resolved = declared(kind, *entries, candidates);
        if (!resolved)
            return std::unexpected(std::move(resolved).error());
        out = std::move(*resolved);
    } else {
        out = fallback(lock, kind, candidates);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<fs::path> list_enabled_plugin_skill_dirs(fs::path const& app_data_dir)
{
    std::vector<fs::path> out;
    for (auto const& installed : list_installed_plugin_locks(app_data_dir)) {
        auto const& lock = installed.lock;
        if (!admitted_to_agent_runtime(lock))
            continue;
        // Where a run takes them: the skills the plugin declares (its "pi" list included, the
        // switched-off files left out), in its projection.
        auto const projection = plugin_projection_dir(app_data_dir, lock);
        auto const declared = resolve_plugin_resources(installed.folder, lock, PluginResourceKind::Skill);
        if (!projection || !declared)
            continue;
        // A projection not built yet (an install older than projections) is built by the next
        // run from these same files of the install folder: they stand in for it until then.
        std::error_code built_error;
        auto const& base = fs::is_directory(*projection, built_error) ? *projection : installed.folder;
        for (auto const& path : *declared) {
            auto joined = projected_resource_path(base, path);
            std::error_code error;
            if (joined && fs::exists(*joined, error))
                out.push_back(std::move(*joined));
        }
    }
    // fs::path compares and equals component by component.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

} // namespace tarvex::installed_plugins

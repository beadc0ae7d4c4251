#pragma once
// The resources of an installed plugin that an agent run loads: skills, extensions, prompts and
// themes, from the "pi" member of its "package.json", else its conventional folders and enabled
// components, as paths relative to the plugin folder; and the skill folders of the enabled plugins.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "installed_plugins/plugin_records.hpp"

namespace tarvex::installed_plugins {

// The first four component kinds, in the order a snapshot examines them.
enum class PluginResourceKind : std::uint8_t { Skill, Extension, Prompt, Theme };

inline constexpr PluginResourceKind plugin_resource_kinds[] = {PluginResourceKind::Skill, PluginResourceKind::Extension,
                                                               PluginResourceKind::Prompt, PluginResourceKind::Theme};

// "skills", "extensions", "prompts", "themes": the member of "pi" and the conventional folder.
[[nodiscard]] std::string_view plugin_resource_folder(PluginResourceKind kind);

// "package.json" is a small manifest; anything larger or deeper counts as not declaring.
inline constexpr std::size_t max_package_manifest_bytes = 1 << 20;
inline constexpr std::size_t max_package_manifest_depth = 64;

// Sorted plugin-relative paths of one kind, each backed by a listed file that the runtime
// projection holds (files under a switched-off component are not offered); empty when the
// plugin has none. The failure is the first refused entry's, a validation.
[[nodiscard]] Result<std::vector<std::string>>
resolve_plugin_resources(std::filesystem::path const& folder, PluginInstallLock const& lock, PluginResourceKind kind);

// One include entry of a "pi" list: trimmed, leading "./" removed, "\" turned to "/", then held
// to the relative-path rule (a glob's whole text too: no "." or ".." segment anywhere). Fails
// as validation with "插件资源路径不能为空", "资源覆盖表达式不能作为运行路径" or the rule's own
// text. Pure.
[[nodiscard]] Result<std::string> normalize_resource_entry(std::string_view entry);

// Whether the pattern matches the whole candidate, byte by byte: "**" any run, "*" any run
// without "/", "?" one character other than "/". Pure.
[[nodiscard]] bool match_resource_glob(std::string_view pattern, std::string_view candidate);

// Skill paths of the enabled plugins (an "ON_INSTALL" policy only with an mcp component), where
// a run reads them: each skill path the plugin declares (resolve_plugin_resources: its "pi" list,
// else its skills folder and switched-on skill components) joined to its runtime projection (to
// the install folder while no projection is built), when that stands; sorted by components, no
// repeats. Refused paths and file-system errors leave a path out. Never fails.
[[nodiscard]] std::vector<std::filesystem::path>
list_enabled_plugin_skill_dirs(std::filesystem::path const& app_data_dir);
} // namespace tarvex::installed_plugins

#pragma once
// Where installed plugins live under the application data directory, the limits of one plugin
// folder, and the one rule for relative paths that come from a plugin repository, a manifest or
// a lock before they meet the disk.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tarvex::installed_plugins {

// The relative path cleaned: Unicode white space trimmed at both ends, leading "./" removed as
// often as they occur, the rest returned as written (separators and a trailing "/" kept).
// Fails as validation with "插件路径无效: " + text when nothing remains or the rest is absolute (a drive with a
// root, a UNC or verbatim prefix), with "插件路径越界: " + text when a component is not a plain
// name (a drive prefix, a leading separator, "." first, ".." anywhere; "/" and "\" both
// separate). The text in the failure is the one passed in. Pure.
[[nodiscard]] Result<std::string> normalize_plugin_relative_path(std::string_view text);
// The plain segments of a path that passed the rule ("/" and "\" separate; empty and "." dropped).
[[nodiscard]] std::vector<std::string> plugin_path_segments(std::string_view normalized);

[[nodiscard]] std::filesystem::path plugins_dir(std::filesystem::path const& app_data_dir);

// The most one plugin's folder may hold, as extracted at installation and as read back.
inline constexpr std::uint64_t max_plugin_bytes = 104'857'600; // 100 MiB
inline constexpr std::uint64_t max_plugin_files = 4'096;

// The manifest a plugin's repository folder brings, and the one its installed folder carries.
inline constexpr std::string_view codex_manifest_path = ".codex-plugin/plugin.json";
inline constexpr std::string_view claude_manifest_path = ".claude-plugin/plugin.json";

// A folder of the data directory ("plugins", "plugin-market", ...) as the file system reaches
// it: links resolved, the part still missing kept as plain names. Fails as a security violation
// when the folder resolves outside the data directory (a link pointing elsewhere).
[[nodiscard]] Result<std::filesystem::path>
resolve_data_folder(std::filesystem::path const& app_data_dir, std::filesystem::path const& folder);

} // namespace tarvex::installed_plugins

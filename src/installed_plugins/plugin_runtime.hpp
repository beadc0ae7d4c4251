#pragma once
// What an installed plugin may hand to an agent: the check of its folder against the files its
// install lock records, and the runtime projection, a content-addressed copy of the files of its
// enabled components under "plugin-runtime" that runs read instead of the install folder.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "installed_plugins/plugin_records.hpp"

namespace tarvex::installed_plugins {

[[nodiscard]] std::filesystem::path plugin_runtime_dir(std::filesystem::path const& app_data_dir);

// The paths, as plain segments, of the lock's switched-off components: the projection copies no
// file at or below one (skills/a holds skills/a/x, not skills/ab/x). A path the relative-path rule
// refuses, or one naming the plugin folder itself, stands for nothing.
[[nodiscard]] std::vector<std::vector<std::string>> switched_off_component_paths(PluginInstallLock const& lock);
[[nodiscard]] bool lies_in_switched_off_component(std::vector<std::vector<std::string>> const& paths,
                                                  std::span<std::string const> segments);

// Every recorded file is inside the folder, a regular file (no link), of its recorded size and
// SHA-256; the failure text names the first that is not. Only reads.
[[nodiscard]] Result<void> verify_plugin_integrity(std::filesystem::path const& folder,
                                                   std::vector<PluginOwnedFile> const& files);

// Where the projection of the lock stands once built (by its install, its enable or a run); the
// name's failure when it is no plain folder name. Touches no file.
[[nodiscard]] Result<std::filesystem::path> plugin_projection_dir(std::filesystem::path const& app_data_dir,
                                                                  PluginInstallLock const& lock);
// A declared resource path joined to a projection folder, segment by segment.
[[nodiscard]] Result<std::filesystem::path> projected_resource_path(std::filesystem::path const& projection,
                                                                    std::string_view declared);

// The projection folder of the lock as it will be stored, built (verified while copied) or
// reused (the install folder and the projection verified again; a projection that differs is
// built anew). The install folder must be a folder, not a link, inside "plugins"; the failure
// text names the step.
[[nodiscard]] Result<std::filesystem::path>
project_plugin_runtime(std::filesystem::path const& app_data_dir, std::filesystem::path const& folder,
                       PluginInstallLock const& lock);

} // namespace tarvex::installed_plugins

#pragma once
// The resources of an installed plugin that an agent run loads: skills, extensions, prompts and
// themes, from the "pi" member of its "package.json", else its conventional folders and enabled
// components, as paths relative to the plugin folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin_market/plugin_records.hpp"

namespace tarvex::plugin_market {

enum class PluginResourceKind : std::uint8_t { Skill, Extension, Prompt, Theme };

// Sorted plugin-relative paths of one kind; empty when the plugin has none.
[[nodiscard]] std::expected<std::vector<std::string>, std::string>
resolve_plugin_resources(std::filesystem::path const& folder, PluginInstallLock const& lock, PluginResourceKind kind);

} // namespace tarvex::plugin_market

#pragma once
// A plugin's manifest (".codex-plugin/plugin.json") as the market reads it, and the discovery of
// a plugin's components in the repository's file map.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/archive.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "installed_plugins/plugin_records.hpp"

namespace tarvex::plugin_market {

// The repository at one commit: repository-relative path ("/" separators) to bytes.
using RepositoryFiles = ArchiveFiles;

struct ManifestAuthor {
    std::string name;
};

// A suggested prompt, a list of them, or none.
using StringOrStrings = std::variant<std::monostate, std::string, std::vector<std::string>>;

struct ManifestInterface {
    std::string display_name;
    std::string short_description;
    std::string category;
    StringOrStrings default_prompt;
    std::optional<std::string> logo;
};

struct PluginManifest {
    std::string name;
    std::string version;
    std::string description;
    ManifestAuthor author;
    std::optional<std::string> homepage;
    std::optional<std::string> repository;
    std::optional<std::string> license;
    std::optional<std::string> skills;
    std::optional<json> hooks;       // present and not null
    std::optional<json> mcp_servers; // present and not null
    std::optional<std::string> apps;
    ManifestInterface interface;
};

// The manifest from a parsed value; the JSON reader's text on failure ("missing field `x`",
// "invalid type: ..., expected a string", "... expected struct ManifestAuthor"), which the
// marketplace quotes whole in a rejected line after "manifest 字段无效: ".
[[nodiscard]] TextResult<PluginManifest> read_plugin_manifest(json const& value);

// The plugin's components found in the file map, sorted by kind, at most one per kind, each
// disabled. A part whose path is unusable is left out; never fails.
[[nodiscard]] std::vector<installed_plugins::PluginComponent> discover_plugin_components(RepositoryFiles const& files,
                                                                      std::string_view plugin_path,
                                                                      PluginManifest const& manifest);

} // namespace tarvex::plugin_market

#pragma once
// Hot content's records and its layout under the data directory: the manifest the update hosts
// serve, the pointer "hot-content/current.json" naming the installed folder of each package, and
// the "content.json" written into every installed folder of "hot-content/installations".
// Records travel with snake_case keys; readers require every key, refuse wrong types and ignore
// keys they do not know.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::hot_content {

struct HotContentPackageEntry {
    std::string version;
    std::string kind;
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
    std::string signature; // base64 of a whole minisign signature file
};

struct HotContentManifest {
    std::uint64_t schema_version = 0;
    std::string channel;
    std::string min_app_version;
    // Ordered by name, bytewise: packages are processed in this order, so a failing manifest
    // always stops at the same package.
    std::map<std::string, HotContentPackageEntry> packages;
};

struct CurrentHotContentPackage {
    std::string dir_name;
    std::string version;
    std::string kind;
};

struct CurrentHotContent {
    std::string channel;
    std::map<std::string, CurrentHotContentPackage> packages;
};

struct HotContentPackageStatus {
    std::string package;
    std::string version;
    std::string kind;
    std::string dir_name;
};

// The manifest from its text; the failure is the reader's text, quoted whole in the download's
// manifest failure.
[[nodiscard]] TextResult<HotContentManifest> decode_hot_content_manifest(std::string_view text);

// Not empty, and only ASCII letters, digits, ".", "-" and "_".
[[nodiscard]] bool is_safe_hot_content_segment(std::string_view text);

// Not empty, not absolute, plain name components only (no "." or "..").
[[nodiscard]] bool is_plain_relative_dir_name(std::string_view text);

[[nodiscard]] std::filesystem::path hot_content_root(std::filesystem::path const& data_dir);
[[nodiscard]] std::filesystem::path hot_content_installations(std::filesystem::path const& data_dir);

// The valid pointer, or none when it is missing, unreadable, misshapen or holds one bad entry.
[[nodiscard]] std::optional<CurrentHotContent> read_current_hot_content(std::filesystem::path const& data_dir);

// Replaces the pointer atomically (a crash leaves the old pointer or the new one, never an empty
// file), creating "hot-content" as needed.
[[nodiscard]] Result<void> write_current_hot_content(std::filesystem::path const& data_dir,
                                                     CurrentHotContent const& pointer);

// Whether "installations/<dir_name>/content.json" exists; false for a name that is not plain.
[[nodiscard]] bool is_hot_content_installed(std::filesystem::path const& data_dir, std::string_view dir_name);

[[nodiscard]] HotContentPackageStatus hot_content_package_status(std::string const& name,
                                                                 CurrentHotContentPackage const& package);

// {"package", "version", "kind", "dir_name"}.
[[nodiscard]] nlohmann::ordered_json to_json(HotContentPackageStatus const& status);

// Pretty-printed with two spaces, no trailing line feed, as the pointer and content.json are;
// serialization with the writer's text when a value cannot be written.
[[nodiscard]] Result<std::string> hot_content_json_text(nlohmann::ordered_json const& value);

} // namespace tarvex::hot_content

#pragma once
// An installation of the built-in runtime on disk: the archive's verification and safe
// extraction into an immutable installation directory, the layout check, the ready marker that
// trusts an installation and the current pointer that names the one in use. All blocking.

#include "platform_node_runtime/records.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::platform_node_runtime {

inline constexpr std::string_view current_pointer_file_name = "current.json";
inline constexpr std::string_view installations_folder_name = "installations";

// Each item of the installation in its order; the first missing one fails.
[[nodiscard]] std::expected<void, PlatformNodeRuntimeError>
check_node_runtime_layout(std::filesystem::path const& directory, PlatformNodeRuntimeManifest const& manifest);

// The version without surrounding white space and one leading lower-case "v".
[[nodiscard]] std::string normalize_node_version(std::string_view version);

// True when the directory's ready marker matches the manifest and its layout passes.
[[nodiscard]] bool read_node_ready_marker(std::filesystem::path const& directory,
                                          PlatformNodeRuntimeManifest const& manifest);

// The installation that "current.json" names when it is valid for the manifest; none when the
// pointer is absent, malformed, foreign or names no valid installation. A switch killed between
// its renames is repaired first: the caller holds node_runtime_lock.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, PlatformNodeRuntimeError>
read_node_current_pointer(std::filesystem::path const& runtime_root, PlatformNodeRuntimeManifest const& manifest);

// Marks a fresh extraction ready and switches "current.json" to it (through a temporary file
// and a backup of the old pointer, core's pointer switch); the result has origin CurrentPointer.
[[nodiscard]] std::expected<NodeRuntimeInstallation, PlatformNodeRuntimeError>
write_node_runtime_pointer(std::filesystem::path const& runtime_root, NodeRuntimeInstallation installation);

// "node-" version "-" target "-" the digest's first twelve characters as written.
[[nodiscard]] std::string installation_dir_name(PlatformNodeRuntimeManifest const& manifest,
                                                std::string_view runtime_version);

struct VerifiedNodeRuntimeArchive {
    PlatformNodeRuntimeManifest manifest;
    std::string runtime_version;
    std::string bytes; // the whole archive file
};

[[nodiscard]] std::expected<VerifiedNodeRuntimeArchive, PlatformNodeRuntimeError>
verify_node_runtime_archive(std::filesystem::path const& resource_root, std::string_view target);

// Reuses the current or an existing valid installation, else extracts into a directory that did
// not exist before; a failed extraction removes that directory.
[[nodiscard]] std::expected<NodeRuntimeInstallation, PlatformNodeRuntimeError>
extract_node_runtime_archive(std::filesystem::path const& runtime_root, VerifiedNodeRuntimeArchive archive);

} // namespace tarvex::platform_node_runtime

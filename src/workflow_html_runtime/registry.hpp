#pragma once
// The package registry: data directory/workflow-html-runtime/packages.json lists every package
// this installation exported. A step runs only for a package whose entry matches its folder, its
// manifest and its Python file, so a page runs only what the program wrote and nobody changed.
//
// (1) Registration reads, changes and replaces the whole file; its callers hold the runtime's
//     registry lock, so two exports never lose each other's entry.
// (2) The file is replaced by a rename, so a reader sees the old list or the new one.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "workflow_html_runtime/package_format.hpp"

namespace tarvex::workflow_html_runtime {

struct WorkflowHtmlRegisteredPackage {
    std::string workflow_id;
    std::string package_dir;     // the directory key
    std::string manifest_sha256; // the manifest digest
    // SHA-256 of the Python file at export; an entry without it admits no step.
    std::optional<std::string> python_sha256;
};

struct WorkflowHtmlPackageRegistry {
    std::vector<WorkflowHtmlRegisteredPackage> packages; // oldest first
};

// An entry is a few hundred bytes: this holds tens of thousands of packages.
inline constexpr std::size_t registry_read_limit = 16 << 20;

[[nodiscard]] std::filesystem::path workflow_html_registry_path(std::filesystem::path const& data_dir);

// A missing file is an empty registry; io when it cannot be read (not a regular file, or past
// registry_read_limit), serialization when damaged.
[[nodiscard]] Result<WorkflowHtmlPackageRegistry> read_workflow_html_registry(std::filesystem::path const& data_dir);
[[nodiscard]] Result<WorkflowHtmlPackageRegistry> parse_workflow_html_registry(std::string_view text);
// Two spaces per level, no line break at the end.
[[nodiscard]] std::string serialize_workflow_html_registry(WorkflowHtmlPackageRegistry const& registry);

// Replaces every entry of the folder's key with the new one, appended last. See (1).
[[nodiscard]] Result<void> register_workflow_html_package(std::filesystem::path const& data_dir,
                                                          std::filesystem::path const& package_dir,
                                                          WorkflowHtmlManifest const& manifest,
                                                          std::string python_sha256);

} // namespace tarvex::workflow_html_runtime

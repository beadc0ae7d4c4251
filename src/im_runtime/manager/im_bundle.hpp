#pragma once
// The connector bundle among the program's resources and the installed copy made from it: the
// checks against the pinned release and the file switch. Blocking file work: run it on the
// blocking pool.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tarvex::im_runtime {

inline constexpr std::string_view executable_file_name = "cc-connect";
// The flat installed copy, "im-runtime/runtime".
inline constexpr std::array<std::string_view, 8> installed_file_names{
    "cc-connect",           "provenance.json",         "upstream-runtime-manifest.json", "upstream-runtime-sbom.cdx.json",
    "cc-connect-upstream.json", "tarvex-acp-bridge.mjs", "runtime-manifest.json",          "runtime-sbom.cdx.json"};

// "im-runtime" of the resource folder, else of its "resources" folder: the first holding
// "cc-connect-upstream.json"; runtimeUnavailable "im_runtime_resource_missing" otherwise.
[[nodiscard]] Result<std::filesystem::path> find_im_runtime_bundle(std::filesystem::path const& resource_dir);
[[nodiscard]] Result<void> verify_im_runtime_manifest(std::filesystem::path const& bundle);
// The pinned executable hash on success.
[[nodiscard]] Result<std::string> verify_official_cc_connect(std::filesystem::path const& bundle,
                                                             std::filesystem::path const& executable,
                                                             std::filesystem::path const& provenance_path);

struct ActivationPlan {
    std::filesystem::path staging;
    std::vector<std::pair<std::filesystem::path, std::string>> files; // bundle source, installed name
    std::filesystem::path previous;
    std::filesystem::path runtime;
};
[[nodiscard]] Result<void> activate_im_runtime_files(ActivationPlan const& plan);

[[nodiscard]] bool is_safe_bundle_path(std::string_view path);

} // namespace tarvex::im_runtime

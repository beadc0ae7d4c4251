#pragma once
// The artifact tool: a managed copy of a workflow artifact under the data directory, never
// overwriting anything there.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tarvex::project_context {
class LocalProjectPermissionState;
}

namespace tarvex::tool_plugins {

// Each character that is not an ASCII letter, digit or "-" becomes "_" (one per Unicode
// character): the result is a plain directory name.
[[nodiscard]] std::string sanitize_artifact_id(std::string_view id);

// SHA-256 as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string content_sha256_hex(std::string_view bytes);

// Writes the copy from `sourcePath` (a file inside an added project), `content` (text) or
// `json` (pretty-printed) into data directory/workflows/<workflow>/runs/<execution>/artifacts,
// under `fileName` or the source's default name. The file is created exclusively: when the name
// is taken, name-1, name-2, ... are tried (a random suffix after 10000). Answers
// {"artifactRef", "path", "fileName", "bytes", "sha256", "sourceStep"}.
[[nodiscard]] Result<nlohmann::json> write_artifact_copy(std::filesystem::path const& data_directory,
                                                         project_context::LocalProjectPermissionState const& projects,
                                                         nlohmann::json const& arguments);

} // namespace tarvex::tool_plugins

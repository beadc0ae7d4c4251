#pragma once
// Where a path an agent names really lies, and whether that is inside an added local project.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tarvex::project_context {
class LocalProjectPermissionState;
}

namespace tarvex::office_runtime {

// The canonical path when it lies inside an added project. The path is absolute: a relative one
// names no project's place. A path that does not exist yet is judged by its parent folder, which
// must exist: the canonical parent joined with the last component, which must not be a link (a
// dangling one). Every failure is securityViolation "路径不在已添加的本地项目内".
[[nodiscard]] Result<std::filesystem::path>
resolve_path_in_projects(project_context::LocalProjectPermissionState const& projects, std::string_view path);

// The same for the path of a file a call writes. A text that names a folder (it ends in '/') is
// no file's path: where that folder would lie inside a project, the failure asks for a file name
// (core's file_name_needed) instead of calling the place outside.
[[nodiscard]] Result<std::filesystem::path>
resolve_output_in_projects(project_context::LocalProjectPermissionState const& projects, std::string_view path);

// The canonical path of a docx, xlsx or pptx inside a project (extension in any ASCII case);
// invalidInput "legacy_office_format_unsupported" for doc, xls and ppt, "office_format_unsupported"
// for anything else. The document's existence is not checked.
[[nodiscard]] Result<std::filesystem::path>
check_office_document_format(project_context::LocalProjectPermissionState const& projects, std::string_view path);

// invalidInput "office_output_must_be_new_copy" when anything exists at the output (links
// followed) or it names the input.
[[nodiscard]] Result<void> ensure_new_output_copy(std::filesystem::path const& input, std::filesystem::path const& output);

// The last component's extension in ASCII lower case; empty when there is none or it is not UTF-8.
[[nodiscard]] std::string lowercase_extension(std::filesystem::path const& path);

// The member's text trimmed of Unicode white space; invalidInput "缺少 <key>" when it is missing,
// not a text or blank.
[[nodiscard]] Result<std::string> require_input_text(nlohmann::json const& input, std::string_view key);

} // namespace tarvex::office_runtime

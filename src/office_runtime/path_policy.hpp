#pragma once
// Where a path an agent names really lies, and whether that is inside an added local project.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace tarvex::project_context {
class LocalProjectPermissionState;
}

namespace tarvex::office_runtime {

// The canonical path when it lies inside an added project. A path that does not exist yet is
// judged by its parent folder, which must exist: the canonical parent joined with the last
// component, which must not be a link (a dangling one). Every failure is securityViolation
// "路径不在已添加的本地项目内".
[[nodiscard]] Result<std::filesystem::path>
resolve_path_in_projects(project_context::LocalProjectPermissionState const& projects, std::string_view path);

} // namespace tarvex::office_runtime

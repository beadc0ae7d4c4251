#include "office_runtime/path_policy.hpp"

#include <iterator>
#include <system_error>

#include "core/path_inside.hpp"
#include "project_context/project_permissions.hpp"

namespace tarvex::office_runtime {

namespace fs = std::filesystem;

namespace {

AppError outside_projects() { return AppError::security_violation("路径不在已添加的本地项目内"); }

} // namespace

Result<fs::path> resolve_path_in_projects(project_context::LocalProjectPermissionState const& projects,
                                          std::string_view path)
{
    std::error_code error;
    auto absolute = path.empty() ? fs::path() : fs::absolute(fs::path(path), error);
    if (error || absolute.empty())
        return std::unexpected(outside_projects());
    // Not there yet (an output file): the folder it would be written into decides, and only when
    // the name is plainly absent, since a dangling link there would carry the write elsewhere.
    auto resolved = canonical_with_missing_tail(absolute);
    if (!resolved || std::distance(resolved->missing.begin(), resolved->missing.end()) > 1 ||
        !projects.covers(resolved->existing))
        return std::unexpected(outside_projects());
    return resolved->whole();
}

} // namespace tarvex::office_runtime

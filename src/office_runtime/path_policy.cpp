#include "office_runtime/path_policy.hpp"

#include <system_error>

#include "project_context/project_permissions.hpp"

namespace tarvex::office_runtime {

namespace fs = std::filesystem;

namespace {

AppError outside_projects() { return AppError::security_violation("路径不在已添加的本地项目内"); }

} // namespace

Result<fs::path> resolve_path_in_projects(project_context::LocalProjectPermissionState const& projects,
                                          std::string_view path)
{
    fs::path const given(path);
    std::error_code error;
    auto canonical = fs::canonical(given, error);
    if (!error) {
        if (!projects.covers(canonical))
            return std::unexpected(outside_projects());
        return canonical;
    }
    // Not there yet (an output file): the folder it would be written into decides. A path that
    // ends in ".." or "." has no name to write.
    auto const name = given.filename();
    if (!given.has_relative_path() || name.empty() || name == "." || name == "..")
        return std::unexpected(outside_projects());
    auto parent = fs::canonical(given.parent_path().empty() ? fs::path(".") : given.parent_path(), error);
    if (error || !projects.covers(parent))
        return std::unexpected(outside_projects());
    return parent / name;
}

} // namespace tarvex::office_runtime

#include "project_context/project_permissions.hpp"

// (1) roots_ holds canonical paths only, each once; it is read under the shared side of lock_
//     and changed under the exclusive side. No file system call runs while lock_ is held.

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/path_inside.hpp"
#include "core/text.hpp"

namespace tarvex::project_context {

namespace fs = std::filesystem;

bool same_path(fs::path const& a, fs::path const& b)
{
    return path_is_inside(a, b, FolderItself::Inside) && path_is_inside(b, a, FolderItself::Inside);
}

Result<fs::path> LocalProjectPermissionState::add_root(fs::path const& folder)
{
    std::error_code error;
    auto canonical = fs::canonical(folder, error);
    if (error)
        return std::unexpected(AppError::io_from_errno(error.value()));
    auto status = fs::status(canonical, error);
    if (error)
        return std::unexpected(AppError::io_from_errno(error.value()));
    if (!fs::is_directory(status))
        return std::unexpected(AppError::invalid_input("请选择一个本地项目文件夹"));
    grant_root(canonical);
    return canonical;
}

void LocalProjectPermissionState::grant_root(fs::path const& canonical_root)
{
    // A canonical path has one spelling, so equal roots are equal texts.
    std::unique_lock lock(lock_);
    if (std::none_of(roots_.begin(), roots_.end(),
                     [&](fs::path const& root) { return root.native() == canonical_root.native(); }))
        roots_.push_back(canonical_root);
}

void LocalProjectPermissionState::remove_root(fs::path const& canonical_root)
{
    std::unique_lock lock(lock_);
    std::erase_if(roots_, [&](fs::path const& root) { return root.native() == canonical_root.native(); });
}

std::vector<fs::path> LocalProjectPermissionState::roots() const
{
    std::shared_lock lock(lock_);
    return roots_;
}

std::size_t LocalProjectPermissionState::root_count() const
{
    std::shared_lock lock(lock_);
    return roots_.size();
}

bool LocalProjectPermissionState::covers(fs::path const& canonical_path) const
{
    std::shared_lock lock(lock_);
    return std::any_of(roots_.begin(), roots_.end(), [&](fs::path const& root) {
        return path_is_inside(canonical_path, root, FolderItself::Inside);
    });
}

Result<ValidatedFolder> validate_project_folder(ProjectPermissionState& state, std::string_view path)
{
    auto canonical = TRY(state.add_root(fs::path(path)));
    auto const& native = canonical.native();
    auto last = canonical.filename().native();
    ValidatedFolder folder;
    folder.root_path = utf8_lossy(native);
    folder.name = !last.empty() && is_valid_utf8(last) ? last : std::string("本地项目");
    return folder;
}

std::size_t allowed_project_root_count(ProjectPermissionState const& state) { return state.root_count(); }

bool is_path_in_allowed_projects(ProjectPermissionState const& state, fs::path const& path)
{
    if (path.empty())
        return false;
    std::error_code error;
    auto absolute = fs::absolute(path, error);
    if (error)
        return false;
    // A path that does not exist yet is judged by its nearest existing ancestor.
    auto resolved = canonical_with_missing_tail(absolute);
    return resolved && state.covers(resolved->whole());
}

} // namespace tarvex::project_context

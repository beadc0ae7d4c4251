#include "project_context/project_permissions.hpp"

// (1) roots_ holds canonical paths only, each once; it is read under the shared side of lock_
//     and changed under the exclusive side. No file system call runs while lock_ is held.

#include <algorithm>
#include <mutex>
#include <system_error>

namespace tarvex::project_context {

namespace fs = std::filesystem;

Result<fs::path> LocalProjectPermissionState::add_root(fs::path const& folder)
{
    std::error_code error;
    auto canonical = fs::canonical(folder, error);
    if (error)
        return std::unexpected(AppError::io_from_errno(error.value()));
    if (!fs::is_directory(canonical, error))
        return std::unexpected(AppError::invalid_input("项目路径不是文件夹: " + folder.string()));
    std::unique_lock lock(lock_);
    if (std::find(roots_.begin(), roots_.end(), canonical) == roots_.end())
        roots_.push_back(canonical);
    return canonical;
}

void LocalProjectPermissionState::remove_root(fs::path const& canonical_root)
{
    std::unique_lock lock(lock_);
    std::erase(roots_, canonical_root);
}

std::vector<fs::path> LocalProjectPermissionState::roots() const
{
    std::shared_lock lock(lock_);
    return roots_;
}

bool LocalProjectPermissionState::covers(fs::path const& canonical_path) const
{
    std::shared_lock lock(lock_);
    return std::any_of(roots_.begin(), roots_.end(), [&](fs::path const& root) {
        auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), canonical_path.begin(), canonical_path.end());
        return root_end == root.end();
    });
}

} // namespace tarvex::project_context

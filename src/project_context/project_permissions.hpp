#pragma once
// The local project permission state: the root folders of the local projects the user has added.
// Every file that an agent tool reads or writes must lie inside one of them. Created empty at
// start-up and shared by reference; it only grows while the process runs, except that deleting
// a project takes back a root that no other active project has.

#include <cstddef>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tarvex::project_context {

class LocalProjectPermissionState {
public:
    LocalProjectPermissionState() = default;
    LocalProjectPermissionState(LocalProjectPermissionState const&) = delete;
    LocalProjectPermissionState& operator=(LocalProjectPermissionState const&) = delete;

    // Adds an existing folder in canonical form (links resolved); adding it again changes
    // nothing. Fails with the file system's error when the folder cannot be made canonical, and
    // with invalidInput "请选择一个本地项目文件夹" when it is not a directory.
    [[nodiscard]] Result<std::filesystem::path> add_root(std::filesystem::path const& folder);
    // Enters a path that is already canonical unless an equal one is present.
    void grant_root(std::filesystem::path const& canonical_root);
    // Removes a root given in its canonical form; an unknown one changes nothing.
    void remove_root(std::filesystem::path const& canonical_root);

    [[nodiscard]] std::vector<std::filesystem::path> roots() const;
    [[nodiscard]] std::size_t root_count() const;

    // Whether a canonical path is one of the roots or lies below one, compared by whole
    // components and exactly: a sibling whose name merely begins with a root's name is outside.
    [[nodiscard]] bool covers(std::filesystem::path const& canonical_path) const;

private:
    mutable std::shared_mutex lock_;
    std::vector<std::filesystem::path> roots_; // canonical, each once
};

// The same state under the other names start-up and the project area use for it.
using ProjectPermissionState = LocalProjectPermissionState;
using LocalProjectFolders = LocalProjectPermissionState;
using AddedProjectRoots = LocalProjectPermissionState;

struct ValidatedFolder {
    std::string root_path; // the canonical path as text, invalid UTF-8 replaced
    std::string name;      // its last component, "本地项目" when that is not UTF-8
};

// Canonicalises the folder, requires a directory and grants its root. Errors: io with the
// system's error (missing, permission denied, ...), invalidInput "请选择一个本地项目文件夹".
[[nodiscard]] Result<ValidatedFolder> validate_project_folder(ProjectPermissionState& state, std::string_view path);
[[nodiscard]] std::size_t allowed_project_root_count(ProjectPermissionState const& state);
// Whether the path lies inside an allowed root once made canonical itself: a path that does not
// exist yet is judged by its nearest existing ancestor, so "root/../x" and links that lead out
// of a root, dangling ones included, are outside.
[[nodiscard]] bool is_path_in_allowed_projects(ProjectPermissionState const& state, std::filesystem::path const& path);

// Paths compared component by component; empty components (a trailing or doubled separator)
// do not count.
[[nodiscard]] bool same_path(std::filesystem::path const& a, std::filesystem::path const& b);

} // namespace tarvex::project_context

#pragma once
// The local project permission state: the root folders of the local projects the user has added.
// Every file that an agent tool reads or writes must lie inside one of them. Created empty at
// start-up and shared by reference; tool handlers only read it.

#include <filesystem>
#include <shared_mutex>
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
    // with invalidInput when it is not a directory.
    [[nodiscard]] Result<std::filesystem::path> add_root(std::filesystem::path const& folder);
    // Removes a root given in its canonical form; an unknown one changes nothing.
    void remove_root(std::filesystem::path const& canonical_root);

    [[nodiscard]] std::vector<std::filesystem::path> roots() const;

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

} // namespace tarvex::project_context

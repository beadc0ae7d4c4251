#pragma once
// The project list, rename and delete behind the project commands. Adding a project is
// validate_project_folder followed by insert_project.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "project_context/project_store.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::project_context {

class LocalProjectPermissionState;

inline constexpr std::size_t project_list_limit = 100;

// The owner's newest 100 active projects (by last_opened_at, else updated_at; ties by name),
// less the session workspace projects among them; each listed root is granted again.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<ChatProject>>>
list_projects(storage::StorageEngine const& storage, LocalProjectPermissionState& permissions,
              std::optional<std::string> owner);

// invalidInput "项目名不能为空" for a blank name; the name is stored trimmed. An unknown id, or
// another owner's project, changes nothing and succeeds.
[[nodiscard]] boost::asio::awaitable<Result<void>> rename_project(storage::StorageEngine const& storage,
                                                                  std::optional<std::string> owner,
                                                                  std::string project_id, std::string name);

// Detaches the owner's sessions and marks the project deleted, both or neither; then takes back
// its root unless another active project has it.
[[nodiscard]] boost::asio::awaitable<Result<void>> delete_project(storage::StorageEngine const& storage,
                                                                  LocalProjectPermissionState& permissions,
                                                                  std::optional<std::string> owner,
                                                                  std::string project_id);

} // namespace tarvex::project_context

#pragma once
// Session workspaces: one folder per chat session under the data directory's `workspaces`,
// named by the session id, which becomes the session's project when it has none of its own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "project_context/project_store.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::project_context {

class LocalProjectPermissionState;

inline constexpr std::string_view session_workspace_project_name = "会话工作区";
inline constexpr std::string_view session_workspace_readme_name = "README.md";

// "<data>/workspaces". Pure path arithmetic.
[[nodiscard]] std::filesystem::path workspaces_dir(std::filesystem::path const& data_directory);
// "<data>/workspaces/<id>". Pure path arithmetic: callers pass a canonical UUID text.
[[nodiscard]] std::filesystem::path session_workspace_dir(std::filesystem::path const& data_directory,
                                                          std::string_view id);
[[nodiscard]] std::filesystem::path session_workspace_dir(storage::StorageEngine const& storage,
                                                          std::string const& session_id);

// Whether the name is the canonical UUID text that may name a workspace folder.
[[nodiscard]] bool is_canonical_uuid(std::string_view name);

// The five README lines, each ending in a line feed.
[[nodiscard]] std::string session_workspace_readme_text(std::string_view session_id);
// Writes README.md into an existing folder, replacing it; a link in its place is replaced too,
// never written through. Error: other "写入会话工作区 README 失败: " + the system's error text.
[[nodiscard]] Result<void> write_session_workspace_readme(std::filesystem::path const& folder,
                                                          std::string_view session_id);
// Writes a whole file of a workspace folder, replacing it; a link in its place is replaced too,
// never written through. The system's error on failure.
[[nodiscard]] Result<void> write_workspace_file(std::filesystem::path const& file, std::string_view text);
// Creates the folder and its missing parents. Error: other "创建会话工作目录失败: " + the
// system's error text.
[[nodiscard]] Result<void> create_session_workspace_folder(std::filesystem::path const& folder);

// A project named exactly "会话工作区" whose root lies in the workspaces folder (the folder
// itself included). Reads the record only.
[[nodiscard]] bool is_session_workspace_project(std::filesystem::path const& data_directory,
                                                ChatProject const& project);

// The project the session works in: its own active project (whose root is granted again), or a
// workspace folder made into the project "会话工作区" and bound to the session.
[[nodiscard]] boost::asio::awaitable<Result<ChatProject>>
ensure_session_workspace(storage::StorageEngine const& storage, LocalProjectPermissionState& permissions,
                         std::optional<std::string> owner, std::string session_id);

} // namespace tarvex::project_context

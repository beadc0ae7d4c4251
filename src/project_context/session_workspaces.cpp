/*
 * Maps a session id to a folder and ties that folder to the session as its project.
 * ensure_session_workspace drives the path and file helpers. It first looks for a project the
 * session already has, and otherwise works from disk to database: folder, README, permission
 * check, project row, then the session's link to it. A failed step ends the call with its error,
 * so later steps can rely on earlier ones.
 */
#include "project_context/session_workspaces.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/json_value.hpp"
#include "core/path_inside.hpp"
#include "core/scope_guard.hpp"
#include "core/text.hpp"
#include "project_context/project_permissions.hpp"
#include "storage/storage.hpp"

namespace tarvex::project_context {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The owner is bound twice: = never matches NULL, so a session without an owner needs the IS NULL
// branch, which holds only when the caller has none either.
constexpr std::string_view select_session_sql =
    "SELECT id, project_id FROM chat_sessions\n         WHERE id = ?\n"
    "           AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)";
constexpr std::string_view bind_workspace_sql =
    "UPDATE chat_sessions\n                  SET project_id = ?, adapter_kind = 'agent', updated_at = datetime('now')\n"
    "                  WHERE id = ?\n"
    "                    AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)";

struct SessionRow {
    std::optional<std::string> project_id;
};

Result<std::optional<SessionRow>> read_session(storage::Connection& connection, std::vector<json> const& params)
{
    auto row = TRY(connection.query_row(select_session_sql, params));
    if (!row)
        return std::optional<SessionRow>();
    return std::optional<SessionRow>(SessionRow{TRY(row->optional_text("project_id"))});
}

// The order follows the placeholders in bind_workspace_sql: project, session, then the owner once
// for each test.
std::vector<json> bind_params(std::string const& project_id, std::string const& session_id,
                              std::optional<std::string> const& owner)
{
    return {json(project_id), json(session_id), text_or_null(owner), text_or_null(owner)};
}

} // namespace

fs::path workspaces_dir(fs::path const& data_directory) { return data_directory / "workspaces"; }

fs::path session_workspace_dir(fs::path const& data_directory, std::string_view id)
{
    // With operator/ an absolute id would replace the whole left side, and one with .. could climb
    // out, so the id must be checked beforehand.
    return workspaces_dir(data_directory) / fs::path(id);
}

fs::path session_workspace_dir(storage::StorageEngine const& storage, std::string const& session_id)
{
    return session_workspace_dir(storage.data_directory(), session_id);
}

bool is_canonical_uuid(std::string_view name)
{
    auto parsed = parse_uuid_text(name);
    // Parsing alone is not enough: a spelling the parser accepts but writes differently would name
    // a second folder for the same id.
    return parsed && *parsed == name;
}

std::string session_workspace_readme_text(std::string_view session_id)
{
    std::string text = "# Tarvex 会话工作区\n\n本目录由 Tarvex 为 chat 会话自动创建，它像真实员工一样在此目录中执行任务。\n\n会话 ID: `";
    text += session_id;
    text += "`\n";
    return text;
}

Result<void> write_workspace_file(fs::path const& file, std::string_view text)
{
    // The agent works in these folders: a link it left in a file's place is replaced, never
    // written through.
    std::error_code error;
    // remove deletes the link itself, not its target. Its error needs no check here, because
    // O_NOFOLLOW makes the open fail if a link is still there or has come back. O_TRUNC drops the
    // old text, so a shorter one leaves no tail.
    if (fs::is_symlink(fs::symlink_status(file, error)))
        fs::remove(file, error);
    auto opened = TRY(open_private_file(file, O_WRONLY | O_TRUNC | O_NOFOLLOW));
    ScopeGuard close_file([opened] { ::close(opened); });
    return write_all(opened, text);
}

Result<void> write_session_workspace_readme(fs::path const& folder, std::string_view session_id)
{
    auto written = write_workspace_file(folder / session_workspace_readme_name, session_workspace_readme_text(session_id));
    if (!written)
        return std::unexpected(AppError::other("写入会话工作区 README 失败: " + written.error().message()));
    return {};
}

Result<void> create_session_workspace_folder(fs::path const& folder)
{
    if (auto error = ensure_private_directory_code(folder))
        return std::unexpected(
            AppError::other("创建会话工作目录失败: " + AppError::io_from_errno(error.value()).message()));
    return {};
}

bool is_session_workspace_project(fs::path const& data_directory, ChatProject const& project)
{
    // Both tests are needed: a project elsewhere may carry the same name, and one inside the
    // folder may have another.
    return project.name == session_workspace_project_name &&
           path_is_inside(fs::path(project.root_path), workspaces_dir(data_directory), FolderItself::Inside);
}

asio::awaitable<Result<ChatProject>> ensure_session_workspace(storage::StorageEngine const& storage,
                                                              LocalProjectPermissionState& permissions,
                                                              std::optional<std::string> owner,
                                                              std::string session_id_text)
{
    auto parsed = parse_uuid_text(trim_unicode_whitespace(session_id_text));
    if (!parsed)
        co_return std::unexpected(AppError::invalid_input("无效会话 ID"));
    // From here on the parser's text names the row and the folder, not the caller's spelling.
    auto session_id = std::move(*parsed);

    std::function<Result<std::optional<SessionRow>>(storage::Connection&)> query =
        [params = key_and_owner_params(session_id, owner)](storage::Connection& connection) { return read_session(connection, params); };
    auto read = co_await storage.read<std::optional<SessionRow>>(std::move(query));
    auto session = CO_TRY(std::move(read));
    // A session of another owner gives the same answer as a missing one.
    if (!session)
        co_return std::unexpected(AppError::invalid_input("会话不存在"));

    // A blank project id counts as none. An id that finds no project falls through as well, and
    // the session is bound to a new one below.
    if (session->project_id && !trim_unicode_whitespace(*session->project_id).empty()) {
        auto looked_up = co_await get_project_by_id(storage, owner, *session->project_id);
        auto existing = CO_TRY(std::move(looked_up));
        if (existing) {
            // Only for its effect: the root becomes allowed again after a restart.
            (void)validate_project_folder(permissions, existing->root_path);
            co_return std::move(*existing);
        }
    }

    // The disk comes first, so a folder or README that cannot be made leaves no project row
    // behind.
    auto folder = session_workspace_dir(storage, session_id);
    auto created = create_session_workspace_folder(folder);
    CO_TRY(std::move(created));
    auto readme = write_session_workspace_readme(folder, session_id);
    CO_TRY(std::move(readme));
    auto folder_text = folder.native();
    // A path on disk may hold any bytes, but only valid UTF-8 is passed on as the root's text.
    auto validated = validate_project_folder(permissions, is_valid_utf8(folder_text) ? folder_text : std::string());
    auto root = CO_TRY(std::move(validated));
    auto inserted = co_await insert_project(storage, owner, std::string(session_workspace_project_name),
                                            std::move(root.root_path));
    auto project = CO_TRY(std::move(inserted));
    // Binding comes last because it needs the new project's id. It also sets adapter_kind to
    // 'agent' and tests the owner again.
    auto bound = co_await storage.writer().exec_raw_with_params(std::string(bind_workspace_sql),
                                                                bind_params(project.id, session_id, owner));
    CO_TRY(std::move(bound));
    co_return project;
}

} // namespace tarvex::project_context

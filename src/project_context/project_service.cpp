/*
 * Lists, renames and deletes projects in the database and keeps the permission state in step with
 * them. Listing grants the roots of the projects it returns, and deleting withdraws a root once no
 * active project uses it. Reads go through storage.read and changes through storage.writer(). The
 * statements are limited to one owner, except for the count of active projects on a root.
 */
#include "project_context/project_service.hpp"

#include <functional>

#include "core/async.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"
#include "project_context/project_permissions.hpp"
#include "project_context/session_workspaces.hpp"
#include "storage/storage.hpp"

namespace tarvex::project_context {

namespace {

using nlohmann::json;

// The owner is bound twice because in SQL a comparison with NULL is never true. With owner "u1"
// the second half matches that user's rows; with no owner the first half matches the rows whose
// owner is null. A project that was never opened is sorted by its last update instead.
constexpr std::string_view list_projects_sql =
    "SELECT id, name, root_path, created_at, updated_at, last_opened_at\n         FROM chat_projects\n"
    "         WHERE status = 'active'\n           AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)\n"
    "         ORDER BY COALESCE(last_opened_at, updated_at) DESC, name ASC\n         LIMIT 100";
constexpr std::string_view rename_project_sql =
    "UPDATE chat_projects\n                  SET name = ?, updated_at = datetime('now')\n                  WHERE id = ?\n"
    "                    AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)";
// The sessions survive their project: only the link to it is cleared.
constexpr std::string_view detach_sessions_sql =
    "UPDATE chat_sessions\n                  SET project_id = NULL, updated_at = datetime('now')\n"
    "                  WHERE project_id = ?\n"
    "                    AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)";
// The row stays in the table with the status 'deleted', which the listing and the count of active
// roots pass over.
constexpr std::string_view mark_deleted_sql =
    "UPDATE chat_projects\n                  SET status = 'deleted', updated_at = datetime('now')\n"
    "                  WHERE id = ?\n"
    "                    AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)";
// Has no owner condition, because the permission state is not divided by owner: another user's
// active project on the same folder must keep the root allowed.
constexpr std::string_view count_active_root_sql =
    "SELECT COUNT(*) FROM chat_projects WHERE root_path = ? AND status = 'active'";

Result<std::vector<ChatProject>> read_projects(storage::Connection& connection, std::vector<json> const& params)
{
    auto rows = TRY(connection.query(list_projects_sql, params));
    return storage::map_rows(rows, &decode_chat_project);
}

std::vector<json> owner_twice(std::optional<std::string> const& owner) { return {text_or_null(owner), text_or_null(owner)}; }

// Values are bound by position, so the order has to follow the question marks in
// rename_project_sql: name, id, then the owner twice.
std::vector<json> rename_params(std::string name, std::string const& project_id, std::optional<std::string> const& owner)
{
    return {json(std::move(name)), json(project_id), text_or_null(owner), text_or_null(owner)};
}

// Both statements have the same placeholders, the project id followed by the owner twice, and so
// take the same parameters.
std::vector<storage::SqlStatement> delete_statements(std::string const& project_id,
                                                     std::optional<std::string> const& owner)
{
    std::vector<storage::SqlStatement> statements;
    statements.push_back({std::string(detach_sessions_sql), key_and_owner_params(project_id, owner)});
    statements.push_back({std::string(mark_deleted_sql), key_and_owner_params(project_id, owner)});
    return statements;
}

} // namespace

asio::awaitable<Result<std::vector<ChatProject>>> list_projects(storage::StorageEngine const& storage,
                                                                LocalProjectPermissionState& permissions,
                                                                std::optional<std::string> owner)
{
    // The query holds its own copy of the parameters, since it is moved into the storage call.
    std::function<Result<std::vector<ChatProject>>(storage::Connection&)> query =
        [params = owner_twice(owner)](storage::Connection& connection) { return read_projects(connection, params); };
    auto read = co_await storage.read<std::vector<ChatProject>>(std::move(query));
    auto projects = CO_TRY(std::move(read));
    // Projects that stand for session workspaces are dropped before the loop below, so this call
    // neither shows them nor grants their roots.
    std::erase_if(projects, [&](ChatProject const& project) {
        return is_session_workspace_project(storage.data_directory(), project);
    });
    // Listing is how the roots of existing projects become allowed again after a restart; a
    // folder that is gone is still listed.
    for (auto const& project : projects)
        (void)validate_project_folder(permissions, project.root_path);
    co_return projects;
}

asio::awaitable<Result<void>> rename_project(storage::StorageEngine const& storage, std::optional<std::string> owner,
                                             std::string project_id, std::string name)
{
    // "  Demo  " is stored as "Demo", and a name of nothing but white space is refused before
    // anything is written.
    auto trimmed = std::string(trim_unicode_whitespace(name));
    if (trimmed.empty())
        co_return std::unexpected(AppError::invalid_input("项目名不能为空"));
    auto renamed = co_await storage.writer().exec_raw_with_params(std::string(rename_project_sql),
                                                                  rename_params(std::move(trimmed), project_id, owner));
    co_return renamed;
}

asio::awaitable<Result<void>> delete_project(storage::StorageEngine const& storage,
                                             LocalProjectPermissionState& permissions,
                                             std::optional<std::string> owner, std::string project_id)
{
    // Looked up before the change because the root path is needed after it. Owner and id are
    // passed as copies, as both are used again below.
    auto looked_up = co_await get_project_by_id(storage, owner, project_id);
    auto project = CO_TRY(std::move(looked_up));
    // One transaction: a failure of the second statement must not leave the sessions detached
    // from a project that stays active.
    auto deleted = co_await storage.writer().exec_transaction(delete_statements(project_id, owner));
    CO_TRY(std::move(deleted));
    // An id that was not found has no root to withdraw, and the deletion still ends as a success.
    if (!project)
        co_return Result<void>{};
    // Counted after the transaction, so the project just deleted is no longer among the active
    // ones. If two active projects share /w/app, deleting the first gives 1 and keeps the root;
    // deleting the second gives 0 and withdraws it.
    std::function<Result<std::int64_t>(storage::Connection&)> count = [root = project->root_path](storage::Connection& c) {
        std::vector<json> params{json(root)};
        return c.query_integer(count_active_root_sql, params);
    };
    auto counted = co_await storage.read<std::int64_t>(std::move(count));
    // If the count fails, the root stays allowed and the deletion is still reported as done,
    // because its transaction has already gone through.
    if (counted && *counted == 0)
        permissions.remove_root(project->root_path);
    co_return Result<void>{};
}

} // namespace tarvex::project_context

/*
 * The release is a read, a guarded delete transaction and a recount, and it touches the disk only
 * once the database agrees. The read finds the claimed row and its project's root, which decides
 * whether the project was prepared for this session. The transaction repeats the conditions, so a
 * session that changed after the read is kept. The recount decides the result, and the folder goes
 * only when its project row is gone too.
 */
#include "project_context/session_release.hpp"

#include "core/json.hpp"
#include "core/json_value.hpp"
#include "core/log.hpp"
#include "core/path_inside.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::project_context {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The LEFT JOIN keeps a session without a project in the result, with a null root. IS instead of =
// lets a null owner match a null column.
constexpr std::string_view select_claimed_sql =
    "SELECT s.project_id, p.root_path FROM chat_sessions s LEFT JOIN chat_projects p ON p.id = s.project_id "
    "WHERE s.id = ? AND s.status = 'claimed' AND s.owner_user_id IS ?";

// The message and run checks sit inside the DELETE, so nothing can slip in between check and
// delete. An agent session without a run does not hold the row back.
constexpr std::string_view delete_session_sql =
    "DELETE FROM chat_sessions WHERE id = ? AND status = 'claimed' "
    "AND owner_user_id IS ? "
    "AND NOT EXISTS ( SELECT 1 FROM chat_messages m WHERE m.session_id = chat_sessions.id ) "
    "AND NOT EXISTS ( SELECT 1 FROM agent_sessions a JOIN agent_runs r ON r.agent_session_id = a.id "
    "WHERE a.chat_session_id = chat_sessions.id )";

constexpr std::string_view delete_project_sql =
    "DELETE FROM chat_projects WHERE id = ? AND NOT EXISTS (SELECT 1 FROM chat_sessions WHERE project_id = ?)";

struct ClaimedRow {
    std::optional<std::string> project_id;
    std::optional<std::string> root_path;
};

// Built outside the coroutine: g++ 12 mishandles braced lists inside coroutine bodies.
std::vector<json> session_owner_params(std::string const& session_id, std::optional<std::string> const& owner)
{
    return {json(session_id), text_or_null(owner)};
}

// The session must go first: the project delete refuses while any session names the project, this
// one included. With session S alone on project P, S goes and then P; if S has a message, neither
// delete matches.
std::vector<storage::SqlStatement> release_statements(std::string const& session_id,
                                                      std::optional<std::string> const& owner,
                                                      std::optional<std::string> const& prepared_project)
{
    std::vector<storage::SqlStatement> statements;
    statements.push_back({std::string(delete_session_sql), session_owner_params(session_id, owner)});
    if (prepared_project)
        statements.push_back({std::string(delete_project_sql), {json(*prepared_project), json(*prepared_project)}});
    return statements;
}

Result<std::optional<ClaimedRow>> read_claimed(storage::Connection& connection, std::string const& session_id,
                                               std::optional<std::string> const& owner)
{
    auto params = session_owner_params(session_id, owner);
    auto row = TRY(connection.query_row(select_claimed_sql, params));
    if (!row)
        return std::optional<ClaimedRow>();
    return std::optional<ClaimedRow>(ClaimedRow{TRY(row->optional_text("project_id")), TRY(row->optional_text("root_path"))});
}

// Counts by id alone, so a row that was kept because its status or owner changed still counts.
Result<std::int64_t> count_session(storage::Connection& connection, std::string const& session_id)
{
    std::vector<json> params{json(session_id)};
    return connection.query_integer("SELECT COUNT(*) FROM chat_sessions WHERE id = ?", params);
}

Result<bool> project_exists(storage::Connection& connection, std::string const& project_id)
{
    std::vector<json> params{json(project_id)};
    auto row = TRY(connection.query_row("SELECT 1 FROM chat_projects WHERE id = ?", params));
    return row.has_value();
}

// Session ids are UUIDs; anything else must never name a folder that we delete.
bool is_well_formed_session_id(std::string const& id)
{
    if (id.size() != 36)
        return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        // 36 characters are 32 hex digits and four dashes, at offsets 8, 13, 18 and 23. Letters of
        // either case pass.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// Strictly below, links resolved: the workspaces folder itself is never removed.
bool lies_inside(fs::path const& candidate, fs::path const& folder)
{
    std::error_code error;
    // weakly_canonical accepts a path whose tail does not exist, so a missing folder is no error.
    // A path that cannot be resolved counts as outside and is kept.
    auto resolved = fs::weakly_canonical(candidate, error);
    if (error)
        return false;
    auto base = fs::weakly_canonical(folder, error);
    if (error)
        return false;
    return path_is_inside(resolved, base, FolderItself::Outside);
}

} // namespace

boost::asio::awaitable<Result<bool>> release_claimed_session(storage::StorageEngine const& storage,
                                                             std::string session_id,
                                                             std::optional<std::string> owner_user_id)
{
    auto found = co_await storage.read<std::optional<ClaimedRow>>(
        [&](storage::Connection& connection) { return read_claimed(connection, session_id, owner_user_id); });
    auto claimed = CO_TRY(found);
    if (!claimed)
        co_return false;

    auto workspace = session_workspace_dir(storage, session_id);
    // Prepared means the project's root equals this session's own folder. A session claimed on
    // another project loses its row while that project and its files stay.
    bool prepared = claimed->root_path && fs::path(*claimed->root_path) == workspace;
    std::optional<std::string> prepared_project = prepared ? claimed->project_id : std::nullopt;

    auto written = co_await storage.writer().exec_transaction(release_statements(session_id, owner_user_id, prepared_project));
    CO_TRY(written);

    auto counted = co_await storage.read<std::int64_t>(
        [&](storage::Connection& connection) { return count_session(connection, session_id); });
    // A DELETE that matches no row is no error, so only the count tells whether the session went.
    auto remaining = CO_TRY(counted);
    if (remaining != 0)
        co_return false;

    if (prepared_project) {
        // Another session may still hold the project, and then the folder must stay. A failed
        // check also keeps the folder but still reports success, since the session row is already
        // gone.
        auto exists = co_await storage.read<bool>(
            [&](storage::Connection& connection) { return project_exists(connection, *prepared_project); });
        if (!exists) {
            log::warn("tarvex::commands::project_context", "跳过 prepared workspace 目录删除：无法确认项目状态",
                      {{"project_id", *prepared_project}, {"error", log::Formatted{format_app_error(exists.error())}}});
        } else if (!*exists && is_well_formed_session_id(session_id) &&
                   lies_inside(workspace, storage.data_directory() / "workspaces")) {
            // A folder that cannot be removed does not undo the release.
            std::error_code ignored;
            fs::remove_all(workspace, ignored);
        }
    }
    co_return true;
}

} // namespace tarvex::project_context

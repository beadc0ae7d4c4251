/*
 * Hands out session ids ahead of use as leases on disk, and turns a lease into a project and a
 * session row when it is claimed. Until then a lease is just a UUID-named folder with a lease file
 * in it, and check_lease judges a claim from that file alone. Before a new lease is made, one
 * sweep clears old lease folders and another clears stale session rows; both return nothing and
 * log a failed query or write, so such trouble does not stop the new lease.
 * prepare_claimed_session_workspace runs lease and claim in one go and parks the result as
 * 'prepared'.
 */
#include "project_context/session_leases.hpp"

// (1) The lease file is the only record of an unclaimed lease; a folder whose lease file was
//     never written is left to its owner and never swept.
// (2) The sweeps delete only what lies directly in `workspaces` under a canonical UUID name, and
//     examine each entry without following links: a link planted there never leads a delete
//     or a read out of the folder.
// (3) A project is a session's workspace only when its root is that session's own workspace
//     folder; only then does a sweep remove its row and folder. A user's project that happens
//     to lie under `workspaces` stays.
// (4) Expiry is strict: a lease is open only while the clock reads earlier than "expires_at".

#include <functional>
#include <system_error>

#include "chat/session_store.hpp"
#include "chat/time_text.hpp"
#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "project_context/project_permissions.hpp"
#include "project_context/session_workspaces.hpp"
#include "storage/storage.hpp"

namespace tarvex::project_context {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A session row under a lease's id is the sign that the lease was claimed; owner and status play
// no part.
constexpr std::string_view count_session_sql = "SELECT COUNT(*) FROM chat_sessions WHERE id = ?";
// The LEFT JOIN keeps sessions without a project, with both project columns NULL. A 'claimed'
// session ages out like a 'prepared' one, but a single message spares either. The <= is the
// counterpart of the strict > in the claim statement.
constexpr std::string_view stale_sessions_sql =
    "SELECT s.id AS session_id, s.status AS session_status, p.id AS project_id, p.root_path AS project_path FROM "
    "chat_sessions s LEFT JOIN chat_projects p ON p.id = s.project_id WHERE s.status IN ('prepared', 'claimed') AND "
    "s.updated_at <= datetime('now', ?) AND NOT EXISTS (SELECT 1 FROM chat_messages m WHERE m.session_id = s.id "
    "LIMIT 1)";

// symlink_status describes the link itself, so a link to a directory answers no. A missing path or
// a failed query also answers no.
bool is_real_directory(fs::path const& path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::directory && !error;
}

// The lease file's text when it is a file (never read through a link) holding UTF-8.
std::optional<std::string> read_lease_text(fs::path const& file)
{
    auto bytes = read_file_bytes(file, FinalLink::Refuse);
    if (!bytes || !is_valid_utf8(*bytes))
        return std::nullopt;
    return std::move(*bytes);
}

// The error_code overload does not throw on a file system error, so a file that is already gone or
// cannot be removed does not break the caller's flow.
void remove_quietly(fs::path const& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

// remove_all deletes links inside the folder without following them. The callers have checked with
// is_real_directory that the folder itself is not a link.
void remove_folder_quietly(fs::path const& folder)
{
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// Not an object, no such key and not a string all give the same empty result, so callers treat
// each of them as a damaged lease file.
std::optional<std::string> string_member(json const& value, char const* key)
{
    if (!value.is_object())
        return std::nullopt;
    auto found = value.find(key);
    if (found == value.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

struct StaleSession {
    std::string session_id;
    std::string status;
    std::optional<std::string> project_id;
    std::optional<std::string> project_path;
};

Result<std::vector<StaleSession>> read_stale_sessions(storage::Connection& connection)
{
    std::vector<json> params{json(prepared_session_age_modifier)};
    auto rows = TRY(connection.query(stale_sessions_sql, params));
    std::vector<StaleSession> sessions;
    for (auto const& row : rows) {
        auto id = row.text("session_id");
        auto status = row.text("session_status");
        // Without both values the delete statement could not be bound, so the row is passed over
        // and the rest of the list still goes ahead.
        if (!id || !status)
            continue;
        auto project_id = row.optional_text("project_id");
        auto project_path = row.optional_text("project_path");
        // A project column that cannot be read becomes absent. The sweep then does not take the
        // project for a workspace and leaves its row and folder alone.
        sessions.push_back({std::move(*id), std::move(*status), project_id ? *project_id : std::nullopt,
                            project_path ? *project_path : std::nullopt});
    }
    return sessions;
}

Result<void> write_lease_file(fs::path const& file, std::string const& text)
{
    auto written = write_workspace_file(file, text);
    if (!written)
        return std::unexpected(AppError::other("写入会话 lease marker 失败: " + written.error().message()));
    return {};
}

// The lease file is written last, so its presence means that the folder and the readme were made
// first. The expires_at text in the reply is the very one in the file, which is what a later claim
// is measured against.
Result<PreparedSessionLease> create_session_lease(fs::path const& data_directory, UtcClock const& clock)
{
    auto lease_id = new_uuid_v4();
    auto folder = session_workspace_dir(data_directory, lease_id);
    TRY(create_session_workspace_folder(folder));
    TRY(write_session_workspace_readme(folder, lease_id));
    auto expires_at = format_rfc3339_utc(clock() + session_lease_lifetime, UtcDesignator::ZeroOffset);
    auto created_at = format_rfc3339_utc(clock(), UtcDesignator::ZeroOffset);
    TRY(write_lease_file(folder / session_lease_file_name, session_lease_file_text(lease_id, created_at, expires_at)));
    return PreparedSessionLease{std::move(lease_id), folder.string(), std::move(expires_at)};
}

struct OpenLease {
    std::string session_id;
    fs::path folder;
};

// Steps 1 to 7 of a claim: the lease as its file states it, or the claim's refusal.
Result<OpenLease> check_lease(fs::path const& data_directory, std::string_view lease_id, UtcClock const& clock)
{
    // The folder path is built from the parsed UUID and not from the caller's text, so something
    // like "../x" ends here and never becomes part of a path.
    auto parsed = parse_uuid_text(lease_id);
    if (!parsed)
        return std::unexpected(AppError::other("无效会话 lease"));
    auto folder = session_workspace_dir(data_directory, *parsed);
    std::optional<std::string> text;
    // A missing folder, a link in its place, a missing lease file and one that is not UTF-8 all
    // leave the text empty and share one refusal.
    if (is_real_directory(folder))
        text = read_lease_text(folder / session_lease_file_name);
    if (!text)
        return std::unexpected(AppError::other("会话 lease 不存在或已过期"));
    auto read = parse_json(*text);
    if (!read)
        return std::unexpected(AppError::other("会话 lease 已损坏"));
    auto const& value = *read;
    auto recorded = string_member(value, "lease_id");
    if (!recorded)
        return std::unexpected(AppError::other("会话 lease 已损坏"));
    // The file must name the lease that was asked for; a lease file copied into another UUID
    // folder stops here, before its expiry can cause that folder to be removed.
    if (*recorded != *parsed)
        return std::unexpected(AppError::other("会话 lease 不匹配"));
    auto expires_text = string_member(value, "expires_at");
    // A missing time and an unreadable one both count as damage. Such a folder is refused but not
    // removed here.
    auto expires = expires_text ? chat::parse_rfc3339(*expires_text) : std::nullopt;
    if (!expires)
        return std::unexpected(AppError::other("会话 lease 已损坏"));
    // With expires_at at 12:00:00, a claim at 11:59:59 passes and one at 12:00:00 is refused. The
    // folder goes at once instead of waiting for the next sweep.
    if (!(clock() < *expires)) {
        remove_folder_quietly(folder);
        return std::unexpected(AppError::other("会话 lease 已过期"));
    }
    return OpenLease{std::move(*parsed), std::move(folder)};
}

} // namespace

UtcTime system_utc_now()
{
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

ordered_json to_json(PreparedSessionLease const& lease)
{
    ordered_json value;
    value["leaseId"] = lease.lease_id;
    value["workspacePath"] = lease.workspace_path;
    value["expiresAt"] = lease.expires_at;
    return value;
}

std::string session_lease_file_text(std::string_view lease_id, std::string_view created_at,
                                    std::string_view expires_at)
{
    // Plain json keeps its keys sorted, unlike ordered_json, so the file lists created_at,
    // expires_at, lease_id and version in that order whatever the order of assignment.
    json value = json::object();
    value["created_at"] = created_at;
    value["expires_at"] = expires_at;
    value["lease_id"] = lease_id;
    value["version"] = session_lease_version;
    // The ids and times are ASCII, so the dump cannot meet invalid UTF-8.
    return value.dump(2);
}

// All entries are judged against the one time passed in, however long the database reads between
// them take. For each folder the order of tests matters: readable lease file, then session row,
// then expiry.
asio::awaitable<void> sweep_session_lease_markers(storage::StorageEngine const& storage, UtcTime now)
{
    std::error_code error;
    fs::directory_iterator entries(workspaces_dir(storage.data_directory()), error);
    // When the folder cannot be opened, for instance because no workspace was ever made, there is
    // nothing to sweep.
    if (error)
        co_return;
    for (auto end = fs::directory_iterator(); entries != end; entries.increment(error)) {
        if (error)
            break;
        auto const folder = entries->path();
        if (!is_canonical_uuid(folder.filename().native()) || !is_real_directory(folder)) // (2)
            continue;
        auto const lease_file = folder / session_lease_file_name;
        auto text = read_lease_text(lease_file);
        if (!text)
            continue; // (1)
        auto value = parse_json(*text);
        auto lease_id = value ? string_member(*value, "lease_id") : std::nullopt;
        // Without an id no session can be looked up, so only the lease file goes. The folder stays
        // and, by (1), later sweeps pass it by.
        if (!lease_id) {
            remove_quietly(lease_file);
            continue;
        }
        std::function<Result<std::int64_t>(storage::Connection&)> count = [id = *lease_id](storage::Connection& c) {
            std::vector<json> params{json(id)};
            return c.query_integer(count_session_sql, params);
        };
        auto counted = co_await storage.read<std::int64_t>(std::move(count));
        // An unknown count must not be read as zero, since that could delete the folder of a live
        // session. The entry is left for a later sweep.
        if (!counted) {
            log::warn(project_log_target, "跳过会话 lease 清理：无法确认 DB session 状态",
                      {{"lease_id", *lease_id}, {"error", log::Formatted{format_app_error(counted.error())}}});
            continue;
        }
        // The lease was claimed and the file is a leftover; the folder now belongs to the session.
        // This must come before the expiry test, or a session older than its lease would lose its
        // folder.
        if (*counted > 0) {
            remove_quietly(lease_file);
            continue;
        }
        auto expires_text = string_member(*value, "expires_at");
        auto expires = expires_text ? chat::parse_rfc3339(*expires_text) : std::nullopt;
        // A missing or unreadable expiry falls through to the removal, so a lease that could never
        // be claimed does not stay for good.
        if (expires && now < *expires) // (4)
            continue;
        remove_folder_quietly(folder);
    }
}

asio::awaitable<void> sweep_stale_prepared_sessions(storage::StorageEngine const& storage)
{
    auto read = co_await storage.read<std::vector<StaleSession>>(&read_stale_sessions);
    if (!read) {
        log::warn(project_log_target, "跳过 prepared session 清理：查询失败",
                  {{"error", log::Formatted{format_app_error(read.error())}}});
        co_return;
    }
    // Each session gets its own transaction, so one failed delete is logged and the others still
    // run.
    for (auto const& session : *read) {
        auto const own_workspace = session_workspace_dir(storage, session.session_id);
        // The two presence tests come first because the path is dereferenced after them. A session
        // whose project root is its own folder under `workspaces` gives true; a project rooted in
        // another session's folder, or anywhere else, gives false.
        bool const workspace_project = session.project_id && session.project_path &&
                                       is_canonical_uuid(session.session_id) &&
                                       same_path(fs::path(*session.project_path), own_workspace); // (3)
        // The status goes along as it was read, so a session that was put to use since the query
        // is not deleted.
        auto statements = delete_prepared_session_and_project(session.session_id, session.status,
                                                              session.project_id, workspace_project);
        auto written = co_await storage.writer().exec_transaction(std::move(statements));
        if (!written) {
            if (written.error().kind() == AppErrorKind::WriteActorClosed)
                log::warn(project_log_target, "prepared session 清理失败：write actor 已关闭",
                          {{"session_id", session.session_id}});
            else
                log::warn(project_log_target, "prepared session 清理写入失败",
                          {{"session_id", session.session_id},
                           {"error", log::Formatted{format_app_error(written.error())}}});
            continue;
        }
        if (!workspace_project)
            continue;
        // A successful transaction does not say that the project row went: the session may have
        // changed status, or another session may use the project. The folder is removed only when
        // the row is confirmed gone.
        auto missing = co_await project_row_missing(storage, session.project_id);
        if (missing && is_real_directory(own_workspace))
            remove_folder_quietly(own_workspace);
    }
}

asio::awaitable<Result<PreparedSessionLease>> prepare_session_lease(storage::StorageEngine const& storage,
                                                                    UtcClock clock)
{
    // Both sweeps finish before the new folder exists, so they never meet the lease being made.
    co_await sweep_session_lease_markers(storage, clock());
    co_await sweep_stale_prepared_sessions(storage);
    co_return create_session_lease(storage.data_directory(), clock);
}

asio::awaitable<Result<SessionWithProject>> claim_session_lease(storage::StorageEngine const& storage,
                                                                LocalProjectPermissionState& permissions,
                                                                std::optional<std::string> owner,
                                                                std::string lease_id,
                                                                std::optional<std::string> title, UtcClock clock)
{
    auto checked = check_lease(storage.data_directory(), lease_id, clock);
    auto lease = CO_TRY(std::move(checked));
    auto created = create_session_workspace_folder(lease.folder);
    CO_TRY(std::move(created));
    auto readme = write_session_workspace_readme(lease.folder, lease.session_id);
    CO_TRY(std::move(readme));
    auto folder_text = lease.folder.native();
    auto validated = validate_project_folder(permissions, is_valid_utf8(folder_text) ? folder_text : std::string());
    auto root = CO_TRY(std::move(validated));
    // The root that validation returned is stored, not the lease's own path text. On a repeated
    // claim insert_project finds the active project of that root and only touches it.
    auto inserted = co_await insert_project(storage, owner, std::string(session_workspace_project_name),
                                            std::move(root.root_path));
    auto project = CO_TRY(std::move(inserted));
    chat::NewChatSession session{std::string(project_session_adapter_kind), std::move(owner), std::move(title),
                                 project.id, std::nullopt};
    // The session row takes the lease's id instead of a new one. That ties the row to its folder,
    // and it is how the lease sweep recognises a claimed lease.
    auto session_row = co_await chat::insert_chat_session_row(storage.writer(), lease.session_id, std::move(session));
    CO_TRY(std::move(session_row));
    // Comes last on purpose: if an earlier step fails, the lease file is still there and the claim
    // can be tried again until it expires. If this removal fails, the next lease sweep finds the
    // session row and drops the file.
    remove_quietly(lease.folder / session_lease_file_name);
    co_return SessionWithProject{std::move(lease.session_id), std::move(project)};
}

asio::awaitable<Result<SessionWithProject>> prepare_claimed_session_workspace(storage::StorageEngine const& storage,
                                                                              LocalProjectPermissionState& permissions,
                                                                              std::optional<std::string> owner)
{
    auto prepared = co_await prepare_session_lease(storage);
    auto lease = CO_TRY(std::move(prepared));
    auto claimed = co_await claim_session_lease(storage, permissions, std::move(owner), lease.lease_id, std::nullopt);
    auto reply = CO_TRY(std::move(claimed));
    // Marking the session 'prepared' lets claim_prepared_session take it up later, and lets the
    // stale sweep collect it with its folder if nobody does.
    auto marked = co_await mark_prepared_session_status(storage, reply.session_id, "prepared");
    CO_TRY(std::move(marked));
    co_return reply;
}

} // namespace tarvex::project_context

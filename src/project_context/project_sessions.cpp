/*
 * Creates, parks, claims and discards the chat sessions of a project, and renders the replies as
 * JSON. Creating and preparing both go through owned_project first, so a project the caller may
 * not use stops the work before any write. Preparing is two writes, the session row and then its
 * status, while a claim is a single conditional UPDATE whose row count is the answer. The discard
 * step runs nothing itself: it hands back statements that must be executed in their order. No
 * state is kept here; whatever passes from one call to the next lies in the database.
 */
#include "project_context/project_sessions.hpp"

#include "chat/chat_writes.hpp"
#include "chat/session_store.hpp"
#include "core/async.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"
#include "project_context/session_leases.hpp"
#include "storage/storage.hpp"

namespace tarvex::project_context {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Setting updated_at along with the status restarts the age that claim_prepared_sql measures, so a
// session just marked 'prepared' has its full time ahead of it.
constexpr std::string_view mark_status_sql = "UPDATE chat_sessions SET status = ?, updated_at = datetime('now') WHERE id = ?";
// Every condition sits in the UPDATE itself, so test and change cannot be separated: of two claims
// for one session, the second finds 'claimed' and changes no row. The age test is strict, and the
// stale sweep uses <= with the same modifier, so at a given moment a session is either claimable
// or stale. With 1800 seconds, one updated at 12:00:00 can be claimed at 12:29:59 but not at
// 12:30:00.
constexpr std::string_view claim_prepared_sql =
    "UPDATE chat_sessions\n                  SET status = 'claimed', updated_at = datetime('now')\n"
    "                  WHERE id = ?\n                    AND status = 'prepared'\n"
    "                    AND updated_at > datetime('now', ?)\n"
    "                    AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)\n"
    "                    AND EXISTS (\n                        SELECT 1 FROM chat_projects p\n"
    "                        WHERE p.id = chat_sessions.project_id\n"
    "                          AND p.status = 'active'\n"
    "                          AND ((? IS NULL AND p.owner_user_id IS NULL) OR p.owner_user_id = ?)\n"
    "                    )";
// The status must still be the one the caller read. A session listed as 'prepared' that has since
// become 'active' matches nothing and stays.
constexpr std::string_view delete_prepared_session_sql = "DELETE FROM chat_sessions WHERE id = ? AND status = ?";
// Has to run after the session delete. The session's own reference would otherwise keep the
// project; and if the session survived because its status changed, that same reference rightly
// keeps the project too.
constexpr std::string_view delete_unused_project_sql =
    "DELETE FROM chat_projects WHERE id = ? AND NOT EXISTS (SELECT 1 FROM chat_sessions WHERE project_id = ?)";

// Six binds for six placeholders, in text order: id, age modifier, the owner pair of the session,
// the owner pair of the project. In each pair the first bind lets a missing owner match a NULL
// column, which "= NULL" would never do.
std::vector<json> claim_params(std::string const& session_id, std::optional<std::string> const& owner)
{
    auto owned = text_or_null(owner);
    return {json(session_id), json(prepared_session_age_modifier), owned, owned, owned, owned};
}

// Status comes before id because SET precedes WHERE; both are strings, so a swap would raise no
// type error and simply match the wrong row or none.
std::vector<json> status_params(std::string const& status, std::string const& session_id)
{
    return {json(status), json(session_id)};
}

// The project must be the owner's and active; the record itself is not needed further.
asio::awaitable<Result<ChatProject>> owned_project(storage::StorageEngine const& storage,
                                                   std::optional<std::string> owner, std::string project_id)
{
    auto looked_up = co_await get_project_by_id(storage, std::move(owner), std::move(project_id));
    auto project = CO_TRY(std::move(looked_up));
    // A failed read has already returned above. An empty result means unknown, deleted or another
    // owner's, and the caller gets one text for all three.
    if (!project)
        co_return std::unexpected(AppError::invalid_input(std::string(chat::missing_project_text)));
    co_return std::move(*project);
}

chat::NewChatSession new_project_session(std::optional<std::string> owner, std::optional<std::string> title,
                                         std::string project_id)
{
    return chat::NewChatSession{std::string(project_session_adapter_kind), std::move(owner), std::move(title),
                                std::move(project_id), std::nullopt};
}

} // namespace

ordered_json to_json(SessionWithProject const& reply)
{
    ordered_json value;
    value["sessionId"] = reply.session_id;
    value["project"] = to_json(reply.project);
    return value;
}

asio::awaitable<Result<std::string>> create_project_session(storage::StorageEngine const& storage,
                                                            std::optional<std::string> owner, std::string project_id,
                                                            std::optional<std::string> title,
                                                            std::optional<std::string> adapter_kind)
{
    auto found = co_await owned_project(storage, owner, project_id);
    // Only the failure matters here; the project record is dropped, and project_id was copied into
    // the lookup because the session still needs it.
    CO_TRY(std::move(found));
    // An absent kind passes and gets the default from new_project_session.
    if (adapter_kind && *adapter_kind != project_session_adapter_kind)
        co_return std::unexpected(AppError::invalid_input("未知项目会话适配器"));
    auto session = new_project_session(std::move(owner), std::move(title), std::move(project_id));
    auto created = co_await chat::create_chat_session(storage.writer(), std::move(session));
    co_return CO_TRY(std::move(created)).id;
}

asio::awaitable<Result<SessionWithProject>> prepare_project_session(storage::StorageEngine const& storage,
                                                                    std::optional<std::string> owner,
                                                                    std::string project_id)
{
    auto found = co_await owned_project(storage, owner, std::move(project_id));
    auto project = CO_TRY(std::move(found));
    // The id is copied, not moved, since the whole project goes into the reply.
    auto session = new_project_session(std::move(owner), std::nullopt, project.id);
    auto created = co_await chat::create_chat_session(storage.writer(), std::move(session));
    auto session_id = CO_TRY(std::move(created)).id;
    // claim_prepared_session matches only 'prepared' rows, so the id is handed out only once this
    // second write has succeeded.
    auto marked = co_await mark_prepared_session_status(storage, session_id, "prepared");
    CO_TRY(std::move(marked));
    co_return SessionWithProject{std::move(session_id), std::move(project)};
}

asio::awaitable<Result<void>> mark_prepared_session_status(storage::StorageEngine const& storage,
                                                           std::string session_id, std::string status)
{
    auto done = co_await storage.writer().exec_raw_with_params(std::string(mark_status_sql),
                                                               status_params(status, session_id));
    co_return done;
}

asio::awaitable<Result<bool>> claim_prepared_session(storage::StorageEngine const& storage,
                                                     std::optional<std::string> owner, std::string session_id)
{
    auto id = std::string(trim_unicode_whitespace(session_id));
    auto changed = co_await storage.writer().exec_raw_with_params_counted(std::string(claim_prepared_sql),
                                                                          claim_params(id, owner));
    // False covers every unmet condition without saying which one (age, owner, status or project);
    // a failed write is an error instead.
    co_return CO_TRY(std::move(changed)) == 1;
}

std::vector<storage::SqlStatement> delete_prepared_session_and_project(std::string const& session_id,
                                                                       std::string const& status,
                                                                       std::optional<std::string> const& project_id,
                                                                       bool delete_project)
{
    std::vector<storage::SqlStatement> statements;
    statements.push_back({std::string(delete_prepared_session_sql), {json(session_id), json(status)}});
    // The project statement is added only when there is an id to bind and the caller has asked for
    // it; otherwise the list holds the session delete alone.
    if (project_id && delete_project)
        statements.push_back({std::string(delete_unused_project_sql), {json(*project_id), json(*project_id)}});
    return statements;
}

ProjectAdapterAvailability project_adapter_availability(std::string_view runtime_phase)
{
    ProjectAdapterAvailability availability;
    // The comparison is exact, including case, and any other phase gets the not-ready reason.
    availability.available = runtime_phase == "ready" || runtime_phase == "running";
    if (!availability.available)
        availability.reason = std::string(runtime_not_ready_reason);
    return availability;
}

ordered_json to_json(ProjectAdapterAvailability const& availability)
{
    ordered_json value;
    value["adapter"] = availability.adapter;
    value["available"] = availability.available;
    value["reason"] = availability.reason ? ordered_json(*availability.reason) : ordered_json(nullptr);
    return value;
}

} // namespace tarvex::project_context

#include "goal/cowork.hpp"

#include <functional>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "storage/core_writes.hpp"
#include "storage/storage.hpp"

namespace tarvex::goal {

namespace {

using json = nlohmann::json;

// The session must exist and belong to the current owner, the rule of the message ratings.
Result<void> check_session(storage::Connection& connection, std::string const& session_id,
                           std::optional<std::string> const& owner)
{
    json const owner_value = owner ? json(*owner) : json(nullptr);
    std::vector<json> params{session_id, owner_value, owner_value};
    auto row = TRY(connection.query_row("SELECT id FROM chat_sessions WHERE id = ? AND ((? IS NULL AND owner_user_id IS "
                                        "NULL) OR owner_user_id = ?)",
                                        params));
    if (!row)
        return std::unexpected(AppError::other("会话 " + session_id + " 不存在"));
    return {};
}

Result<void> check_nodes(storage::Connection& connection, std::vector<std::string> const& node_ids)
{
    for (auto const& id : node_ids) {
        std::vector<json> params{id};
        auto row = TRY(connection.query_row("SELECT id FROM user_nodes WHERE id = ?", params));
        if (!row)
            return std::unexpected(AppError::other("节点 " + id + " 不存在"));
    }
    return {};
}

boost::asio::awaitable<DisplayTextResult<void>> run(storage::StorageEngine const& storage,
                                                    std::function<Result<bool>(storage::Connection&)> body)
{
    auto ran = co_await storage.writer().run_job<bool>(storage::JobTransaction::Immediate, std::move(body));
    if (!ran)
        co_return std::unexpected(format_app_error(ran.error()));
    co_return DisplayTextResult<void>{};
}

} // namespace

std::string_view ephemeral_outcome_word(EphemeralOutcome outcome)
{
    switch (outcome) {
    case EphemeralOutcome::Kept90d: return "kept_90d";
    case EphemeralOutcome::Archived: return "archived";
    case EphemeralOutcome::SelectiveKept: return "selective_kept";
    case EphemeralOutcome::Discarded: return "discarded";
    }
    return "archived";
}

TextResult<EphemeralOutcome> read_ephemeral_outcome(std::string_view word)
{
    for (auto outcome : {EphemeralOutcome::Kept90d, EphemeralOutcome::Archived, EphemeralOutcome::SelectiveKept,
                         EphemeralOutcome::Discarded})
        if (word == ephemeral_outcome_word(outcome))
            return outcome;
    return std::unexpected("unknown variant `" + std::string(word) +
                           "`, expected one of `kept_90d`, `archived`, `selective_kept`, `discarded`");
}

std::string ephemeral_archive_title(std::string_view session_id)
{
    return "Ephemeral session " + std::string(utf8_prefix(session_id, 8));
}

boost::asio::awaitable<DisplayTextResult<void>> mark_session_ephemeral(storage::StorageEngine const& storage,
                                                                       std::string session_id, bool is_ephemeral,
                                                                       std::optional<std::string> owner, UtcTime now)
{
    json decided = is_ephemeral ? json(format_rfc3339_utc(now, UtcDesignator::ZeroOffset)) : json(nullptr);
    std::function<Result<bool>(storage::Connection&)> body =
        [session_id = std::move(session_id), is_ephemeral, owner = std::move(owner),
         decided = std::move(decided)](storage::Connection& connection) -> Result<bool> {
        TRY(check_session(connection, session_id, owner));
        std::vector<json> params{is_ephemeral ? 1 : 0, decided, session_id};
        TRY(connection.execute("UPDATE chat_sessions SET is_ephemeral = ?, ephemeral_decided_at = ? WHERE id = ?",
                               params));
        return true;
    };
    co_return co_await run(storage, std::move(body));
}

boost::asio::awaitable<DisplayTextResult<void>>
finalize_ephemeral_session(storage::StorageEngine const& storage, std::string session_id, EphemeralOutcome outcome,
                           std::vector<std::string> selected_node_ids, std::optional<std::string> owner, UtcTime now)
{
    auto closed_at = format_rfc3339_utc(now, UtcDesignator::ZeroOffset);
    auto expires_at = format_rfc3339_utc(now + kept_node_lifetime, UtcDesignator::ZeroOffset);
    json selected = json::array();
    for (auto const& id : selected_node_ids)
        selected.push_back(id);
    auto word = std::string(ephemeral_outcome_word(outcome));
    std::vector<storage::SqlStatement> statements;
    statements.push_back({"UPDATE chat_sessions SET ephemeral_outcome = ?, ephemeral_decided_at = ? WHERE id = ?",
                          {word, closed_at, session_id}});
    switch (outcome) {
    case EphemeralOutcome::Kept90d:
        for (auto const& id : selected_node_ids)
            statements.push_back({"UPDATE user_nodes SET expires_at = ? WHERE id = ?", {expires_at, id}});
        break;
    case EphemeralOutcome::SelectiveKept:
        for (auto const& id : selected_node_ids)
            statements.push_back(
                {"UPDATE user_nodes SET scope = 'library-candidate', expires_at = NULL WHERE id = ?", {id}});
        break;
    case EphemeralOutcome::Archived:
    case EphemeralOutcome::Discarded: {
        auto archive_id = new_uuid_v4();
        statements.push_back(
            {"INSERT INTO archives (archive_id, tenant_id, user_id, session_id, archived_at, title, summary, tags, "
             "file_path, file_sha256, related_node_ids, llm_calls_count, tokens_used, duration_seconds, outcome) VALUES "
             "(?, 'default', 'local', ?, ?, ?, ?, NULL, ?, 'pending', ?, 0, 0, 0, ?)",
             {archive_id, session_id, closed_at, ephemeral_archive_title(session_id),
              "Auto-archived by finalize_ephemeral_session", "/tmp/tarvex-archives/" + archive_id + ".tar.gz",
              selected.dump(), word}});
        break;
    }
    }
    // "outcome", "selected_node_ids", "session_id": the sorted keys are the documented order.
    json detail{{"outcome", word}, {"selected_node_ids", selected}, {"session_id", session_id}};
    std::function<Result<bool>(storage::Connection&)> body =
        [session_id = std::move(session_id), nodes = std::move(selected_node_ids), owner = std::move(owner),
         statements = std::move(statements), detail = std::move(detail)](storage::Connection& connection) -> Result<bool> {
        TRY(check_session(connection, session_id, owner));
        TRY(check_nodes(connection, nodes));
        for (auto const& statement : statements)
            TRY(connection.execute(statement.sql, statement.params));
        TRY((storage::InsertAuditLog{"ephemeral_session_outcome", detail}.run(connection)));
        return true;
    };
    co_return co_await run(storage, std::move(body));
}

} // namespace tarvex::goal

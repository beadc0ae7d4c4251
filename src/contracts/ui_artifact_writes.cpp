/*
 * Each job runs one SQL statement and returns the row count from `execute`. The owner and sequence
 * checks are part of the statement, so nothing can change between check and write, and a failed
 * check shows as 0 rows, not as an error. Owners are compared with IS because `=` is never true
 * for NULL, which would put rows without an owner out of reach. Parameters bind by position: each
 * vector must follow the order of its `?` marks.
 */
#include "contracts/ui_artifact_writes.hpp"

#include "core/json_value.hpp"
#include "storage/sqlite.hpp"

namespace tarvex::contracts {

using nlohmann::json;

Result<std::uint64_t> UpsertUiArtifact::run(storage::Connection& connection) const
{
    std::vector<json> params{id,           text_or_null(owner_user_id), session_id,          text_or_null(message_id),
                             text_or_null(execution_id), text_or_null(workflow_id), schema_version, title,
                             text_or_null(summary),      status,       sequence,            document_hash,
                             document_json};
    // The last WHERE guards only the update branch: a new id is inserted with whatever sequence it
    // carries. With 4 stored, a write carrying 5 updates the row, while 4 or 6 changes nothing.
    return connection.execute(
        "INSERT INTO ui_artifacts (id, owner_user_id, session_id, message_id, execution_id, workflow_id, "
        "schema_version, title, summary, status, sequence, document_hash, document_json, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), datetime('now')) "
        "ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, message_id = excluded.message_id, "
        "execution_id = excluded.execution_id, workflow_id = excluded.workflow_id, title = excluded.title, "
        "summary = excluded.summary, status = excluded.status, sequence = excluded.sequence, "
        "document_hash = excluded.document_hash, document_json = excluded.document_json, "
        "updated_at = datetime('now') "
        "WHERE excluded.owner_user_id IS ui_artifacts.owner_user_id "
        "AND excluded.sequence = ui_artifacts.sequence + 1",
        params);
}

Result<std::uint64_t> UpdateUiArtifact::run(storage::Connection& connection) const
{
    // `row.sequence` is bound twice, as the new value and for the guard. The WHERE clause sees the
    // stored sequence, not the one being set.
    std::vector<json> params{row.session_id,    text_or_null(row.message_id), text_or_null(row.execution_id),
                             text_or_null(row.workflow_id), row.title,     text_or_null(row.summary),
                             row.status,        row.sequence,                 row.document_hash,
                             row.document_json, row.id,                       text_or_null(row.owner_user_id),
                             row.sequence};
    return connection.execute(
        "UPDATE ui_artifacts SET session_id = ?, message_id = ?, execution_id = ?, workflow_id = ?, title = ?, "
        "summary = ?, status = ?, sequence = ?, document_hash = ?, document_json = ?, updated_at = datetime('now') "
        "WHERE id = ? AND owner_user_id IS ? AND ? = sequence + 1",
        params);
}

Result<std::uint64_t> UpsertUiArtifactData::run(storage::Connection& connection) const
{
    auto owner = text_or_null(owner_user_id);
    // `artifact_id` only looks up the artifact; the inserted column takes `a.id`. The owner is
    // bound for the new row and again for that lookup.
    std::vector<json> params{id, owner, binding_id, data_json, data_hash, artifact_id, owner};
    // The SELECT yields no row when the artifact is gone or has another owner, so nothing is
    // inserted. A replacement also takes the new `id`, so a data row's id does not outlast it.
    // There is no sequence guard: the last write wins.
    return connection.execute(
        "INSERT INTO ui_artifact_data (id, artifact_id, owner_user_id, binding_id, content_type, data_json, "
        "data_hash, created_at, updated_at) "
        "SELECT ?, a.id, ?, ?, 'application/json', ?, ?, datetime('now'), datetime('now') "
        "FROM ui_artifacts a "
        "WHERE a.id = ? "
        "AND a.owner_user_id IS ? "
        "ON CONFLICT(artifact_id, binding_id) DO UPDATE SET id = excluded.id, data_json = excluded.data_json, "
        "data_hash = excluded.data_hash, updated_at = datetime('now') "
        "WHERE excluded.owner_user_id IS ui_artifact_data.owner_user_id",
        params);
}

Result<std::uint64_t> DeleteUiArtifact::run(storage::Connection& connection) const
{
    // An id already deleted and one of another owner both give 0, so the caller cannot tell them
    // apart.
    std::vector<json> params{id, text_or_null(owner_user_id)};
    return connection.execute("DELETE FROM ui_artifacts WHERE id = ? AND owner_user_id IS ?", params);
}

} // namespace tarvex::contracts

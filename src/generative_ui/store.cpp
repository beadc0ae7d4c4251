/*
 * Stores and loads UI artifacts in SQLite, keeping no state between calls. A lookup packs its
 * arguments into a closure that owns them and hands it to the storage engine, which calls it with
 * a connection. Each ui_artifacts row a lookup returns passes through one reader, which parses,
 * checks and re-hashes the document before the artifact is filled in. A write travels to the write
 * actor as one job that runs the statement and, if no row changed, finds the reason on the same
 * connection. The caller passes the owner into each lookup and inside each row it writes.
 */
#include "generative_ui/store.hpp"

#include <functional>

#include "chat/session_store.hpp"
#include "config/settings_store.hpp"
#include "contracts/generative_ui/document_check.hpp"
#include "contracts/generative_ui/document_format.hpp"
#include "core/json_read.hpp"
#include "core/json_value.hpp"
#include "core/log.hpp"
#include "storage/core_writes.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

namespace tarvex::generative_ui {

namespace ui = contracts::generative_ui;
using nlohmann::json;
using storage::Connection;

namespace {

constexpr std::string_view log_target = "tarvex::generative_ui";

// Shared by the load and the list. The row reader fetches its columns by name, so a column it
// needs must be selected here; the trailing space lets a WHERE clause follow directly.
constexpr std::string_view artifact_columns =
    "SELECT id, owner_user_id, session_id, message_id, execution_id, workflow_id, schema_version, title, summary, "
    "status, sequence, document_hash, document_json, created_at, updated_at FROM ui_artifacts ";

// Binds the owner twice. In SQL "owner_user_id = NULL" is never true, so the first half handles a
// missing owner and matches just the rows without one. For owner "u1" the first half is false and
// the second compares the ids.
constexpr std::string_view owner_test = "((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)";

std::string load_sql()
{
    return std::string(artifact_columns) + "WHERE id = ? AND " + std::string(owner_test);
}

// The owner is compared in the owner-and-session index's own form, so that the list is found in
// that index in its order; the exact test then tells a missing owner from one named "__local__".
std::string list_sql()
{
    return std::string(artifact_columns) +
           "WHERE session_id = ? AND COALESCE(owner_user_id, '__local__') = COALESCE(?, '__local__') "
           "AND owner_user_id IS ? ORDER BY sequence DESC, updated_at DESC";
}

// Why a guarded write changed nothing; run in the write's own job so nothing lands between.
Result<void> explain_unchanged(Connection& connection, contracts::UpsertUiArtifact const& row)
{
    std::vector<json> params{row.id};
    // Looked up by id alone: with the owner in the condition, another owner's row would look the
    // same as a missing one.
    auto stored = TRY(connection.query_row("SELECT owner_user_id, sequence FROM ui_artifacts WHERE id = ?", params));
    if (!stored)
        return std::unexpected(AppError::validation("UI artifact not found"));
    auto owner = TRY(stored->optional_text("owner_user_id"));
    if (owner != row.owner_user_id)
        return std::unexpected(AppError::validation("UI artifact owner mismatch"));
    // Reached by elimination: the row exists and its owner matches, so the sequence is taken as
    // what held the write back.
    return std::unexpected(AppError::validation("UI artifact sequence conflict"));
}

// One job for the write actor. It holds its own copy of the row, since it may run after the code
// that built it has moved on.
struct GuardedUiArtifactWrite {
    static constexpr storage::JobTransaction transaction = storage::JobTransaction::None;
    contracts::UpsertUiArtifact row;
    UiArtifactWrite mode;

    [[nodiscard]] Result<void> run(Connection& connection) const
    {
        auto changed = mode == UiArtifactWrite::UpdateOnly ? contracts::UpdateUiArtifact{row}.run(connection)
                                                           : row.run(connection);
        // A statement that failed keeps its own error; the lookup of a reason is just for one that
        // ran and changed nothing.
        if (!changed)
            return std::unexpected(std::move(changed).error());
        if (*changed > 0)
            return {};
        return explain_unchanged(connection, row);
    }
};

} // namespace

// Uses the chat area's owner rule, so artifacts and chat sessions agree on who the owner is.
Owner current_owner(config::SettingsStore const& settings)
{
    return chat::current_owner_user_id(settings.read_app_settings().user_id);
}

// The first failing step ends the read with its error, and no artifact field is set until the
// status and document have passed, so a caller never gets a partly filled artifact.
Result<UiArtifactV1> read_ui_artifact_row(storage::Row const& row)
{
    auto status_text = TRY(row.text("status"));
    auto status = ui::parse_ui_artifact_status(status_text);
    if (!status)
        return std::unexpected(AppError::validation("invalid UI artifact status"));
    auto document_json = TRY(row.text("document_json"));
    auto document = ui::read_ui_document_text(document_json);
    if (!document)
        return std::unexpected(AppError::serialization(std::move(document).error()));
    TRY(ui::validate_ui_document_payload(*document));
    auto stored_hash = TRY(row.text("document_hash"));
    // Hashed from the text written anew, not the stored text: the stored text may differ in form.
    auto hash = TRY(ui::validate_and_hash_ui_document(*document));
    // A document changed in the table without its hash ends here. So would existing rows if the
    // written form of documents changed, because the hash is taken from that form.
    if (hash != stored_hash)
        return std::unexpected(AppError::validation("UI artifact hash mismatch"));

    UiArtifactV1 artifact;
    artifact.id = TRY(row.text("id"));
    artifact.owner_user_id = TRY(row.optional_text("owner_user_id"));
    artifact.session_id = TRY(row.text("session_id"));
    artifact.message_id = TRY(row.optional_text("message_id"));
    artifact.execution_id = TRY(row.optional_text("execution_id"));
    artifact.workflow_id = TRY(row.optional_text("workflow_id"));
    artifact.schema_version = static_cast<std::uint16_t>(TRY(row.integer("schema_version")));
    artifact.title = TRY(row.text("title"));
    artifact.summary = TRY(row.optional_text("summary"));
    artifact.sequence = static_cast<std::uint64_t>(TRY(row.integer("sequence")));
    artifact.created_at = TRY(row.text("created_at"));
    artifact.updated_at = TRY(row.text("updated_at"));
    artifact.status = *status;
    artifact.document_hash = std::move(hash);
    artifact.document = std::move(*document);
    return artifact;
}

namespace {

using LoadQuery = std::function<Result<std::optional<UiArtifactV1>>(Connection&)>;
using ListQuery = std::function<Result<std::vector<UiArtifactV1>>(Connection&)>;
using DataQuery = std::function<Result<std::optional<UiArtifactDataRecord>>(Connection&)>;

// The queries are built outside the coroutines: g++ 12 mishandles closures made in a co_await.
LoadQuery load_query(std::string artifact_id, Owner owner)
{
    // The closure outlives this function, so it captures the strings themselves and not references
    // to them.
    return [artifact_id = std::move(artifact_id), owner = std::move(owner)](Connection& connection)
               -> Result<std::optional<UiArtifactV1>> {
        std::vector<json> params{artifact_id, text_or_null(owner), text_or_null(owner)};
        auto row = TRY(connection.query_row(load_sql(), params));
        // No row is a success with an empty value, and it covers both an unknown id and another
        // owner's artifact; the caller can't tell which. A row that is found but fails the reader
        // is an error.
        if (!row)
            return std::optional<UiArtifactV1>{};
        return std::optional<UiArtifactV1>(TRY(read_ui_artifact_row(*row)));
    };
}

ListQuery list_query(std::string session_id, Owner owner)
{
    return [session_id = std::move(session_id), owner = std::move(owner)](Connection& connection)
               -> Result<std::vector<UiArtifactV1>> {
        std::vector<json> params{session_id, text_or_null(owner), text_or_null(owner)};
        // A failed query fails the whole list; just the failures of single rows are tolerated
        // below.
        auto rows = TRY(connection.query(list_sql(), params));
        std::vector<UiArtifactV1> artifacts;
        artifacts.reserve(rows.size());
        for (auto const& row : rows) {
            auto artifact = read_ui_artifact_row(row);
            if (!artifact) {
                log::warn(log_target, "UI artifact row skipped",
                          {{"artifactId", row.text_or_empty("id")}, {"error", artifact.error().message()}});
                continue;
            }
            artifacts.push_back(std::move(*artifact));
        }
        return artifacts;
    };
}

DataQuery data_query(std::string artifact_id, std::string binding_id, std::string data_ref, Owner owner)
{
    return [artifact_id = std::move(artifact_id), binding_id = std::move(binding_id), data_ref = std::move(data_ref),
            owner = std::move(owner)](Connection& connection) -> Result<std::optional<UiArtifactDataRecord>> {
        // The row id is rebuilt from the artifact id and the dataRef, so once a binding has a new
        // dataRef, data stored under the old one no longer matches.
        std::vector<json> params{artifact_id, binding_id, ui_data_row_id(artifact_id, data_ref), text_or_null(owner),
                                 text_or_null(owner)};
        // The owner test is written out again because its column needs the "a." prefix in this
        // join. A change to the owner rule has to be made here, in owner_test and in list_sql.
        auto row = TRY(connection.query_row(
            "SELECT d.id, d.artifact_id, d.binding_id, d.data_json, d.data_hash, d.updated_at "
            "FROM ui_artifact_data d JOIN ui_artifacts a ON a.id = d.artifact_id "
            "WHERE d.artifact_id = ? AND d.binding_id = ? AND d.id = ? "
            "AND ((? IS NULL AND a.owner_user_id IS NULL) OR a.owner_user_id = ?)",
            params));
        if (!row)
            return std::optional<UiArtifactDataRecord>{};
        auto data_json = TRY(row->text("data_json"));
        UiArtifactDataRecord record;
        // Read just as a check: an unreadable id fails the load, but the record carries the bare
        // dataRef instead of the prefixed row id.
        TRY(row->text("id"));
        record.id = data_ref;
        record.artifact_id = TRY(row->text("artifact_id"));
        record.binding_id = TRY(row->text("binding_id"));
        auto data = parse_json(data_json);
        if (!data)
            return std::unexpected(AppError::serialization("stored UI data is not one JSON value"));
        record.data = std::move(*data);
        record.data_hash = TRY(row->text("data_hash"));
        record.updated_at = TRY(row->text("updated_at"));
        return std::optional<UiArtifactDataRecord>(std::move(record));
    };
}

} // namespace

// The strings are taken by value and live in the coroutine, but the engine is a reference and must
// stay alive until the result has arrived.
boost::asio::awaitable<Result<std::optional<UiArtifactV1>>>
load_ui_artifact(storage::StorageEngine const& engine, std::string artifact_id, Owner owner)
{
    auto query = load_query(std::move(artifact_id), std::move(owner));
    co_return co_await engine.read<std::optional<UiArtifactV1>>(std::move(query));
}

boost::asio::awaitable<Result<std::vector<UiArtifactV1>>>
list_ui_artifacts(storage::StorageEngine const& engine, std::string session_id, Owner owner)
{
    auto query = list_query(std::move(session_id), std::move(owner));
    co_return co_await engine.read<std::vector<UiArtifactV1>>(std::move(query));
}

boost::asio::awaitable<Result<std::optional<UiArtifactDataRecord>>>
load_ui_artifact_data(storage::StorageEngine const& engine, std::string artifact_id, std::string binding_id,
                      std::string data_ref, Owner owner)
{
    auto query = data_query(std::move(artifact_id), std::move(binding_id), std::move(data_ref), std::move(owner));
    co_return co_await engine.read<std::optional<UiArtifactDataRecord>>(std::move(query));
}

// Artifact "a1" with dataRef "rows" gives "a1:rows". Whatever stores a data row must form its id
// the same way, or data_query won't find it.
std::string ui_data_row_id(std::string_view artifact_id, std::string_view data_ref)
{
    std::string id(artifact_id);
    id.push_back(':');
    id += data_ref;
    return id;
}

boost::asio::awaitable<Result<void>> store_ui_artifact(storage::WriteActorHandle const& writer,
                                                       contracts::UpsertUiArtifact row, UiArtifactWrite mode)
{
    GuardedUiArtifactWrite write{std::move(row), mode};
    co_return co_await writer.submit(std::move(write));
}

// Submitted as a job of its own, apart from any artifact write, so either of the two can succeed
// while the other fails.
boost::asio::awaitable<Result<void>> write_ui_audit(storage::WriteActorHandle const& writer, std::string action,
                                                    json detail)
{
    storage::InsertAuditLog audit{std::move(action), std::move(detail)};
    co_return co_await writer.submit(std::move(audit));
}

// The reverse of the row reader, except that the two timestamps are not copied. The hash is taken
// over as it stands, so a caller that changes the document must renew document_hash first, or the
// stored row will fail its next read.
contracts::UpsertUiArtifact ui_artifact_row(UiArtifactV1 const& artifact)
{
    contracts::UpsertUiArtifact row;
    row.id = artifact.id;
    row.owner_user_id = artifact.owner_user_id;
    row.session_id = artifact.session_id;
    row.message_id = artifact.message_id;
    row.execution_id = artifact.execution_id;
    row.workflow_id = artifact.workflow_id;
    row.schema_version = artifact.schema_version;
    row.title = artifact.title;
    row.summary = artifact.summary;
    row.status = std::string(ui::ui_artifact_status_name(artifact.status));
    // SQLite integers are signed 64-bit, so the sequence is cast here and cast back by the reader.
    // Values up to 2^63 - 1 stay positive and keep their place in the list's newest-first order.
    row.sequence = static_cast<std::int64_t>(artifact.sequence);
    row.document_hash = artifact.document_hash;
    row.document_json = ui::write_ui_document(artifact.document);
    return row;
}

} // namespace tarvex::generative_ui

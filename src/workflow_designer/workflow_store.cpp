/*
 * Keeps designer workflows, their revisions and their chat session links in SQLite tables. Reads
 * pass through read_on_pool. Changes go to the storage writer, either as a command answered over a
 * reply channel or as a job whose body reads and writes on one connection. The operations share
 * the `current_draft_revision_id` pointer: a save clears it, while a new revision, a restore and a
 * new template set it. The parent of the next revision and the reuse of a template both depend on
 * it. Deleting a workflow changes the rows first and the folder on disk afterwards.
 */
#include "workflow_designer/workflow_store.hpp"

#include <algorithm>
#include <functional>
#include <system_error>
#include <utility>

#include "chat/session_store.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/json_canonical.hpp"
#include "core/json_read.hpp"
#include "core/json_value.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "storage/storage.hpp"

namespace tarvex::workflow_designer {

namespace {

using nlohmann::json;
using storage::Connection;

// Turns the writer's typed failure into designer text and passes a success through with its value
// moved out.
template <class T>
WorkflowResult<T> reply_outcome(Result<T> reply)
{
    if (!reply)
        return std::unexpected(write_reply_error_text(reply.error()));
    // A void result has no value to dereference, so the branch is chosen at compile time; a plain
    // `if` would not compile for T = void.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*reply);
}

// The delete's own word for a workflow that is not there.
constexpr std::string_view workflow_missing_text = "工作流不存在";

// Runs a query on the read pool and words its failure with database_error_into_string, so a
// storage failure shows as its bare message. `T` may itself be an optional, which keeps "read
// failed" apart from "read fine, no row".
template <class T>
boost::asio::awaitable<WorkflowResult<T>> read_on_pool(storage::StorageEngine const& storage,
                                                       std::function<Result<T>(Connection&)> query)
{
    auto read = co_await storage.read<T>(std::move(query));
    if (!read)
        co_return std::unexpected(database_error_into_string(read.error()));
    co_return std::move(*read);
}

} // namespace

std::string workflow_not_found_text(std::string_view workflow_id)
{
    return "未找到 workflow: " + std::string(workflow_id);
}

std::string database_error_into_string(AppError const& error)
{
    if (error.kind() == AppErrorKind::Storage)
        return error.message();
    return format_app_error(error);
}

std::string app_error_into_string(AppError const& error) { return format_app_error(error); }

std::string write_reply_error_text(AppError const& error)
{
    // Tested first because this kind has its own fixed text after queueing. A failure of the
    // queueing itself does not come here: the command helpers below format that one directly.
    if (error.kind() == AppErrorKind::WriteActorClosed)
        return std::string(reply_dropped_text);
    return format_app_error(error);
}

boost::asio::awaitable<WorkflowResult<void>>
workflow_write_actor_exec(storage::StorageEngine const& storage, std::string sql, std::vector<json> params)
{
    // The channel is a pair: the sender travels inside the command and the receiver stays in this
    // coroutine. That makes two separate points of failure, the command not being queued and the
    // reply being an error or not arriving.
    auto channel = storage::make_reply_channel<void>();
    // Built before the await: g++ 12 mishandles a temporary holding the sender inside co_await.
    storage::WriteCommand command = storage::ExecRawWithParams{std::move(sql), std::move(params), std::move(channel.first)};
    auto queued = co_await storage.writer().request(std::move(command));
    if (!queued)
        co_return std::unexpected(format_app_error(queued.error()));
    auto reply = co_await channel.second.receive();
    co_return reply_outcome(std::move(reply));
}

boost::asio::awaitable<WorkflowResult<std::uint64_t>>
workflow_write_actor_exec_counted(storage::StorageEngine const& storage, std::string sql, std::vector<json> params)
{
    auto channel = storage::make_reply_channel<std::uint64_t>();
    storage::WriteCommand command =
        storage::ExecRawWithParamsCounted{std::move(sql), std::move(params), std::move(channel.first)};
    auto queued = co_await storage.writer().request(std::move(command));
    if (!queued)
        co_return std::unexpected(format_app_error(queued.error()));
    auto reply = co_await channel.second.receive();
    co_return reply_outcome(std::move(reply));
}

boost::asio::awaitable<WorkflowResult<void>>
workflow_write_actor_transaction(storage::StorageEngine const& storage, std::vector<storage::SqlStatement> statements,
                                 std::vector<std::size_t> must_change)
{
    // An empty `missing_text` switches off the replacement of the error in the overload below, so
    // an unchanged checked statement is reported with its ordinary error text.
    return workflow_write_actor_transaction(storage, std::move(statements), std::move(must_change), std::string());
}

boost::asio::awaitable<WorkflowResult<void>>
workflow_write_actor_transaction(storage::StorageEngine const& storage, std::vector<storage::SqlStatement> statements,
                                 std::vector<std::size_t> must_change, std::string missing_text)
{
    // Copied because `must_change` is moved into the command, while the indices are needed again
    // once the reply is in.
    auto const listed = must_change;
    auto channel = storage::make_reply_channel<void>();
    storage::WriteCommand command =
        storage::ExecTransactionChecked{std::move(statements), std::move(must_change), std::move(channel.first)};
    auto queued = co_await storage.writer().request(std::move(command));
    if (!queued)
        co_return std::unexpected(format_app_error(queued.error()));
    auto reply = co_await channel.second.receive();
    // Only a failure saying that a listed statement changed no row becomes `missing_text`. With
    // {4} listed, an unchanged statement 4 answers that text, while a constraint error in
    // statement 2 falls through to reply_outcome with its own text.
    if (!reply && !missing_text.empty() &&
        std::ranges::any_of(listed, [&reply](std::size_t index) {
            return storage::is_unchanged_checked_statement(reply.error(), index);
        }))
        co_return std::unexpected(std::move(missing_text));
    co_return reply_outcome(std::move(reply));
}

nlohmann::ordered_json to_json(WorkflowRevisionCreated const& created)
{
    // The ordered variant keeps insertion order, so `revisionId` is written before
    // `versionNumber`; the plain json type would sort its keys.
    nlohmann::ordered_json out;
    out["revisionId"] = created.revision_id;
    out["versionNumber"] = created.version_number;
    return out;
}

DraftColumns draft_columns(json const& document)
{
    // Starts from the fallbacks, so a document that is no object, or whose name is not a string,
    // still gives a full set of columns: {"name": 5} is stored under "Untitled workflow". An empty
    // string is a string and is kept as the name.
    DraftColumns columns{std::string(untitled_workflow_name), std::nullopt, write_canonical_json(document)};
    if (document.is_object()) {
        if (auto name = document.find("name"); name != document.end() && name->is_string())
            columns.name = name->get<std::string>();
        // A JSON null description, as default_draft_document writes it, fails the string test and
        // leaves the column empty, the same as a missing key.
        if (auto text = document.find("description"); text != document.end() && text->is_string())
            columns.description = text->get<std::string>();
    }
    return columns;
}

std::optional<json> read_draft_text(std::string_view text) { return parse_json(text); }

namespace {

// Accepts a name that forms exactly one path component. An empty name would stand for the parent
// folder itself, ".." would climb out of it, "a/b" would nest, and a leading "/" would make the
// path join discard the folder. A NUL would cut the path short in system calls.
bool is_plain_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Writes the text of a draft that does not read into a file of its own and names the file in
// the log. Its failure stops the replacement: the text is never dropped unseen.
Result<void> keep_damaged_draft(std::filesystem::path const& data_directory, std::string const& workflow_id,
                                std::string const& text)
{
    auto const folder = data_directory / damaged_drafts_folder;
    TRY(ensure_private_directory(folder));
    // An id that cannot be a file name is replaced by "workflow", so the copy still lands in this
    // folder; the real id remains in the log fields.
    auto const stem = is_plain_name(workflow_id) ? workflow_id : std::string("workflow");
    // The fresh uuid gives repeated copies for one workflow their own files, so a later copy does
    // not overwrite an earlier one.
    auto const file = folder / (stem + "-" + new_uuid_v4() + ".txt");
    TRY(write_file_atomically(file, text, private_file_mode));
    log::warn(designer_log_target, "workflow 草稿无法解析，覆盖前已保留原文: " + file.string(),
              {{"workflow_id", workflow_id}, {"file", file.string()}});
    return {};
}

// Replaces the stored draft with `update` in one write job, keeping first the text of a draft
// that does not read, then runs `then` in the same job: what the save links to the workflow is
// linked while the workflow is there. False: no such workflow, and nothing written.
Result<bool> replace_draft(Connection& connection, std::filesystem::path const& data_directory,
                           std::string const& workflow_id, storage::SqlStatement const& update,
                           std::optional<storage::SqlStatement> const& then)
{
    std::vector<json> by_id{workflow_id};
    auto row = TRY(connection.query_row("SELECT draft_document FROM workflows WHERE id = ?", by_id));
    if (!row)
        return false;
    auto text = TRY(row->optional_text("draft_document"));
    // A NULL draft and one that parses are replaced without a copy. The copy has to come before
    // the UPDATE, because the old text is gone from the row afterwards. It is a plain file and no
    // part of the database transaction, so it remains even if a later statement fails.
    if (text && !read_draft_text(*text))
        TRY(keep_damaged_draft(data_directory, workflow_id, *text));
    auto changed = TRY(connection.execute(update.sql, update.params));
    if (changed == 0)
        return false;
    // The number of rows changed by `then` is not looked at: a link to a missing session, or to
    // one of another owner, matches no row and the save still succeeds.
    if (then)
        TRY(connection.execute(then->sql, then->params));
    return true;
}

boost::asio::awaitable<WorkflowResult<bool>> replace_draft_job(storage::StorageEngine const& storage,
                                                               std::string workflow_id, storage::SqlStatement update,
                                                               std::optional<storage::SqlStatement> then)
{
    // std::function needs a copyable callable, so everything is captured by value. The body runs
    // on the writer while this coroutine is suspended and must not refer to its caller's
    // variables.
    std::function<Result<bool>(Connection&)> body = [data_directory = storage.data_directory(), workflow_id,
                                                     update = std::move(update),
                                                     then = std::move(then)](Connection& connection) {
        return replace_draft(connection, data_directory, workflow_id, update, then);
    };
    auto ran = co_await storage.writer().run_job<bool>(storage::JobTransaction::Immediate, std::move(body));
    co_return reply_outcome(std::move(ran));
}

} // namespace

boost::asio::awaitable<WorkflowResult<void>>
save_workflow_draft(storage::StorageEngine const& storage, std::string workflow_id, json document,
                    std::optional<std::string> linked_chat_session_id, std::optional<std::string> owner)
{
    // The name and description columns are taken from the document itself, so the row and the
    // draft agree after each save.
    auto columns = draft_columns(document);
    // Clearing the pointer marks the draft as no longer equal to a revision. A revision made after
    // this save therefore has no parent, and create_workflow_template stops reusing the workflow
    // until the pointer is set again. The published revision pointer is left as it is.
    storage::SqlStatement save{
        "UPDATE workflows SET name = ?, description = ?, draft_document = ?, current_draft_revision_id = NULL, "
        "status = 'draft', updated_at = datetime('now') WHERE id = ?",
        {columns.name, columns.description ? json(*columns.description) : json(nullptr), columns.document_text,
         workflow_id}};
    // Another account's session is left alone, as if it did not exist.
    std::optional<storage::SqlStatement> link;
    // This runs after the save in the same job. The subquery thus sees the pointer just cleared,
    // and the session's `revision_id` becomes NULL along with its new workflow link.
    if (linked_chat_session_id)
        link = storage::SqlStatement{
            "UPDATE chat_sessions SET workflow_id = ?, revision_id = (SELECT current_draft_revision_id FROM workflows "
            "WHERE id = ?), updated_at = datetime('now') WHERE id = ? AND " +
                std::string(owner_clause),
            {workflow_id, workflow_id, *linked_chat_session_id, text_or_null(owner), text_or_null(owner)}};
    auto saved = co_await replace_draft_job(storage, workflow_id, std::move(save), std::move(link));
    if (!saved)
        co_return std::unexpected(std::move(saved).error());
    // An unknown workflow must not answer success and leave a session linked to nothing.
    if (!*saved)
        co_return std::unexpected(workflow_not_found_text(workflow_id));
    co_return WorkflowResult<void>{};
}

namespace {

// Keeps a missing workflow apart from a failed job: a failure travels as the error of the
// surrounding Result, a missing workflow as a successful outcome with nothing created.
struct RevisionJobOutcome {
    std::optional<WorkflowRevisionCreated> created; // none: no such workflow
};

// Must run inside one write job. The highest version is read and the next one inserted on the same
// connection, and another writer in between could take the same number and so the same id.
Result<RevisionJobOutcome> write_next_revision(Connection& connection, std::string const& workflow_id,
                                               json const& note, json const& source)
{
    std::vector<json> by_id{workflow_id};
    auto head = TRY(connection.query_row(
        "SELECT draft_document, current_draft_revision_id FROM workflows WHERE id = ?", by_id));
    if (!head)
        return RevisionJobOutcome{};
    auto draft = TRY(head->optional_text("draft_document"));
    auto parent = TRY(head->optional_text("current_draft_revision_id"));
    // Built on the highest number rather than the count, so gaps do no harm: with versions 1 and 3
    // left, the next is 4, where a count would give 3 again. Without revisions it is 0 + 1 = 1.
    // For workflow "abc" and version 4 the id is "abc:v4".
    auto version = TRY(connection.query_integer(
                       "SELECT COALESCE(MAX(version_number), 0) FROM workflow_revisions WHERE workflow_id = ?", by_id)) +
                   1;
    auto revision_id = workflow_id + ":v" + std::to_string(version);
    // Revision rows carry RFC 3339 text bound from here, while `workflows` rows use SQLite's
    // datetime('now'), which has a space and no offset. Comparing times of the two tables as plain
    // text would order them wrongly.
    auto created_at = rfc3339_utc_now(UtcDesignator::ZeroOffset);
    auto updated_at = rfc3339_utc_now(UtcDesignator::ZeroOffset);
    std::vector<json> insert{revision_id,
                             workflow_id,
                             version,
                             parent ? json(*parent) : json(nullptr),
                             draft ? *draft : std::string("{}"),
                             note,
                             source,
                             created_at,
                             updated_at};
    TRY(connection.execute("INSERT INTO workflow_revisions (id, workflow_id, version_number, parent_revision_id, "
                           "snapshot_json, note, source_chat_session_id, created_at, updated_at) VALUES (?, ?, ?, ?, "
                           "?, ?, ?, ?, ?)",
                           insert));
    // Moves the draft pointer to the new revision, which becomes the parent of the next one unless
    // a save clears the pointer first.
    std::vector<json> point{revision_id, workflow_id};
    TRY(connection.execute(
        "UPDATE workflows SET current_draft_revision_id = ?, updated_at = datetime('now') WHERE id = ?", point));
    return RevisionJobOutcome{WorkflowRevisionCreated{std::move(revision_id), version}};
}

} // namespace

boost::asio::awaitable<WorkflowResult<WorkflowRevisionCreated>>
create_workflow_revision(storage::StorageEngine const& storage, std::string workflow_id,
                         std::optional<std::string> note, std::optional<std::string> source_chat_session_id)
{
    // Absent values become JSON null here, so the job's body can bind them like the other
    // parameters.
    json note_value = note ? json(*note) : json(nullptr);
    json source_value = source_chat_session_id ? json(*source_chat_session_id) : json(nullptr);
    std::function<Result<RevisionJobOutcome>(Connection&)> body = [workflow_id, note_value,
                                                                   source_value](Connection& connection) {
        return write_next_revision(connection, workflow_id, note_value, source_value);
    };
    auto ran = co_await storage.writer().run_job<RevisionJobOutcome>(storage::JobTransaction::Immediate,
                                                                     std::move(body));
    if (!ran)
        co_return std::unexpected(format_app_error(ran.error()));
    if (!ran->created)
        co_return std::unexpected(workflow_not_found_text(workflow_id));
    co_return std::move(*ran->created);
}

namespace {

// Answers one of three things: an error text, an empty optional for no such revision, or the
// snapshot text. Callers therefore test the outer result first and the inner optional second.
boost::asio::awaitable<WorkflowResult<std::optional<std::string>>>
find_revision_snapshot(storage::StorageEngine const& storage, std::string workflow_id, std::string revision_id)
{
    std::function<Result<std::optional<std::string>>(Connection&)> query =
        [workflow_id, revision_id](Connection& connection) -> Result<std::optional<std::string>> {
        // Both ids must match, so a revision that belongs to another workflow counts as not found
        // and cannot be published or restored through this one.
        std::vector<json> params{workflow_id, revision_id};
        auto row = TRY(connection.query_row(
            "SELECT snapshot_json FROM workflow_revisions WHERE workflow_id = ? AND id = ? LIMIT 1", params));
        if (!row)
            return std::nullopt;
        return TRY(row->text("snapshot_json"));
    };
    co_return co_await read_on_pool<std::optional<std::string>>(storage, std::move(query));
}

} // namespace

boost::asio::awaitable<WorkflowResult<void>>
publish_workflow_revision(storage::StorageEngine const& storage, std::string workflow_id, std::string revision_id)
{
    auto found = co_await find_revision_snapshot(storage, workflow_id, revision_id);
    if (!found)
        co_return std::unexpected(std::move(found).error());
    // Only the presence of the snapshot matters for publishing; its text is not parsed, and the
    // draft and its pointer stay untouched.
    if (!*found)
        co_return std::unexpected("未找到版本: " + revision_id);
    std::vector<json> params{revision_id, workflow_id};
    co_return co_await workflow_write_actor_exec(
        storage,
        "UPDATE workflows SET current_published_revision_id = ?, status = 'published', updated_at = datetime('now') "
        "WHERE id = ?",
        std::move(params));
}

boost::asio::awaitable<WorkflowResult<void>>
restore_workflow_revision(storage::StorageEngine const& storage, std::string workflow_id, std::string revision_id)
{
    auto found = co_await find_revision_snapshot(storage, workflow_id, revision_id);
    if (!found)
        co_return std::unexpected(std::move(found).error());
    if (!*found)
        co_return std::unexpected("未找到版本: " + revision_id);
    // Parsed before a write is queued, so a snapshot that does not read leaves the current draft
    // in place.
    auto snapshot = parse_json_text(**found);
    if (!snapshot)
        co_return std::unexpected("版本快照解析失败: " + snapshot.error().message);
    // Points the draft at the restored revision without adding a new one. After restoring v1 while
    // v3 is the highest, the next revision is v4 with v1 as its parent.
    storage::SqlStatement restore{
        "UPDATE workflows SET draft_document = ?, current_draft_revision_id = ?, updated_at = datetime('now') WHERE "
        "id = ?",
        {write_canonical_json(*snapshot), revision_id, workflow_id}};
    std::optional<storage::SqlStatement> nothing_linked;
    // Goes through the same job as a save, so an unreadable current draft is copied to a file
    // before the snapshot takes its place.
    auto restored = co_await replace_draft_job(storage, workflow_id, std::move(restore), std::move(nothing_linked));
    if (!restored)
        co_return std::unexpected(std::move(restored).error());
    co_return WorkflowResult<void>{};
}

json default_draft_document(std::string const& name, std::optional<std::string> const& description)
{
    return json{{"name", name},
                {"description", description ? json(*description) : json(nullptr)},
                {"nodes", json::array()},
                {"connections", json::array()},
                {"settings", json::object()},
                {"tests", json::array()},
                {"openQuestions", json::array()}};
}

namespace {

// What a template's source session gives: whether it is the owner's, and the template to use.
struct TemplateSource {
    bool exists = false;
    // Holds the workflow id to answer with. It is empty when the owner's session has no template
    // to reuse; after the rows are written, create_workflow_template fills it with the new id.
    std::optional<std::string> reusable;
};

Result<TemplateSource> read_template_source(Connection& connection, std::string const& session_id,
                                            std::optional<std::string> const& owner)
{
    // The owner is bound twice for the two halves of the clause. Without an owner only sessions
    // with a NULL owner match, since `owner_user_id = NULL` is never true; with "u1" the first
    // half fails and only sessions owned by "u1" match.
    std::vector<json> params{session_id, text_or_null(owner), text_or_null(owner)};
    auto count = TRY(connection.query_integer(
        "SELECT COUNT(*) FROM chat_sessions WHERE id = ? AND " + std::string(owner_clause), params));
    if (count == 0)
        return TemplateSource{};
    std::vector<json> by_session{session_id};
    // The newest workflow made from this session is reused, but only while its draft still points
    // at a revision. Once save_workflow_draft has cleared that pointer, the next call makes a new
    // template.
    auto row = TRY(connection.query_row("SELECT id FROM workflows WHERE created_from_chat_session_id = ? AND "
                                        "current_draft_revision_id IS NOT NULL ORDER BY updated_at DESC LIMIT 1",
                                        by_session));
    if (!row)
        return TemplateSource{true, std::nullopt};
    return TemplateSource{true, TRY(row->text("id"))};
}

} // namespace

boost::asio::awaitable<WorkflowResult<std::string>>
create_workflow_template(storage::StorageEngine const& storage, std::string name,
                         std::optional<std::string> description, std::optional<json> draft_document,
                         std::optional<std::string> source_chat_session_id, std::optional<std::string> owner)
{
    auto workflow_id = new_uuid_v4();
    // Follows the id form of write_next_revision, which finds version 1 as the highest and
    // continues with ":v2".
    auto revision_id = workflow_id + ":v1";
    // A document given as JSON null counts as not given, so it also leads to the default.
    auto document = draft_document && !draft_document->is_null() ? std::move(*draft_document)
                                                                   : default_draft_document(name, description);
    // One text serves both the draft column and the snapshot of revision 1, so the two rows start
    // out identical and the draft pointer is true from the beginning.
    auto text = write_canonical_json(document);
    json source = source_chat_session_id ? json(*source_chat_session_id) : json(nullptr);
    std::vector<storage::SqlStatement> statements;
    statements.push_back(
        {"INSERT INTO workflows (id, name, description, draft_document, trigger_type, is_preset, status, "
         "current_draft_revision_id, current_published_revision_id, created_from_chat_session_id, created_at, "
         "updated_at) VALUES (?, ?, ?, ?, 'manual', 0, 'draft', ?, NULL, ?, datetime('now'), datetime('now'))",
         {workflow_id, name, description ? json(*description) : json(nullptr), text, revision_id, source}});
    auto created_at = rfc3339_utc_now(UtcDesignator::ZeroOffset);
    auto updated_at = rfc3339_utc_now(UtcDesignator::ZeroOffset);
    statements.push_back(
        {"INSERT INTO workflow_revisions (id, workflow_id, version_number, parent_revision_id, snapshot_json, note, "
         "source_chat_session_id, created_at, updated_at) VALUES (?, ?, 1, NULL, ?, 'initial draft', ?, ?, ?)",
         {revision_id, workflow_id, text, source, created_at, updated_at}});
    // Repeats the owner clause so that the link can only touch the session that the check in the
    // job accepts.
    if (source_chat_session_id)
        statements.push_back({"UPDATE chat_sessions SET workflow_id = ?, revision_id = ?, updated_at = "
                              "datetime('now') WHERE id = ? AND " +
                                  std::string(owner_clause),
                              {workflow_id, revision_id, *source_chat_session_id, text_or_null(owner),
                               text_or_null(owner)}});
    // The source's check, the reuse of its template and the new rows are one job: two calls for
    // one source at once find the template the first one made, as calls in turn do.
    std::function<Result<TemplateSource>(Connection&)> body =
        [session = source_chat_session_id, owner, workflow_id, statements = std::move(statements)](
            Connection& connection) -> Result<TemplateSource> {
        // Without a source session there is nothing to check or reuse, and each call creates a
        // workflow. With one, a missing session or an earlier template ends the job before a row
        // is written, and the ids prepared above go unused.
        if (session) {
            auto found = TRY(read_template_source(connection, *session, owner));
            if (!found.exists || found.reusable)
                return found;
        }
        for (auto const& statement : statements)
            TRY(connection.execute(statement.sql, statement.params));
        return TemplateSource{true, workflow_id};
    };
    auto ran = co_await storage.writer().run_job<TemplateSource>(storage::JobTransaction::Immediate, std::move(body));
    if (!ran)
        co_return std::unexpected(write_reply_error_text(ran.error()));
    if (!ran->exists)
        co_return std::unexpected("未找到来源 chat session: " + source_chat_session_id.value_or(""));
    // Set on both ways that lead here: by the reused template or by the body after its inserts. A
    // missing session has already been answered above.
    co_return std::move(*ran->reusable);
}

boost::asio::awaitable<WorkflowResult<void>>
rename_workflow(storage::StorageEngine const& storage, std::string workflow_id, std::string name)
{
    // Outer whitespace is dropped before the check, so a name of blanks alone is refused and "  A
    // " is stored as "A".
    auto trimmed = std::string(trim_unicode_whitespace(name));
    if (trimmed.empty())
        co_return std::unexpected(std::string("工作流名称不能为空"));
    std::vector<storage::SqlStatement> statements;
    // The name lives in the column and inside the draft. Changing only the column would let a
    // later save of that draft bring the old name back through draft_columns. json_set on a NULL
    // draft gives NULL, and COALESCE then leaves the column NULL.
    statements.push_back({"UPDATE workflows SET name = ?, draft_document = COALESCE(json_set(draft_document, "
                          "'$.name', ?), draft_document), updated_at = datetime('now') WHERE id = ?",
                          {trimmed, trimmed, workflow_id}});
    std::vector<std::size_t> must_change{0};
    co_return co_await workflow_write_actor_transaction(storage, std::move(statements), std::move(must_change),
                                                        workflow_not_found_text(workflow_id));
}

std::optional<std::filesystem::path> workflow_workspace_dir(std::filesystem::path const& data_directory,
                                                            std::string_view workflow_id)
{
    // The id becomes a folder that delete_workflow removes with all its contents. An empty id, for
    // example, would otherwise name the parent of all the workspaces.
    if (!is_plain_name(workflow_id))
        return std::nullopt;
    return data_directory / "workflow-workspaces" / std::string(workflow_id);
}

boost::asio::awaitable<WorkflowResult<void>> delete_workflow(storage::StorageEngine const& storage,
                                                            std::string workflow_id)
{
    // A first look that answers a missing workflow without queueing a write. It does not guard
    // against a delete happening in between; the checked statement in the transaction does that.
    std::function<Result<bool>(Connection&)> query = [workflow_id](Connection& connection) -> Result<bool> {
        std::vector<json> params{workflow_id};
        auto row = TRY(connection.query_row("SELECT 1 FROM workflows WHERE id = ?", params));
        return row.has_value();
    };
    auto exists = co_await read_on_pool<bool>(storage, std::move(query));
    if (!exists)
        co_return std::unexpected(std::move(exists).error());
    if (!*exists)
        co_return std::unexpected(std::string(workflow_missing_text));
    auto workspace = workflow_workspace_dir(storage.data_directory(), workflow_id);
    std::vector<storage::SqlStatement> statements;
    // Has to come before the workflow row is deleted, because it copies from it. For a workflow
    // that is no preset the SELECT gives no row, and OR IGNORE skips a record that would conflict
    // with one already there.
    statements.push_back({"INSERT OR IGNORE INTO workflow_deleted_presets (workflow_id, workflow_name, deleted_at) "
                          "SELECT id, name, datetime('now') FROM workflows WHERE id = ? AND is_preset != 0",
                          {workflow_id}});
    // Must precede the next statement, which clears the `workflow_id` this one filters on; in the
    // other order no agent session would be found and the project links would stay.
    statements.push_back({"UPDATE chat_sessions SET project_id = NULL, updated_at = datetime('now') WHERE "
                          "workflow_id = ? AND adapter_kind = 'agent'",
                          {workflow_id}});
    statements.push_back({"UPDATE chat_sessions SET workflow_id = NULL, revision_id = NULL, updated_at = "
                          "datetime('now') WHERE workflow_id = ?",
                          {workflow_id}});
    statements.push_back({"DELETE FROM workflow_revisions WHERE workflow_id = ?", {workflow_id}});
    statements.push_back({"DELETE FROM workflows WHERE id = ?", {workflow_id}});
    // Only the project opened on the workspace folder itself: a user's project whose path merely
    // ends the same way is not the workflow's. Without a workspace folder no project is one.
    statements.push_back({"DELETE FROM chat_projects WHERE root_path = ?",
                          {workspace ? json(workspace->string()) : json(nullptr)}});
    // Index 4, counted from 0, is the DELETE on `workflows`. The other statements may well change
    // nothing, as for a workflow without sessions. A statement added before it shifts the
    // position, and this index must follow.
    std::vector<std::size_t> must_change{4};
    auto written = co_await workflow_write_actor_transaction(storage, std::move(statements), std::move(must_change),
                                                             std::string(workflow_missing_text));
    if (!written)
        co_return std::unexpected(std::move(written).error());
    std::error_code error;
    // Reached only after the transaction has succeeded, so a failed delete keeps its files.
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // present. `!error` is evaluated after that call and skips the removal when the entry could
    // not be examined.
    if (workspace && std::filesystem::symlink_status(*workspace, error).type() != std::filesystem::file_type::not_found &&
        !error) {
        // remove_all removes links themselves and never follows them out of the folder.
        std::filesystem::remove_all(*workspace, error);
        if (error)
            log::warn(designer_log_target, "删除 workflow 工作区目录失败 " + workspace->string() + ": " + error.message(),
                      {{"message", "删除 workflow 工作区目录失败 " + workspace->string() + ": " + error.message()}});
    }
    co_return WorkflowResult<void>{};
}

} // namespace tarvex::workflow_designer

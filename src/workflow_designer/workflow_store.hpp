#pragma once
// The workflow store: `workflows`, `workflow_revisions`, `workflow_deleted_presets` and the
// workflow link of `chat_sessions`. Reads go to the read pool; every write goes to the write
// actor through the two write operations below. The designer's failures are plain texts, the
// ones the front-end shows as they stand: a failed read is the database's own text, a failed
// write the display text of its application error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "storage/write_command.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::workflow_designer {

// A designer operation's result: its failure is the text the front-end shows as it stands.
template <class T>
using WorkflowResult = TextResult<T>;

inline constexpr std::string_view designer_log_target = "tarvex::commands::workflow_designer";
inline constexpr std::string_view untitled_workflow_name = "Untitled workflow";
inline constexpr std::string_view reply_dropped_text = "write-actor reply 通道断开";

// What a command answers when the workflow it names is not there.
[[nodiscard]] std::string workflow_not_found_text(std::string_view workflow_id);

// A read's failure: the database's text without a label; any other error its display text.
[[nodiscard]] std::string database_error_into_string(AppError const& error);
[[nodiscard]] std::string app_error_into_string(AppError const& error);
// A write's failure once queued: a reply sender dropped without an answer reads as the lost
// reply, everything else as its display text.
[[nodiscard]] std::string write_reply_error_text(AppError const& error);

[[nodiscard]] boost::asio::awaitable<WorkflowResult<void>>
workflow_write_actor_exec(storage::StorageEngine const& storage, std::string sql, std::vector<nlohmann::json> params);
// The same, answering the number of rows the statement changed.
[[nodiscard]] boost::asio::awaitable<WorkflowResult<std::uint64_t>>
workflow_write_actor_exec_counted(storage::StorageEngine const& storage, std::string sql,
                                  std::vector<nlohmann::json> params);
[[nodiscard]] boost::asio::awaitable<WorkflowResult<void>>
workflow_write_actor_transaction(storage::StorageEngine const& storage, std::vector<storage::SqlStatement> statements,
                                 std::vector<std::size_t> must_change);
// The same for a command whose listed statements change the rows it needs: when one of them
// changes none, the row is gone and the command answers its own `missing_text`.
[[nodiscard]] boost::asio::awaitable<WorkflowResult<void>>
workflow_write_actor_transaction(storage::StorageEngine const& storage, std::vector<storage::SqlStatement> statements,
                                 std::vector<std::size_t> must_change, std::string missing_text);

struct WorkflowRevisionCreated {
    std::string revision_id;
    std::int64_t version_number = 0;
};
[[nodiscard]] nlohmann::ordered_json to_json(WorkflowRevisionCreated const& created);

// Name, description and document of the draft as the store copies them into the row.
struct DraftColumns {
    std::string name;
    std::optional<std::string> description;
    std::string document_text;
};
[[nodiscard]] DraftColumns draft_columns(nlohmann::json const& document);

// The stored draft's text as a document; none when it does not read, and the detail view then
// shows the fallback document of the workflow's name and description.
[[nodiscard]] std::optional<nlohmann::json> read_draft_text(std::string_view text);

// A draft that does not read is still the user's text: before a save or a restore replaces it,
// the text is kept in `<data>/workflow-damaged-drafts/<workflow id>-<uuid>.txt` (0600), named in
// the log, so that it can be recovered by hand. When that copy cannot be written, nothing is
// replaced and the call fails.
inline constexpr std::string_view damaged_drafts_folder = "workflow-damaged-drafts";

// Saves the working copy and clears the draft revision pointer; an unknown workflow is refused
// ("未找到 workflow: ") and links nothing. The linked session must be the owner's.
[[nodiscard]] boost::asio::awaitable<WorkflowResult<void>>
save_workflow_draft(storage::StorageEngine const& storage, std::string workflow_id, nlohmann::json document,
                    std::optional<std::string> linked_chat_session_id, std::optional<std::string> owner);
// Snapshots the draft as the next version and points the draft at it, in one write job, so two
// calls at once get consecutive versions.
[[nodiscard]] boost::asio::awaitable<WorkflowResult<WorkflowRevisionCreated>>
create_workflow_revision(storage::StorageEngine const& storage, std::string workflow_id,
                         std::optional<std::string> note, std::optional<std::string> source_chat_session_id);
[[nodiscard]] boost::asio::awaitable<WorkflowResult<void>>
publish_workflow_revision(storage::StorageEngine const& storage, std::string workflow_id, std::string revision_id);
[[nodiscard]] boost::asio::awaitable<WorkflowResult<void>>
restore_workflow_revision(storage::StorageEngine const& storage, std::string workflow_id, std::string revision_id);

// The document a template starts with when none is given.
[[nodiscard]] nlohmann::json default_draft_document(std::string const& name,
                                                    std::optional<std::string> const& description);
// A new workflow with its revision 1, or the owner's source session's earlier template while its
// draft revision pointer is set. Another account's session counts as missing.
[[nodiscard]] boost::asio::awaitable<WorkflowResult<std::string>>
create_workflow_template(storage::StorageEngine const& storage, std::string name,
                         std::optional<std::string> description, std::optional<nlohmann::json> draft_document,
                         std::optional<std::string> source_chat_session_id, std::optional<std::string> owner);

// An unknown workflow is refused ("未找到 workflow: "), as by the other commands.
[[nodiscard]] boost::asio::awaitable<WorkflowResult<void>>
rename_workflow(storage::StorageEngine const& storage, std::string workflow_id, std::string name);

// `<data>/workflow-workspaces/<id>`; none for an id that is not one plain folder name.
[[nodiscard]] std::optional<std::filesystem::path> workflow_workspace_dir(std::filesystem::path const& data_directory,
                                                                          std::string_view workflow_id);
// Deletes the rows in one checked transaction, then the workspace folder; a folder that cannot
// be removed is logged and the delete still succeeds. A workflow that is not there, or goes
// before the transaction, answers "工作流不存在".
[[nodiscard]] boost::asio::awaitable<WorkflowResult<void>> delete_workflow(storage::StorageEngine const& storage,
                                                                          std::string workflow_id);

// The owner clause every owner-scoped lookup uses, with the owner bound twice.
inline constexpr std::string_view owner_clause = "((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)";

} // namespace tarvex::workflow_designer

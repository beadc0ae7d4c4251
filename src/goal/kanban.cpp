#include "goal/kanban.hpp"

#include <functional>
#include <set>

#include "core/json_read.hpp"
#include "core/json_value.hpp"
#include "storage/core_writes.hpp"
#include "storage/storage.hpp"

namespace tarvex::goal {

namespace {

using json = nlohmann::json;

// The parsed text, or none when it is not JSON or an object repeats a key (a stored column
// list with a key given twice is unreadable, not "the last one wins").
std::optional<json> parse_without_repeated_keys(std::string const& text)
{
    auto document = parse_json_document(text);
    if (!document || !document->repeated_keys.empty())
        return std::nullopt;
    return std::move(document->root);
}

std::optional<std::string> string_member(json const& detail, char const* key)
{
    if (!detail.is_object())
        return std::nullopt;
    auto const found = detail.find(key);
    if (found == detail.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

} // namespace

nlohmann::ordered_json to_ordered_json(KanbanBoard const& board)
{
    nlohmann::ordered_json columns = nlohmann::ordered_json::array();
    for (auto const& column : board.columns) {
        nlohmann::ordered_json value;
        value["id"] = column.id;
        value["title"] = column.title;
        value["accent"] = text_or_null<nlohmann::ordered_json>(column.accent);
        columns.push_back(std::move(value));
    }
    nlohmann::ordered_json tasks = nlohmann::ordered_json::array();
    for (auto const& task : board.tasks) {
        nlohmann::ordered_json value;
        value["id"] = task.id;
        value["columnId"] = task.column_id;
        value["title"] = task.title;
        value["description"] = text_or_null<nlohmann::ordered_json>(task.description);
        value["priority"] = task.priority;
        value["nodeId"] = text_or_null<nlohmann::ordered_json>(task.node_id);
        value["workflowId"] = text_or_null<nlohmann::ordered_json>(task.workflow_id);
        value["createdAt"] = task.created_at;
        value["updatedAt"] = text_or_null<nlohmann::ordered_json>(task.updated_at);
        tasks.push_back(std::move(value));
    }
    nlohmann::ordered_json value;
    value["columns"] = std::move(columns);
    value["tasks"] = std::move(tasks);
    return value;
}

std::vector<KanbanColumn> default_kanban_columns()
{
    return {{"todo", "待处理", "warn"}, {"doing", "进行中", "info"}, {"review", "待审核", "accent"}, {"done", "已完成", "success"}};
}

std::optional<std::vector<KanbanColumn>> parse_kanban_columns(std::string const& text)
{
    auto value = parse_without_repeated_keys(text);
    if (!value || !value->is_array())
        return std::nullopt;
    std::vector<KanbanColumn> columns;
    for (auto const& entry : *value) {
        if (!entry.is_object())
            return std::nullopt;
        auto const id = entry.find("id");
        auto const title = entry.find("title");
        if (id == entry.end() || !id->is_string() || title == entry.end() || !title->is_string())
            return std::nullopt;
        KanbanColumn column{id->get<std::string>(), title->get<std::string>(), std::nullopt};
        if (auto const accent = entry.find("accent"); accent != entry.end() && !accent->is_null()) {
            if (!accent->is_string())
                return std::nullopt;
            column.accent = accent->get<std::string>();
        }
        columns.push_back(std::move(column));
    }
    return columns;
}

std::string_view priority_label(std::int64_t priority)
{
    if (priority > 1)
        return "P0";
    if (priority == 1)
        return "P1";
    return "P2";
}

Result<KanbanTask> kanban_task_from_row(storage::Row const& row)
{
    auto detail_text = TRY(row.optional_text("detail"));
    json detail;
    if (detail_text) {
        if (auto parsed = parse_json(*detail_text))
            detail = std::move(*parsed);
    }
    auto priority = TRY(row.integer("priority"));
    KanbanTask task;
    task.id = TRY(row.text("id"));
    task.column_id = TRY(row.text("status"));
    task.title = TRY(row.text("title"));
    task.description = string_member(detail, "description");
    task.workflow_id = string_member(detail, "workflow_id");
    task.priority = std::string(priority_label(priority));
    task.node_id = TRY(row.optional_text("source_node_id"));
    task.created_at = TRY(row.text("created_at"));
    task.updated_at = TRY(row.optional_text("updated_at"));
    return task;
}

boost::asio::awaitable<DisplayTextResult<KanbanBoard>> get_kanban_columns(storage::StorageEngine const& storage)
{
    std::function<Result<KanbanBoard>(storage::Connection&)> query = [](storage::Connection& connection) -> Result<KanbanBoard> {
        KanbanBoard board;
        auto board_row = TRY(connection.query_row("SELECT columns FROM boards ORDER BY created_at ASC LIMIT 1"));
        std::optional<std::vector<KanbanColumn>> stored;
        if (board_row)
            stored = parse_kanban_columns(TRY(board_row->text("columns")));
        board.columns = stored ? std::move(*stored) : default_kanban_columns();
        auto rows = TRY(connection.query("SELECT id, status, title, detail, source_node_id, priority, created_at, "
                                         "updated_at FROM tasks ORDER BY created_at DESC"));
        board.tasks.reserve(rows.size());
        for (auto const& row : rows)
            board.tasks.push_back(TRY(kanban_task_from_row(row)));
        return board;
    };
    auto read = co_await storage.read<KanbanBoard>(std::move(query));
    if (!read)
        co_return std::unexpected(database_error_text(read.error()));
    co_return std::move(*read);
}

boost::asio::awaitable<DisplayTextResult<void>>
move_kanban_task(storage::StorageEngine const& storage, std::string task_id, std::string target_column)
{
    json detail{{"task_id", task_id}, {"target_column", target_column}};
    std::function<Result<bool>(storage::Connection&)> body =
        [task_id = std::move(task_id), target_column = std::move(target_column),
         detail = std::move(detail)](storage::Connection& connection) -> Result<bool> {
        std::vector<json> params{target_column, task_id};
        auto changed =
            TRY(connection.execute("UPDATE tasks SET status = ?, updated_at = datetime('now') WHERE id = ?", params));
        if (changed == 0)
            return std::unexpected(AppError::other("任务 " + task_id + " 不存在"));
        TRY((storage::InsertAuditLog{"kanban.move", detail}.run(connection)));
        return true;
    };
    auto ran = co_await storage.writer().run_job<bool>(storage::JobTransaction::Immediate, std::move(body));
    if (!ran)
        co_return std::unexpected(format_app_error(ran.error()));
    co_return DisplayTextResult<void>{};
}

} // namespace tarvex::goal

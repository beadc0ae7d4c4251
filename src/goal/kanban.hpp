#pragma once
// The kanban board: its columns (the first board's, or the defaults) with every task, and the
// move of one task to another column.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "goal/text_result.hpp"

namespace tarvex::storage {
class StorageEngine;
class Row;
} // namespace tarvex::storage

namespace tarvex::goal {

struct KanbanColumn {
    std::string id;
    std::string title;
    std::optional<std::string> accent;
};

struct KanbanTask {
    std::string id;
    std::string column_id;
    std::string title;
    std::optional<std::string> description;
    std::string priority;
    std::optional<std::string> node_id;
    std::optional<std::string> workflow_id;
    std::string created_at;
    std::optional<std::string> updated_at;
};

struct KanbanBoard {
    std::vector<KanbanColumn> columns;
    std::vector<KanbanTask> tasks;
};

[[nodiscard]] nlohmann::ordered_json to_ordered_json(KanbanBoard const& board);
[[nodiscard]] std::vector<KanbanColumn> default_kanban_columns();
// The stored `columns` text as columns; none when it is not a JSON array of columns.
[[nodiscard]] std::optional<std::vector<KanbanColumn>> parse_kanban_columns(std::string const& text);
// "P0" above 1, "P1" at 1, "P2" at 0 or below.
[[nodiscard]] std::string_view priority_label(std::int64_t priority);
[[nodiscard]] Result<KanbanTask> kanban_task_from_row(storage::Row const& row);

[[nodiscard]] boost::asio::awaitable<DisplayTextResult<KanbanBoard>>
get_kanban_columns(storage::StorageEngine const& storage);
// The status update and its audit row are one job; "任务 {taskId} 不存在" writes nothing.
[[nodiscard]] boost::asio::awaitable<DisplayTextResult<void>>
move_kanban_task(storage::StorageEngine const& storage, std::string task_id, std::string target_column);

} // namespace tarvex::goal

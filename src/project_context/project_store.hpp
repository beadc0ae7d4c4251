#pragma once
// The project store: `chat_projects` as the project area reads and writes it. Every read and
// every owner-bound write carries the optional owner, matched so that a signed-out caller sees
// exactly the rows without an owner; only active rows are ever returned. Nothing is cached.
// The statements are public: the workflow designer runs the same find-then-insert steps.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/time_text.hpp"

namespace tarvex::storage {
class StorageEngine;
class Row;
} // namespace tarvex::storage

namespace tarvex::project_context {

inline constexpr std::string_view select_project_by_id_sql =
    "SELECT id, name, root_path, created_at, updated_at, last_opened_at\n         FROM chat_projects\n"
    "         WHERE id = ?\n           AND status = 'active'\n"
    "           AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)";
inline constexpr std::string_view select_project_by_root_sql =
    "SELECT id, name, root_path, created_at, updated_at, last_opened_at\n         FROM chat_projects\n"
    "         WHERE root_path = ?\n           AND status = 'active'\n"
    "           AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)\n         LIMIT 1";
inline constexpr std::string_view touch_project_sql =
    "UPDATE chat_projects\n                  SET updated_at = datetime('now'), last_opened_at = datetime('now')\n"
    "                  WHERE id = ?\n"
    "                    AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)";
inline constexpr std::string_view insert_project_sql =
    "INSERT INTO chat_projects (\n                    id, owner_user_id, name, root_path, status, created_at, "
    "updated_at, last_opened_at\n                  ) VALUES (?, ?, ?, ?, 'active', datetime('now'), "
    "datetime('now'), datetime('now'))";
// A folder that the same owner added and deleted before comes back under its old id: the unique
// index over (owner, root) covers deleted rows, so a fresh insert could never succeed.
inline constexpr std::string_view revive_project_sql =
    "UPDATE chat_projects\n                  SET status = 'active', name = ?, updated_at = datetime('now'), "
    "last_opened_at = datetime('now')\n                  WHERE root_path = ?\n                    AND status = "
    "'deleted'\n                    AND ((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)";

// The project record the commands answer; owner and status stay in the row.
struct ChatProject {
    std::string id;
    std::string name;
    std::string root_path;
    UtcTime created_at;
    UtcTime updated_at;
    std::optional<UtcTime> last_opened_at;
};

// {"id","name","root_path","created_at","updated_at","last_opened_at"}, times with "Z",
// last_opened_at null when absent.
[[nodiscard]] nlohmann::ordered_json to_json(ChatProject const& project);

// A stored time: RFC 3339 with any offset, else SQLite's "YYYY-MM-DD HH:MM:SS[.f]" as UTC, else
// the current time (one unreadable row must not hide the list).
[[nodiscard]] UtcTime parse_sqlite_datetime(std::string_view text);

// The six columns by position; the times through parse_sqlite_datetime.
[[nodiscard]] Result<ChatProject> decode_chat_project(storage::Row const& row);

[[nodiscard]] boost::asio::awaitable<Result<std::optional<ChatProject>>>
get_project_by_id(storage::StorageEngine const& storage, std::optional<std::string> owner, std::string id);
[[nodiscard]] boost::asio::awaitable<Result<std::optional<ChatProject>>>
find_active_project_by_root_path(storage::StorageEngine const& storage, std::optional<std::string> owner,
                                 std::string root_path);

// Adds the folder as the owner's project, or touches the owner's active project of that root
// (which keeps its id and name), or revives the owner's deleted project of that root with the
// given name; then reads the row back ("项目写入后读取失败" when it is not there).
[[nodiscard]] boost::asio::awaitable<Result<ChatProject>> insert_project(storage::StorageEngine const& storage,
                                                                        std::optional<std::string> owner,
                                                                        std::string name, std::string root_path);

// Yes only when an id is given and no row of any status has it. A failed count is logged and
// answers no, so a folder is never removed on a guess.
[[nodiscard]] boost::asio::awaitable<bool> project_row_missing(storage::StorageEngine const& storage,
                                                               std::optional<std::string> project_id);

// (key, owner, owner): the binds of every statement that selects one row of the owner.
[[nodiscard]] std::vector<nlohmann::json> key_and_owner_params(std::string const& key,
                                                               std::optional<std::string> const& owner);

inline constexpr std::string_view project_log_target = "tarvex::commands::project_context";

} // namespace tarvex::project_context

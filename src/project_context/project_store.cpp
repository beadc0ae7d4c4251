/*
 * Reads and writes the rows of chat_projects and turns them into ChatProject values. Lookups run
 * as callbacks on a connection lent by the storage engine and end in decode_chat_project, which is
 * strict about text columns but lenient about the form of times. insert_project looks for an
 * active row first, then touches it or runs a revive-or-insert job, and finally looks the row up
 * again so that the caller gets what the database holds. project_row_missing stands apart: it
 * ignores owner and status, because its answer decides whether a folder may be deleted.
 */
#include "project_context/project_store.hpp"

#include <functional>

#include "chat/time_text.hpp"
#include "core/async.hpp"
#include "core/ids.hpp"
#include "core/json_value.hpp"
#include "core/log.hpp"
#include "storage/storage.hpp"

namespace tarvex::project_context {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Neither owner nor status is tested: a row marked deleted, or one held by another owner, still
// counts as present.
constexpr std::string_view count_project_sql = "SELECT COUNT(*) FROM chat_projects WHERE id = ?";

// Three outcomes stay distinct: an error, an empty optional for no row, and a project. A row that
// is there but cannot be decoded is an error, not an absence.
Result<std::optional<ChatProject>> read_one_project(storage::Connection& connection, std::string_view sql,
                                                    std::vector<json> const& params)
{
    auto row = TRY(connection.query_row(sql, params));
    if (!row)
        return std::optional<ChatProject>();
    return std::optional<ChatProject>(TRY(decode_chat_project(*row)));
}

// Both halves run as one job: a revive and an insert never both happen, and a failing insert
// leaves nothing behind.
Result<void> revive_or_insert(storage::Connection& connection, std::optional<std::string> const& owner,
                              std::string const& name, std::string const& root_path)
{
    // The binds follow the revive statement: name in SET, then root and the owner pair in WHERE.
    // The insert below takes id and owner first.
    std::vector<json> revive{json(name), json(root_path), text_or_null(owner), text_or_null(owner)};
    // A changed row means the folder is back under its old id, so the insert must be skipped. Zero
    // rows means there was no deleted row to revive, and only then is a new id made.
    if (TRY(connection.execute(revive_project_sql, revive)) > 0)
        return {};
    std::vector<json> insert{json(new_uuid_v4()), text_or_null(owner), json(name), json(root_path)};
    TRY(connection.execute(insert_project_sql, insert));
    return {};
}

} // namespace

// The owner is bound twice because the statements test it for NULL and then for equality. Key "p1"
// without an owner gives ("p1", null, null), which matches only a row whose owner is NULL; with
// owner "u1" the second test decides.
std::vector<json> key_and_owner_params(std::string const& key, std::optional<std::string> const& owner)
{
    return {json(key), text_or_null(owner), text_or_null(owner)};
}

ordered_json to_json(ChatProject const& project)
{
    ordered_json value;
    value["id"] = project.id;
    value["name"] = project.name;
    value["root_path"] = project.root_path;
    value["created_at"] = format_rfc3339_utc(project.created_at);
    value["updated_at"] = format_rfc3339_utc(project.updated_at);
    value["last_opened_at"] = project.last_opened_at ? ordered_json(format_rfc3339_utc(*project.last_opened_at))
                                                     : ordered_json(nullptr);
    return value;
}

UtcTime parse_sqlite_datetime(std::string_view text)
{
    using namespace std::chrono;
    // The whole text is tried as RFC 3339 first, since this is the branch that honours an offset.
    if (auto with_offset = chat::parse_rfc3339(text))
        return *with_offset;
    // SQLite's own form, with the fraction that some writers (strftime('%f')) add.
    if (auto plain = chat::parse_sqlite_datetime(text.substr(0, 19))) {
        // The min keeps the start within the text; substr throws when its start lies past the end,
        // as it would for a text shorter than 19 characters.
        auto fraction = text.substr(std::min<std::size_t>(19, text.size()));
        if (fraction.empty())
            return *plain;
        // A lone "." or any other trailing text is not a fraction and ends at the current time
        // below.
        if (fraction.size() >= 2 && fraction.front() == '.') {
            std::int64_t nanos = 0;
            std::size_t count = 0;
            for (char c : fraction.substr(1)) {
                if (c < '0' || c > '9') {
                    // A count of zero marks the fraction as rejected, so ".5x" is not read as
                    // ".5".
                    count = 0;
                    break;
                }
                // Digits past the ninth are checked and counted but not added, so the value is cut
                // to nanoseconds, not rounded, and cannot overflow.
                if (++count <= 9)
                    nanos = nanos * 10 + (c - '0');
            }
            if (count > 0) {
                // Scales the digits to nine places. For ".25" the loop above leaves nanos 25 and
                // count 2; seven more factors of ten make 250000000, a quarter of a second. With
                // nine or more digits nothing is added.
                for (auto i = count; i < 9; ++i)
                    nanos *= 10;
                return *plain + nanoseconds(nanos);
            }
        }
    }
    return time_point_cast<nanoseconds>(system_clock::now());
}

Result<ChatProject> decode_chat_project(storage::Row const& row)
{
    // NULL gives an empty optional and a value of another type gives an error naming the column
    // index, so a mistyped column is never taken for an absent one.
    auto text_at = [&](std::size_t index) -> Result<std::optional<std::string>> {
        auto const& value = row.at(index);
        if (std::holds_alternative<storage::Null>(value))
            return std::optional<std::string>();
        if (auto const* text = std::get_if<std::string>(&value))
            return std::optional<std::string>(*text);
        return std::unexpected(AppError::storage("项目列 " + std::to_string(index) + " 不是文本"));
    };
    auto required = [&](std::size_t index) -> Result<std::string> {
        auto text = TRY(text_at(index));
        if (!text)
            return std::unexpected(AppError::storage("项目列 " + std::to_string(index) + " 为空"));
        return std::move(*text);
    };
    // Checked before any column is touched, so a short row fails with its own message.
    if (row.size() < 6)
        return std::unexpected(AppError::storage("项目行缺少列"));
    ChatProject project;
    // The positions are those of the two SELECT lists in the header; a column moved there must
    // move here too. A NULL in the first five fails the row, while an unreadable time in them does
    // not.
    project.id = TRY(required(0));
    project.name = TRY(required(1));
    project.root_path = TRY(required(2));
    project.created_at = parse_sqlite_datetime(TRY(required(3)));
    project.updated_at = parse_sqlite_datetime(TRY(required(4)));
    if (auto opened = TRY(text_at(5)))
        project.last_opened_at = parse_sqlite_datetime(*opened);
    return project;
}

asio::awaitable<Result<std::optional<ChatProject>>> get_project_by_id(storage::StorageEngine const& storage,
                                                                      std::optional<std::string> owner, std::string id)
{
    // The callback owns its binds by value, so it does not depend on this function's parameters
    // when the storage engine runs it.
    std::function<Result<std::optional<ChatProject>>(storage::Connection&)> query =
        [params = key_and_owner_params(id, owner)](storage::Connection& connection) {
            return read_one_project(connection, select_project_by_id_sql, params);
        };
    auto found = co_await storage.read<std::optional<ChatProject>>(std::move(query));
    co_return found;
}

asio::awaitable<Result<std::optional<ChatProject>>>
find_active_project_by_root_path(storage::StorageEngine const& storage, std::optional<std::string> owner,
                                 std::string root_path)
{
    std::function<Result<std::optional<ChatProject>>(storage::Connection&)> query =
        [params = key_and_owner_params(root_path, owner)](storage::Connection& connection) {
            return read_one_project(connection, select_project_by_root_sql, params);
        };
    auto found = co_await storage.read<std::optional<ChatProject>>(std::move(query));
    co_return found;
}

asio::awaitable<Result<ChatProject>> insert_project(storage::StorageEngine const& storage,
                                                    std::optional<std::string> owner, std::string name,
                                                    std::string root_path)
{
    auto looked_up = co_await find_active_project_by_root_path(storage, owner, root_path);
    auto existing = CO_TRY(std::move(looked_up));
    // For an active project only the times change; the name given by the caller is not used.
    if (existing) {
        auto touched = co_await storage.writer().exec_raw_with_params(std::string(touch_project_sql),
                                                                       key_and_owner_params(existing->id, owner));
        CO_TRY(std::move(touched));
    } else {
        std::function<Result<void>(storage::Connection&)> body = [owner, name, root_path](storage::Connection& c) {
            return revive_or_insert(c, owner, name, root_path);
        };
        // Immediate takes SQLite's write lock at the start, so no other writer can come between
        // the failed revive and the insert.
        auto written = co_await storage.writer().run_job<void>(storage::JobTransaction::Immediate, std::move(body));
        CO_TRY(std::move(written));
    }
    // The job returns no id, so looking the root up again is how the caller learns whether the row
    // has a new id or a revived one.
    auto read_back = co_await find_active_project_by_root_path(storage, owner, root_path);
    auto project = CO_TRY(std::move(read_back));
    if (!project)
        co_return std::unexpected(AppError::other("项目写入后读取失败"));
    co_return std::move(*project);
}

asio::awaitable<bool> project_row_missing(storage::StorageEngine const& storage, std::optional<std::string> project_id)
{
    if (!project_id)
        co_return false;
    std::function<Result<std::int64_t>(storage::Connection&)> count = [id = *project_id](storage::Connection& c) {
        std::vector<json> params{json(id)};
        return c.query_integer(count_project_sql, params);
    };
    auto counted = co_await storage.read<std::int64_t>(std::move(count));
    if (!counted) {
        log::warn(project_log_target, "跳过 prepared workspace 目录删除：无法确认项目状态",
                  {{"project_id", *project_id}, {"error", log::Formatted{format_app_error(counted.error())}}});
        co_return false;
    }
    co_return *counted == 0;
}

} // namespace tarvex::project_context

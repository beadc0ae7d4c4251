#include "goal/goal_store.hpp"

#include <functional>

#include "core/async.hpp"
#include "core/ids.hpp"
#include "core/json_read.hpp"
#include "core/json_value.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage.hpp"

// (1) At most one goal is active: the unique partial index holds it, and every write that makes
//     a goal active cancels the other active goal first in the same transaction.
// (2) Every operation that changes a goal ends with a fresh read and answers what it gives.

namespace tarvex::goal {

namespace {

using json = nlohmann::json;

constexpr std::string_view goal_columns =
    "id, title, description, status, success_criteria, plan_steps, current_step_index, blocked_reason, "
    "created_at, updated_at, completed_at";
constexpr std::string_view now_sql = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

constexpr std::string_view goal_log_target = "tarvex::goal";
constexpr storage::ListedRows listed_goals{.target = goal_log_target, .list = "goals"};

std::string select_goals(std::string_view tail)
{
    return "SELECT " + std::string(goal_columns) + " FROM agent_goals " + std::string(tail);
}

// A stored list of texts. One that does not read is refused with the label alone: the parser's
// own words go to the log with the goal's id, never into an answer.
Result<std::vector<std::string>> parse_text_list(storage::Row const& row, std::string const& text,
                                                 std::string_view label)
{
    std::string cause;
    if (auto parsed = parse_json_text(text); !parsed) {
        cause = std::move(parsed).error().message;
    } else {
        auto read = JsonRead<std::vector<std::string>>::read(*parsed);
        if (read)
            return std::move(*read);
        cause = read.error();
    }
    log::warn(goal_log_target, label, {{"goal_id", row.text_or_empty("id")}, {"error", log::Formatted{cause}}});
    return std::unexpected(AppError::validation(std::string(label)));
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

std::vector<std::string> normalized_entries(std::vector<std::string> const& entries)
{
    std::vector<std::string> kept;
    for (auto const& entry : entries) {
        auto text = trimmed(entry);
        if (!text.empty())
            kept.push_back(std::move(text));
    }
    return kept;
}

json text_list(std::vector<std::string> const& entries)
{
    json list = json::array();
    for (auto const& entry : entries)
        list.push_back(entry);
    return list;
}

template <class T>
boost::asio::awaitable<Result<T>> read_goals(storage::StorageEngine const& storage,
                                             std::function<Result<T>(storage::Connection&)> query)
{
    co_return co_await storage.read<T>(std::move(query));
}

boost::asio::awaitable<Result<AgentGoal>> set_goal_status(storage::StorageEngine const& storage, std::string id,
                                                          GoalStatus status, std::optional<std::string> reason)
{
    auto completed = status == GoalStatus::Completed ? std::string(now_sql) : std::string("NULL");
    auto sql = "UPDATE agent_goals SET status = ?, blocked_reason = ?, completed_at = " + completed +
               ", updated_at = " + std::string(now_sql) + " WHERE id = ?";
    std::vector<json> params{std::string(goal_status_word(status)), reason ? json(*reason) : json(nullptr), id};
    auto written = co_await storage.writer().exec_raw_with_params(std::move(sql), std::move(params));
    CO_TRY(written);
    co_return co_await get_goal(storage, std::move(id));
}

} // namespace

std::string_view goal_status_word(GoalStatus status)
{
    switch (status) {
    case GoalStatus::Active: return "active";
    case GoalStatus::Completed: return "completed";
    case GoalStatus::Blocked: return "blocked";
    case GoalStatus::Cancelled: return "cancelled";
    }
    return "active";
}

nlohmann::ordered_json to_ordered_json(AgentGoal const& goal)
{
    nlohmann::ordered_json value;
    value["id"] = goal.id;
    value["title"] = goal.title;
    value["description"] = text_or_null<nlohmann::ordered_json>(goal.description);
    value["status"] = goal_status_word(goal.status);
    value["successCriteria"] = goal.success_criteria;
    value["planSteps"] = goal.plan_steps;
    value["currentStepIndex"] = goal.current_step_index;
    value["blockedReason"] = text_or_null<nlohmann::ordered_json>(goal.blocked_reason);
    value["createdAt"] = goal.created_at;
    value["updatedAt"] = goal.updated_at;
    value["completedAt"] = text_or_null<nlohmann::ordered_json>(goal.completed_at);
    return value;
}

json to_json(AgentGoal const& goal) { return json(to_ordered_json(goal)); }

TextResult<GoalCreateInput> read_goal_create_input(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct GoalCreateInput"));
    // The first field that is missing or wrong ends the reading, with the reader's bare text.
    JsonRecordReader reader(value, {.record = "GoalCreateInput",
                                    .order = JsonRecordRules::Order::FirstFaultInFieldOrder,
                                    .member_text = member_reason_only});
    GoalCreateInput input;
    input.title = reader.required<std::string>("title", exact_member<std::string>);
    input.description = reader.optional<std::string>("description", exact_member<std::string>);
    input.success_criteria = reader.required<std::vector<std::string>>("successCriteria", exact_member<std::vector<std::string>>);
    input.plan_steps = reader.required<std::vector<std::string>>("planSteps", exact_member<std::vector<std::string>>);
    return reader.finish(std::move(input));
}

Result<AgentGoal> goal_from_row(storage::Row const& row)
{
    auto status = TRY(row.text("status"));
    auto criteria_text = TRY(row.text("success_criteria"));
    auto steps_text = TRY(row.text("plan_steps"));
    AgentGoal goal;
    goal.success_criteria = TRY(parse_text_list(row, criteria_text, "Goal 验收标准 JSON 已损坏"));
    goal.plan_steps = TRY(parse_text_list(row, steps_text, "Goal 计划步骤 JSON 已损坏"));
    goal.id = TRY(row.text("id"));
    goal.title = TRY(row.text("title"));
    goal.description = TRY(row.optional_text("description"));
    if (status == "active")
        goal.status = GoalStatus::Active;
    else if (status == "completed")
        goal.status = GoalStatus::Completed;
    else if (status == "blocked")
        goal.status = GoalStatus::Blocked;
    else if (status == "cancelled")
        goal.status = GoalStatus::Cancelled;
    else
        return std::unexpected(AppError::storage("error decoding column status: 非法 Goal 状态: " + status));
    goal.current_step_index = TRY(row.integer("current_step_index"));
    goal.blocked_reason = TRY(row.optional_text("blocked_reason"));
    goal.created_at = TRY(row.text("created_at"));
    goal.updated_at = TRY(row.text("updated_at"));
    goal.completed_at = TRY(row.optional_text("completed_at"));
    return goal;
}

boost::asio::awaitable<Result<AgentGoal>> create_goal(storage::StorageEngine const& storage, GoalCreateInput input)
{
    auto title = trimmed(input.title);
    if (title.empty())
        co_return std::unexpected(AppError::invalid_input("Goal 标题不能为空"));
    auto criteria = normalized_entries(input.success_criteria);
    auto steps = normalized_entries(input.plan_steps);
    if (criteria.empty() || steps.empty())
        co_return std::unexpected(AppError::invalid_input("Goal 必须包含验收标准和计划步骤"));
    auto id = new_uuid_v4();
    std::optional<std::string> description;
    if (input.description) {
        auto text = trimmed(*input.description);
        if (!text.empty())
            description = std::move(text);
    }
    std::vector<storage::SqlStatement> statements;
    // The cancel comes first: the one-active index would refuse the insert otherwise (1).
    statements.push_back({"UPDATE agent_goals SET status = 'cancelled', updated_at = " + std::string(now_sql) +
                              " WHERE status = 'active'",
                          {}});
    statements.push_back(
        {"INSERT INTO agent_goals (id, title, description, status, success_criteria, plan_steps, current_step_index, "
         "created_at, updated_at) VALUES (?, ?, ?, 'active', ?, ?, 0, " +
             std::string(now_sql) + ", " + std::string(now_sql) + ")",
         {id, title, description ? json(*description) : json(nullptr), text_list(criteria).dump(),
          text_list(steps).dump()}});
    auto written = co_await storage.writer().exec_transaction(std::move(statements));
    CO_TRY(written);
    co_return co_await get_goal(storage, std::move(id));
}

boost::asio::awaitable<Result<std::vector<AgentGoal>>> list_goals(storage::StorageEngine const& storage)
{
    std::function<Result<std::vector<AgentGoal>>(storage::Connection&)> query =
        [](storage::Connection& connection) -> Result<std::vector<AgentGoal>> {
        auto rows = TRY(connection.query(select_goals("ORDER BY datetime(updated_at) DESC, rowid DESC")));
        return storage::map_rows_leaving_out_damaged(rows, goal_from_row, listed_goals);
    };
    co_return co_await read_goals(storage, std::move(query));
}

boost::asio::awaitable<Result<std::optional<AgentGoal>>> get_active_goal(storage::StorageEngine const& storage)
{
    std::function<Result<std::optional<AgentGoal>>(storage::Connection&)> query =
        [](storage::Connection& connection) -> Result<std::optional<AgentGoal>> {
        auto rows = TRY(connection.query(select_goals("WHERE status = 'active' LIMIT 1")));
        // A damaged active goal is left out as the list leaves it out: no goal is shown active.
        auto goals = storage::map_rows_leaving_out_damaged(rows, goal_from_row, listed_goals);
        if (goals.empty())
            return std::nullopt;
        return std::move(goals.front());
    };
    co_return co_await read_goals(storage, std::move(query));
}

boost::asio::awaitable<Result<AgentGoal>> get_goal(storage::StorageEngine const& storage, std::string id)
{
    std::function<Result<AgentGoal>(storage::Connection&)> query =
        [id = std::move(id)](storage::Connection& connection) -> Result<AgentGoal> {
        std::vector<json> params{id};
        auto row = TRY(connection.query_row(select_goals("WHERE id = ?"), params));
        if (!row)
            return std::unexpected(AppError::invalid_input("Goal 不存在"));
        return goal_from_row(*row);
    };
    co_return co_await read_goals(storage, std::move(query));
}

boost::asio::awaitable<Result<AgentGoal>> update_goal_progress(storage::StorageEngine const& storage, std::string id,
                                                               std::int64_t index)
{
    if (index < 0)
        co_return std::unexpected(AppError::invalid_input("current_step_index 不能小于 0"));
    auto read = co_await get_goal(storage, id);
    auto goal = CO_TRY(std::move(read));
    if (goal.status != GoalStatus::Active)
        co_return std::unexpected(AppError::invalid_input("只能更新进行中 Goal 的进度"));
    if (static_cast<std::uint64_t>(index) >= goal.plan_steps.size())
        co_return std::unexpected(AppError::invalid_input("current_step_index 不能超过计划步骤范围"));
    // The status is tested again in the write: the goal may have stopped being active since.
    auto sql = "UPDATE agent_goals SET current_step_index = ?, updated_at = " + std::string(now_sql) +
               " WHERE id = ? AND status = 'active'";
    std::vector<json> params{index, id};
    auto changed = co_await storage.writer().exec_raw_with_params_counted(std::move(sql), std::move(params));
    auto rows = CO_TRY(std::move(changed));
    if (rows == 0)
        co_return std::unexpected(AppError::other("Goal 进度写入失败：目标已不存在或状态已变更，请刷新后重试"));
    co_return co_await get_goal(storage, std::move(id));
}

boost::asio::awaitable<Result<AgentGoal>> resume_goal(storage::StorageEngine const& storage, std::string id)
{
    auto read = co_await get_goal(storage, id);
    auto goal = CO_TRY(std::move(read));
    if (goal.status != GoalStatus::Blocked)
        co_return std::unexpected(AppError::invalid_input("只能恢复已卡住的 Goal"));
    std::vector<storage::SqlStatement> statements;
    statements.push_back({"UPDATE agent_goals SET status = 'cancelled', updated_at = " + std::string(now_sql) +
                              " WHERE status = 'active' AND id <> ?",
                          {id}});
    // Blocked is tested again in the activation: when the goal changed after the read, the whole
    // transaction rolls back and the other active goal stays active (1).
    statements.push_back({"UPDATE agent_goals SET status = 'active', blocked_reason = NULL, updated_at = " +
                              std::string(now_sql) + " WHERE id = ? AND status = 'blocked'",
                          {id}});
    std::vector<std::size_t> must_change{1};
    auto written = co_await storage.writer().exec_transaction_checked(std::move(statements), std::move(must_change));
    if (!written) {
        if (written.error().kind() == AppErrorKind::Validation)
            co_return std::unexpected(AppError::invalid_input("只能恢复已卡住的 Goal"));
        co_return std::unexpected(std::move(written).error());
    }
    co_return co_await get_goal(storage, std::move(id));
}

boost::asio::awaitable<Result<AgentGoal>> cancel_goal(storage::StorageEngine const& storage, std::string id)
{
    co_return co_await set_goal_status(storage, std::move(id), GoalStatus::Cancelled, std::nullopt);
}

boost::asio::awaitable<Result<AgentGoal>> complete_goal(storage::StorageEngine const& storage, std::string id)
{
    co_return co_await set_goal_status(storage, std::move(id), GoalStatus::Completed, std::nullopt);
}

boost::asio::awaitable<Result<AgentGoal>> block_goal(storage::StorageEngine const& storage, std::string id,
                                                     std::string reason)
{
    auto text = trimmed(reason);
    if (text.empty())
        co_return std::unexpected(AppError::invalid_input("卡点原因不能为空"));
    co_return co_await set_goal_status(storage, std::move(id), GoalStatus::Blocked, std::move(text));
}

} // namespace tarvex::goal

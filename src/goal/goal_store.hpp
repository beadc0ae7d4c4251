#pragma once
// The agent goals: one list for the whole database, at most one goal active. The store is the
// only code that reads or writes `agent_goals`; the goal commands and the agent's goal tools
// share its operations, so both see and change the goals under the same rules.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::storage {
class StorageEngine;
class Row;
} // namespace tarvex::storage

namespace tarvex::goal {

enum class GoalStatus : std::uint8_t { Active, Completed, Blocked, Cancelled };

[[nodiscard]] std::string_view goal_status_word(GoalStatus status);

struct AgentGoal {
    std::string id;
    std::string title;
    std::optional<std::string> description;
    GoalStatus status = GoalStatus::Active;
    std::vector<std::string> success_criteria;
    std::vector<std::string> plan_steps;
    std::int64_t current_step_index = 0;
    std::optional<std::string> blocked_reason;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> completed_at;
};

// The goal's JSON form in its declared key order (command answers) ...
[[nodiscard]] nlohmann::ordered_json to_ordered_json(AgentGoal const& goal);
// ... and as a value with sorted keys (the agent tools' results).
[[nodiscard]] nlohmann::json to_json(AgentGoal const& goal);

struct GoalCreateInput {
    std::string title;
    std::optional<std::string> description;
    std::vector<std::string> success_criteria;
    std::vector<std::string> plan_steps;
};

// Reads the `input` object of goal_create: a text for the reason when it does not decode, quoted
// whole in the command's invalid-argument answer.
[[nodiscard]] TextResult<GoalCreateInput> read_goal_create_input(nlohmann::json const& value);

// One row of the eleven columns.
[[nodiscard]] Result<AgentGoal> goal_from_row(storage::Row const& row);

[[nodiscard]] boost::asio::awaitable<Result<AgentGoal>> create_goal(storage::StorageEngine const& storage,
                                                                    GoalCreateInput input);
[[nodiscard]] boost::asio::awaitable<Result<std::vector<AgentGoal>>> list_goals(storage::StorageEngine const& storage);
[[nodiscard]] boost::asio::awaitable<Result<std::optional<AgentGoal>>>
get_active_goal(storage::StorageEngine const& storage);
[[nodiscard]] boost::asio::awaitable<Result<AgentGoal>> get_goal(storage::StorageEngine const& storage, std::string id);

[[nodiscard]] boost::asio::awaitable<Result<AgentGoal>>
update_goal_progress(storage::StorageEngine const& storage, std::string id, std::int64_t index);
[[nodiscard]] boost::asio::awaitable<Result<AgentGoal>> resume_goal(storage::StorageEngine const& storage, std::string id);
[[nodiscard]] boost::asio::awaitable<Result<AgentGoal>> cancel_goal(storage::StorageEngine const& storage, std::string id);
[[nodiscard]] boost::asio::awaitable<Result<AgentGoal>> complete_goal(storage::StorageEngine const& storage,
                                                                      std::string id);
[[nodiscard]] boost::asio::awaitable<Result<AgentGoal>> block_goal(storage::StorageEngine const& storage, std::string id,
                                                                   std::string reason);

} // namespace tarvex::goal

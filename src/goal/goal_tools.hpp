#pragma once
// The three tools through which an agent reports on its goal: the step it is on, that the goal
// is met, or that it cannot go on without the user. They run the goal store's own operations.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::storage {
class StorageEngine;
}

namespace tarvex::goal {

inline constexpr std::string_view goal_tool_provider = "tarvex.goal";

// The goal a call acts on: its trimmed `goal_id` when that is a non-blank string, else the
// active goal ("当前没有进行中的 Goal" without one).
[[nodiscard]] boost::asio::awaitable<Result<std::string>>
resolve_tool_goal_id(nlohmann::json const& arguments, std::shared_ptr<storage::StorageEngine const> storage);

[[nodiscard]] tools::RegisteredTool goal_update_progress_tool_definition(std::shared_ptr<storage::StorageEngine const> storage);
[[nodiscard]] tools::RegisteredTool goal_complete_tool_definition(std::shared_ptr<storage::StorageEngine const> storage);
[[nodiscard]] tools::RegisteredTool goal_block_tool_definition(std::shared_ptr<storage::StorageEngine const> storage);

} // namespace tarvex::goal

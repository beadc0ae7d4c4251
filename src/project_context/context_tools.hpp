#pragma once
// The project context tools that agents see in "tarvex.project_context": project_understand,
// project_find_risk and project_explain_change_impact. No project analysis runs here yet: a call
// answers that a project must be added first, or that the understanding service is unavailable,
// and never reads a project file. Both answers are ordinary results, so the model carries on.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::project_context {

class LocalProjectPermissionState;

inline constexpr std::string_view project_context_tool_source = "tarvex.project_context";

// The three tools in registration order, each with a handler that holds its own share of the
// permission state.
[[nodiscard]] std::vector<tools::RegisteredTool>
project_context_tools(std::shared_ptr<LocalProjectPermissionState const> const& projects);

// {"message","status":"no_project"} while no root is allowed, else the "unavailable" notice for
// the task.
[[nodiscard]] nlohmann::json run_project_context_tool(LocalProjectPermissionState const& projects, std::string task);

// Registers the three tools in order; the first failure ends it, and what registered before stays.
[[nodiscard]] boost::asio::awaitable<Result<void>>
register_project_context_tools(tools::ToolRegistry& registry, std::shared_ptr<LocalProjectPermissionState const> projects);

} // namespace tarvex::project_context

#pragma once
// The host tool methods of the control protocol on top of the server's host-tool adapter: the
// catalog's check and order, ranked search, direct-intent routing, checked calls with the
// process-wide browser serialisation, cancel, and approval decisions.

#include <cstdint>
#include <vector>

#include "agent_control/frames.hpp"
#include "agent_control/handlers.hpp"
#include "agent_control/params.hpp"

namespace tarvex::agent_control {

struct ControlServerState;

// "unsafe host tool descriptor" (validation) unless the entry keeps to the known namespaces,
// words and limits.
[[nodiscard]] Result<void> validate_host_tool_descriptor(tools::CapabilityCatalogEntry const& entry);
[[nodiscard]] std::uint64_t tool_search_score(tools::CapabilityCatalogEntry const& entry,
                                              std::vector<std::string> const& terms);

// {"tools": [...]}, written once per catalogue generation when the adapter tells its generation.
[[nodiscard]] Task<ControlResult> list_tools_method(ControlServerState& server);
[[nodiscard]] Task<json> search_tools_method(ControlServerState& server, ToolSearchParams params);
[[nodiscard]] Task<json> route_tool_method(ControlServerState& server, ToolRouteParams params);
[[nodiscard]] Task<json> call_tool_method(ControlServerState& server, ToolCallParams params);
[[nodiscard]] Task<json> cancel_tool_method(ControlServerState& server, ToolCancelParams params);
[[nodiscard]] Task<json> approval_decision_method(ControlServerState& server, ToolApprovalDecisionParams params);

} // namespace tarvex::agent_control

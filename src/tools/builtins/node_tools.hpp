#pragma once
// The agent's node tools: `list_nodes` names the preinstalled workflow nodes, and `create_rule`
// stores a rule draft for one of them, unconfirmed, until the user confirms it.

#include <array>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "storage/storage.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::tools {

inline constexpr std::array<std::string_view, 10> PREINSTALLED_NODE_IDS = {
    "document_ingest", "document_to_markdown", "record_classify",  "record_review",   "record_export",
    "table_extract",   "analysis_summary",     "analysis_trends", "workflow_router", "approval_ingest"};

// A draft's priority when the agent gives none in range.
inline constexpr std::int32_t rule_draft_default_priority = 100;

// {"count": 10, "nodes": [...]}, whatever the arguments.
[[nodiscard]] nlohmann::json run_list_nodes_tool(nlohmann::json const& arguments);
// Checks the node id against the list, stores the draft in node_rules and answers it queued.
// Errors: internal for a missing or unknown node id; the storage error of the write.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
run_create_rule_tool(storage::WriteActorHandle writer, nlohmann::json arguments);

[[nodiscard]] RegisteredTool list_nodes_tool_definition();
[[nodiscard]] RegisteredTool create_rule_tool_definition(storage::WriteActorHandle writer);

} // namespace tarvex::tools

#pragma once
// Publication of a server's tools in the tool registry: which tools the server's policy
// publishes and whether each asks for approval, one model-facing alias per tool (the whole list
// refused when two collide), and the handler that calls the tool on the server and frames its
// answer.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mcp/mcp_connections.hpp"
#include "tools/registry/tool_registry.hpp"

namespace tarvex::mcp {

enum class McpPolicyDecision : std::uint8_t { NotPublished, Published, PublishedWithApproval };

[[nodiscard]] McpPolicyDecision mcp_tool_policy_decision(McpToolSecurityPolicy policy, McpDiscoveredTool const& tool);

// ASCII letters lowered, digits kept, every run of other characters one "_", "_" trimmed;
// "unknown" when nothing is left.
[[nodiscard]] std::string sanitize_mcp_alias_part(std::string_view text);
// "mcp__" + server part + "__" + tool part, cut to 128 characters.
[[nodiscard]] std::string mcp_tool_alias(std::string_view server_name, std::string_view tool_name);
// The aliases of the published tools in list order, or the validation failure of an alias that
// breaks the tool name contract or collides with an earlier one.
[[nodiscard]] Result<std::vector<std::string>> check_mcp_tool_aliases(std::string_view server_name,
                                                                      std::vector<McpDiscoveredTool> const& tools,
                                                                      McpToolSecurityPolicy policy);

// Checks every alias first (a failure registers nothing), then registers the published tools
// one by one; the first registry error ends it, the tools before it staying registered.
[[nodiscard]] boost::asio::awaitable<Result<void>>
register_mcp_discovered_tools(std::string server_name, std::optional<std::string> server_version,
                              std::vector<McpDiscoveredTool> tools, McpToolSecurityPolicy policy,
                              std::shared_ptr<McpLiveConnections> connections,
                              std::shared_ptr<tools::ToolRegistry> registry);

// The tool's output: the content in JSON form with "isError" false, marked untrusted when asked;
// an error answer fails with its texts.
[[nodiscard]] Result<nlohmann::json> wrap_untrusted_tool_result(McpCallResult const& result, bool untrusted);

struct McpToolHandlerState {
    std::string server_name;
    std::string tool_name; // as the server knows it
    std::shared_ptr<McpLiveConnections> connections;
    McpToolSecurityPolicy policy = McpToolSecurityPolicy::AllAsk;
};

// Calls the tool on the server's live connection, holding the map's read lock for the call.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
run_mcp_tool_handler(std::shared_ptr<McpToolHandlerState const> state, nlohmann::json arguments);

} // namespace tarvex::mcp

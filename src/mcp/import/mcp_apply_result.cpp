#include "mcp/import/mcp_apply_result.hpp"

#include <array>

namespace tarvex::mcp {

std::string_view mcp_server_apply_status_text(McpServerApplyStatus status)
{
    static constexpr std::array<std::string_view, 4> texts{"draft", "needs_config", "failed", "enabled"};
    return texts.at(static_cast<std::size_t>(status));
}

nlohmann::ordered_json to_json(McpServerApplyResult const& result)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["pluginId"] = result.plugin_id;
    out["status"] = mcp_server_apply_status_text(result.status);
    out["toolCount"] = result.tool_count;
    if (result.failure)
        out["failure"] = mcp_import_failure_json(*result.failure);
    return out;
}

McpServerApplyResult mcp_import_failed_result(std::string plugin_id, McpImportFailure failure)
{
    return {std::move(plugin_id), McpServerApplyStatus::Failed, 0, std::move(failure)};
}

} // namespace tarvex::mcp

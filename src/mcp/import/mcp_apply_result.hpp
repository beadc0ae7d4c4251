#pragma once
// One row per server of an applied preview: its outcome and, when something failed, the failure
// record. "enabled" with a failure means the earlier enabled configuration was kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "mcp/import/mcp_import_error.hpp"

namespace tarvex::mcp {

enum class McpServerApplyStatus : std::uint8_t { Draft, NeedsConfig, Failed, Enabled };

[[nodiscard]] std::string_view mcp_server_apply_status_text(McpServerApplyStatus status);

struct McpServerApplyResult {
    std::string plugin_id;
    McpServerApplyStatus status = McpServerApplyStatus::Failed;
    std::uint32_t tool_count = 0;
    std::optional<McpImportFailure> failure;
};

// {"pluginId","status","toolCount"} and "failure" last, only when there is one.
[[nodiscard]] nlohmann::ordered_json to_json(McpServerApplyResult const& result);

// Status failed, no tools, the failure given.
[[nodiscard]] McpServerApplyResult mcp_import_failed_result(std::string plugin_id, McpImportFailure failure);

} // namespace tarvex::mcp

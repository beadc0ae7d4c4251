#pragma once
// The readiness checklist of one plugin before it is enabled: seven checks (six for a
// configuration not imported from a file) and two verdicts. The judgement never fails and
// changes nothing.

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "mcp/launch/mcp_child_launch.hpp"
#include "mcp/lifecycle/mcp_plugin_store.hpp"

namespace tarvex::mcp {

enum class McpReadinessCheckStatus : std::uint8_t { Done, NeedsAction, Blocked };

struct McpReadinessCheck {
    std::string key;
    std::string label;
    McpReadinessCheckStatus status = McpReadinessCheckStatus::Done;
    std::string help;
};

struct McpEnableReadiness {
    std::string plugin_id;
    bool configuration_ready = false;
    bool runtime_enable_available = false;
    std::vector<McpReadinessCheck> checklist;
};
// {"pluginId", "configurationReady", "runtimeEnableAvailable", "checklist": [{"key", "label",
// "status", "help"}]}.
[[nodiscard]] nlohmann::ordered_json mcp_enable_readiness_json(McpEnableReadiness const& readiness);

// The managed browser needs a Chrome or the Debian Chromium; the program it would miss, if any.
[[nodiscard]] std::optional<std::string> missing_managed_browser();

// `missing_browser` is missing_managed_browser()'s answer, asked only for the browser plugin.
[[nodiscard]] McpEnableReadiness assess_mcp_enable_readiness(McpCatalogEntry const& entry,
                                                             ManagedNpxLaunch const* launch,
                                                             std::optional<McpLaunchConfig> const& stored,
                                                             McpConfigDraft const& draft, McpAuthEvidence evidence,
                                                             std::optional<std::string> const& missing_browser);

} // namespace tarvex::mcp

#pragma once
// What the MCP plugin lifecycle needs of the MCP market: the market's event ring, the classification of enable failures and a few small rules shared by
// the market commands and the lifecycle.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "mcp/import/mcp_import_error.hpp"
#include "plugin_market/bundle_mcp_server.hpp"

namespace tarvex::mcp {

inline constexpr std::size_t mcp_market_event_capacity = 100;

struct McpMarketEvent {
    std::uint64_t occurred_at_ms = 0;
    std::string action;
    std::string plugin_id; // empty: no plugin
    std::string status;
    std::string message;
};

// Appends to the program's ring of the last 100 market events, dropping the oldest.
void record_mcp_market_event(std::string_view action, std::string_view plugin_id, std::string_view status,
                             std::string_view message);
// The ring, oldest first.
[[nodiscard]] std::vector<McpMarketEvent> mcp_market_events();
// The newest `limit` events, newest first.
[[nodiscard]] std::vector<McpMarketEvent> recent_mcp_market_events(std::size_t limit);
// {"occurredAtMs", "action", "pluginId" (null without a plugin), "status", "message"}.
[[nodiscard]] nlohmann::ordered_json mcp_market_event_json(McpMarketEvent const& event);

// Sorts the failure text of an enable or connect attempt by the words it contains; the wording
// of the lifecycle's texts is this function's interface. A fresh incident id each call.
[[nodiscard]] McpImportFailure classify_mcp_enable_failure(std::string_view text);

// At least 7 bytes and beginning "bundle-", case-sensitive.
[[nodiscard]] bool is_bundle_mcp_plugin_id(std::string_view plugin_id);
// The placeholder test is the bundle declarations' own, so that readiness and activation agree.
using plugin_market::is_placeholder_value;

} // namespace tarvex::mcp

#pragma once
// The ring of the last market events that the market's event list shows. It lives with the
// lifecycle, the lowest of its writers: enables, disables and reconnections are recorded here,
// drafts, registry syncs and preflights by the market above.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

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

} // namespace tarvex::mcp

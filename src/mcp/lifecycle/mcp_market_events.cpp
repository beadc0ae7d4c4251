#include "mcp/lifecycle/mcp_market_events.hpp"

#include <deque>
#include <mutex>

#include "core/time_text.hpp"

namespace tarvex::mcp {

namespace {

struct MarketEventRing {
    std::mutex mutex;
    std::deque<McpMarketEvent> events;
};

MarketEventRing& market_event_ring()
{
    // Never destroyed: events may be recorded while the program exits.
    static auto* ring = new MarketEventRing;
    return *ring;
}

} // namespace

void record_mcp_market_event(std::string_view action, std::string_view plugin_id, std::string_view status,
                             std::string_view message)
{
    McpMarketEvent event{static_cast<std::uint64_t>(unix_millis_now()), std::string(action), std::string(plugin_id),
                         std::string(status), std::string(message)};
    auto& ring = market_event_ring();
    std::lock_guard lock(ring.mutex);
    ring.events.push_back(std::move(event));
    while (ring.events.size() > mcp_market_event_capacity)
        ring.events.pop_front();
}

std::vector<McpMarketEvent> mcp_market_events()
{
    auto& ring = market_event_ring();
    std::lock_guard lock(ring.mutex);
    return {ring.events.begin(), ring.events.end()};
}

std::vector<McpMarketEvent> recent_mcp_market_events(std::size_t limit)
{
    auto& ring = market_event_ring();
    std::lock_guard lock(ring.mutex);
    std::vector<McpMarketEvent> out;
    for (auto it = ring.events.rbegin(); it != ring.events.rend() && out.size() < limit; ++it)
        out.push_back(*it);
    return out;
}

nlohmann::ordered_json mcp_market_event_json(McpMarketEvent const& event)
{
    nlohmann::ordered_json value;
    value["occurredAtMs"] = event.occurred_at_ms;
    value["action"] = event.action;
    value["pluginId"] = event.plugin_id.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(event.plugin_id);
    value["status"] = event.status;
    value["message"] = event.message;
    return value;
}

} // namespace tarvex::mcp

#include "mcp/market/mcp_market.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "core/text.hpp"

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

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_module_name(std::string_view name)
{
    if (name.empty() || name.size() > 128)
        return false;
    for (char c : name) {
        bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// " module=NAME" first, else "No module named 'NAME'".
std::optional<std::string> missing_module_name(std::string_view text)
{
    std::string_view name;
    if (auto marker = text.find(" module="); marker != std::string_view::npos) {
        auto rest = text.substr(marker + 8);
        auto start = rest.find_first_not_of(" \t\r\n");
        rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
        name = rest.substr(0, rest.find_first_of(" \t\r\n"));
    } else if (auto quoted = text.find("No module named '"); quoted != std::string_view::npos) {
        auto rest = text.substr(quoted + 17);
        auto end = rest.find('\'');
        if (end == std::string_view::npos)
            return std::nullopt;
        name = rest.substr(0, end);
    } else {
        return std::nullopt;
    }
    if (!is_module_name(name))
        return std::nullopt;
    return std::string(name);
}

} // namespace

void record_mcp_market_event(std::string_view action, std::string_view plugin_id, std::string_view status,
                             std::string_view message)
{
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    McpMarketEvent event{ms < 0 ? 0 : static_cast<std::uint64_t>(ms), std::string(action), std::string(plugin_id),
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

McpImportFailure classify_mcp_enable_failure(std::string_view text)
{
    McpImportFailure failure;
    if (contains(text, "缺少必填配置") || contains(text, "密钥不存在") || contains(text, "OAuth 授权") ||
        contains(text, "认证要求尚未"))
        failure = new_mcp_import_error(DesktopErrorCode::Mcp6001, "configuration", "credential_missing", false);
    else if (contains(text, "tools/list"))
        failure = new_mcp_import_error(DesktopErrorCode::Mcp6003, "tools_list", "tool_discovery", true);
    else if (contains(text, "初始化") || contains(text, "initialize"))
        failure = new_mcp_import_error(DesktopErrorCode::Mcp6003, "initialize", "protocol_handshake", true);
    else if (contains(text, "No module named"))
        failure = new_mcp_import_error(DesktopErrorCode::Mcp6002, "process_startup", "dependency_missing", true);
    else
        failure = new_mcp_import_error(DesktopErrorCode::Mcp6002, "process_startup",
                                       contains(text, "dependency_missing") ? "dependency_missing" : "process_startup",
                                       true);
    if (auto module = missing_module_name(text))
        failure.safe_params.emplace("moduleName", std::move(*module));
    return failure;
}

bool is_bundle_mcp_plugin_id(std::string_view plugin_id)
{
    return plugin_id.size() >= 7 && plugin_id.starts_with("bundle-");
}

} // namespace tarvex::mcp

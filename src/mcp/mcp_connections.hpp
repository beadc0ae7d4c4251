#pragma once
// What the MCP connection manager shares with the tool registry: the tools a server lists, the
// result of a tool call, and the map of live connections that tool calls go through.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_shared_mutex.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::mcp {

// One tool of a server's tools/list answer.
struct McpDiscoveredTool {
    std::string name;
    std::string description; // empty when the server gave none
    nlohmann::json input_schema;
    std::optional<bool> read_only_hint;
    std::optional<bool> destructive_hint;
    std::optional<bool> idempotent_hint;
};

// Which of a server's tools are published: all, each asking for approval unless the server
// marks it harmless, or only the fixed browser tools.
enum class McpToolSecurityPolicy : std::uint8_t { AllAsk, BrowserScoped };

struct McpTextContent {
    std::string text;
};
struct McpImageContent {
    std::string data;
    std::string mime_type;
};
struct McpResourceContent {
    std::string uri;
    std::optional<std::string> text;
};
using McpContent = std::variant<McpTextContent, McpImageContent, McpResourceContent>;

struct McpCallResult {
    std::vector<McpContent> content;
    bool is_error = false;
};

// The texts of the text items and of the resource items that carry one, in order.
[[nodiscard]] std::vector<std::string_view> collect_mcp_result_text(std::vector<McpContent> const& content);

struct McpServerConfig;

// A server's tool list past the discovery's limits (too many tools, or too large).
inline constexpr std::string_view mcp_discovery_limits_text = "MCP tools/list response exceeds discovery safety limits";

// What a server said of itself in the initialize handshake.
struct McpServerInfo {
    std::string name;
    std::string version;
    nlohmann::json capabilities; // null when the server sent none we could read
};

// One server's connection. The manager connects, lists and closes it; tool calls only call.
class McpConnection {
public:
    virtual ~McpConnection() = default;
    // Calls the tool by the name the server knows it under.
    [[nodiscard]] virtual boost::asio::awaitable<Result<McpCallResult>> call_tool(std::string name,
                                                                                 nlohmann::json arguments) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<Result<McpServerInfo>> connect(McpServerConfig const& config);
    [[nodiscard]] virtual boost::asio::awaitable<Result<std::vector<McpDiscoveredTool>>> list_tools();
    // The holder discards the object afterwards whatever the outcome.
    [[nodiscard]] virtual boost::asio::awaitable<Result<void>> close();
    // Ends a local server's process tree, whatever else holds the connection; safe from any
    // thread. Nothing for a remote server.
    [[nodiscard]] virtual boost::asio::awaitable<void> end_process_tree();
    // What calls met when the connection could not be brought back (a new session or a new
    // process failed too), or none while calls reach the server.
    [[nodiscard]] virtual std::optional<std::string> lost_reason() const;
    // Told the server's name whenever lost_reason changes; the manager sets it on what it makes.
    virtual void watch_health(std::function<void(std::string const& server_name)> changed);
};

// Server name -> live connection. Tool calls read it for their whole duration; the manager's
// changes take the write lock.
struct McpLiveConnections {
    explicit McpLiveConnections(Runtime& runtime) : lock(runtime) {}

    AsyncSharedMutex lock;
    std::map<std::string, std::shared_ptr<McpConnection>, std::less<>> connections; // under `lock`
};

} // namespace tarvex::mcp

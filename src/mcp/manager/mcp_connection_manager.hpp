#pragma once
// The MCP connection manager: one live connection per server name, each live server's tools
// registered under the tool source "mcp:" + name, and servers brought into service in two
// phases (discover and stage, then activate or roll back) so that a failure never leaves half a
// server behind.
//
// (1) Callers hold `mutex` for a whole lifecycle step; the manager's operations never take it.
// (2) The connections lock is taken only around a map change or membership test, never across an
//     await; a tool call holds it for reading for its whole run, so a writer waits for calls.
// (3) Every undo step runs whatever the earlier ones gave; the failed ones are reported together.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "mcp/mcp_connections.hpp"
#include "mcp/mcp_server_config.hpp"

namespace tarvex::tools {
class ToolRegistry;
}

namespace tarvex::mcp {

inline constexpr std::size_t mcp_discovery_max_tools = 512;
inline constexpr std::size_t mcp_discovery_max_list_bytes = 1'048'576;

// "mcp:" + server name.
[[nodiscard]] std::string mcp_tool_source_key(std::string_view server_name);

// A registered tool as discovery sees it: its source key, none when its source has none.
struct McpFoundTool {
    std::optional<std::string> source_key;
};

// What the manager does to the tool registry. The program's is the registry itself; tests put a
// double in front of it that fails chosen steps.
class McpToolRegistryPort {
public:
    virtual ~McpToolRegistryPort() = default;
    [[nodiscard]] virtual boost::asio::awaitable<Result<void>> withhold_tool_source(std::string key) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<Result<void>> publish_tool_source(std::string key) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<Result<void>> unregister_tool_source(std::string key) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<Result<void>> unregister_tool(std::string name) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<Result<void>>
    register_tools(std::string server_name, std::string server_version, std::vector<McpDiscoveredTool> tools,
                   McpToolSecurityPolicy policy, std::shared_ptr<McpLiveConnections> connections) = 0;
    // Among visible tools only: a tool of a withheld source is not found.
    [[nodiscard]] virtual boost::asio::awaitable<Result<std::optional<McpFoundTool>>> find_tool(std::string alias) = 0;
};

// The port over the program's tool registry.
class McpRegistryPort : public McpToolRegistryPort {
public:
    explicit McpRegistryPort(std::shared_ptr<tools::ToolRegistry> registry) : registry_(std::move(registry)) {}
    boost::asio::awaitable<Result<void>> withhold_tool_source(std::string key) override;
    boost::asio::awaitable<Result<void>> publish_tool_source(std::string key) override;
    boost::asio::awaitable<Result<void>> unregister_tool_source(std::string key) override;
    boost::asio::awaitable<Result<void>> unregister_tool(std::string name) override;
    boost::asio::awaitable<Result<void>> register_tools(std::string server_name, std::string server_version,
                                                        std::vector<McpDiscoveredTool> tools,
                                                        McpToolSecurityPolicy policy,
                                                        std::shared_ptr<McpLiveConnections> connections) override;
    boost::asio::awaitable<Result<std::optional<McpFoundTool>>> find_tool(std::string alias) override;
    [[nodiscard]] std::shared_ptr<tools::ToolRegistry> const& registry() const { return registry_; }

private:
    std::shared_ptr<tools::ToolRegistry> registry_;
};

// Makes a new, unconnected connection.
using McpConnectionFactory = std::function<std::shared_ptr<McpConnection>()>;

// Every connection the manager made that is still alive, live or under discovery, so that exit
// can end their process trees without waiting for any lock, tool call or discovery.
class McpConnectionTracker {
public:
    void track(std::shared_ptr<McpConnection> const& connection);
    // Ends every tree at once and waits for those ends only, at most `bound` in all: the runtime
    // stops right after the exit hooks, so an end left to run later would never run.
    void end_all_trees(Runtime& runtime, std::chrono::milliseconds bound);

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<McpConnection>> connections_;
};

// Hears of every connection the manager made whose calls stopped, or started again, reaching
// its server. What keeps the servers' status (the plugin lifecycle, above this folder) sets the
// listener; until then the news goes nowhere. The listener runs inside the call: it must not wait.
class McpHealthHook {
public:
    void listen(std::function<void(std::string const& server_name)> listener);
    void changed(std::string const& server_name) const;

private:
    mutable std::mutex mutex_;
    std::function<void(std::string const&)> listener_;
};

// What is registered for one live server: enough to register its tools again.
struct McpRegistrationSnapshot {
    McpServerInfo server_info;
    std::vector<McpDiscoveredTool> tools; // all of them, in tools/list order
    McpToolSecurityPolicy tool_security_policy = McpToolSecurityPolicy::AllAsk;
};

struct McpPreparedConnection {
    McpServerInfo server_info;
    std::shared_ptr<McpConnection> connection;
    std::vector<McpDiscoveredTool> tools;
};

struct McpStagedReplacement {
    std::string server_name;
    McpServerInfo server_info;
    std::uint32_t tool_count = 0; // callers roll back a replacement of 0
    McpRegistrationSnapshot new_registration;
    std::optional<McpRegistrationSnapshot> previous_registration;
    std::shared_ptr<McpConnection> new_connection;
};

class McpConnectionManager {
public:
    McpConnectionManager(Runtime& runtime, std::shared_ptr<McpToolRegistryPort> registry, McpConnectionFactory factory);

    AsyncMutex mutex; // (1)
    std::shared_ptr<McpLiveConnections> connections;
    std::shared_ptr<McpToolRegistryPort> registry;
    std::map<std::string, McpRegistrationSnapshot, std::less<>> registrations; // under `mutex`
    std::shared_ptr<McpConnectionTracker> tracker;
    std::shared_ptr<McpHealthHook> health;
    McpConnectionFactory factory; // tracks what it makes and tells `health` of it
};

// The program's manager: client connections on `runtime`, tracked for exit.
[[nodiscard]] std::shared_ptr<McpConnectionManager> make_mcp_connection_manager(Runtime& runtime,
                                                                               std::shared_ptr<tools::ToolRegistry> registry);

// Compact JSON of a tool list as the size limit measures it.
[[nodiscard]] Result<std::string> encode_mcp_tool_list(std::vector<McpDiscoveredTool> const& tools);

// In the map's order; never fails.
[[nodiscard]] boost::asio::awaitable<std::vector<std::string>> list_mcp_server_names(McpConnectionManager& manager);
[[nodiscard]] boost::asio::awaitable<Result<McpCallResult>>
call_mcp_server_tool(McpConnectionManager& manager, std::string server_name, std::string tool_name,
                     nlohmann::json arguments);
[[nodiscard]] boost::asio::awaitable<Result<void>> unregister_mcp_server(McpConnectionManager& manager,
                                                                        std::string server_name);

// Opens a connection and vets its tools; changes nothing. Every failure closes the connection.
[[nodiscard]] boost::asio::awaitable<Result<McpPreparedConnection>>
discover_mcp_tools(std::shared_ptr<McpToolRegistryPort> registry, McpConnectionFactory factory, McpServerConfig config);

[[nodiscard]] boost::asio::awaitable<Result<McpStagedReplacement>>
replace_mcp_server(McpConnectionManager& manager, McpPreparedConnection prepared, McpServerConfig config);
[[nodiscard]] boost::asio::awaitable<Result<McpStagedReplacement>> prepare_mcp_replacement(McpConnectionManager& manager,
                                                                                          McpServerConfig config);
[[nodiscard]] boost::asio::awaitable<Result<void>> activate_mcp_connection(McpConnectionManager& manager,
                                                                          McpStagedReplacement staged);
[[nodiscard]] boost::asio::awaitable<Result<void>> rollback_mcp_replacement(McpConnectionManager& manager,
                                                                           McpStagedReplacement staged);

} // namespace tarvex::mcp

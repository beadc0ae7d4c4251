#pragma once
// The connection object of one MCP server: connect, list its tools, call them, close. It hides
// which transport reaches the server: a child over its standard streams, legacy SSE or
// streamable HTTP; the remote ones only under the remote address policy.
//
// (1) connect and close need exclusive access (the connection manager's lock); list and call
//     only read the object and may run together.
// (2) Releasing the object never waits: a stdio server's tree is ended in the background and
//     the running service is cancelled, which closes its transport.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "mcp/client/remote_address_policy.hpp"
#include "mcp/client/transport.hpp"
#include "mcp/mcp_connections.hpp"
#include "mcp/mcp_server_config.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::mcp::client {

class McpClientService;
class ProcessTreeGuard;

using McpToolInfo = McpDiscoveredTool;
using McpToolCallResult = McpCallResult;
using McpToolContent = McpContent;

// The time limits of a connection. Tests shorten them; the program uses the defaults.
struct McpTimingPolicy {
    std::chrono::milliseconds stdio_handshake{30'000};
    std::chrono::milliseconds package_runner_handshake{180'000}; // commands "npx" and "uvx"
    std::chrono::milliseconds list_budget{30'000};
    std::chrono::milliseconds sse_handshake{30'000};
    // Streamable HTTP: one budget over at most three attempts, with these pauses between them.
    std::chrono::milliseconds http_budget{30'000};
    std::chrono::milliseconds first_backoff{250};
    std::chrono::milliseconds second_backoff{1000};
    std::chrono::milliseconds dns_limit{30'000};
    // Legacy SSE: the wait for the stream's answer head, and each POST.
    std::chrono::milliseconds sse_head_limit{30'000};
    std::chrono::milliseconds sse_post_limit{30'000};
    // The best-effort removal of a streamable HTTP session on close.
    std::chrono::milliseconds http_session_delete{3000};
    std::chrono::milliseconds call_limit{120'000};
    // Close of a stdio server: exit waits after its input closed, after the tree end, after a
    // second try; the standard-error reader; a send that holds the writer lock.
    std::chrono::milliseconds close_first_wait{3000};
    std::chrono::milliseconds close_second_wait{2000};
    std::chrono::milliseconds close_third_wait{5000};
    std::chrono::milliseconds close_reader_wait{1000};
    std::chrono::milliseconds close_writer_lock_wait{3000};
    // How long a stopping service still sends answers in flight.
    std::chrono::milliseconds grace_after_end_of_stream{5000};
    std::chrono::milliseconds grace_after_cancel{2000};
};

using McpServerInfo = mcp::McpServerInfo;

// The re-authorisation hint added to call failures on streamable HTTP connections that carry an
// OAuth grant.
inline constexpr std::string_view mcp_reauthorize_hint =
    "；若为 OAuth 授权插件，access token 可能已过期，请在插件详情里重新授权。";
// How often in a row a stdio server whose process ended is started again at a call.
inline constexpr int mcp_max_restarts_in_a_row = 3;

class McpClientConnection final : public McpConnection {
public:
    // `resolver` looks up remote hosts (the platform's when empty); tests pass a stub.
    explicit McpClientConnection(Runtime& runtime, McpTimingPolicy timing = {}, RemoteMcpResolver resolver = {});
    ~McpClientConnection() override; // (2)
    McpClientConnection(McpClientConnection const&) = delete;
    McpClientConnection& operator=(McpClientConnection const&) = delete;

    [[nodiscard]] boost::asio::awaitable<Result<McpServerInfo>> connect_mcp_server(McpServerConfig const& config);
    [[nodiscard]] boost::asio::awaitable<Result<void>> close_mcp_connection();
    [[nodiscard]] boost::asio::awaitable<Result<std::vector<McpToolInfo>>> list_mcp_tools() const;
    [[nodiscard]] boost::asio::awaitable<Result<McpToolCallResult>> call_mcp_tool(std::string name,
                                                                                 nlohmann::json arguments) const;
    [[nodiscard]] bool is_connected() const { return connected_; }
    [[nodiscard]] std::string_view server_name() const { return server_name_; }

    [[nodiscard]] boost::asio::awaitable<Result<McpCallResult>> call_tool(std::string name,
                                                                         nlohmann::json arguments) override;
    [[nodiscard]] boost::asio::awaitable<Result<McpServerInfo>> connect(McpServerConfig const& config) override;
    [[nodiscard]] boost::asio::awaitable<Result<std::vector<McpDiscoveredTool>>> list_tools() override;
    [[nodiscard]] boost::asio::awaitable<Result<void>> close() override;
    [[nodiscard]] std::optional<std::string> lost_reason() const override;
    void watch_health(std::function<void(std::string const& server_name)> changed) override;
    [[nodiscard]] boost::asio::awaitable<void> end_process_tree() override;

private:
    struct Connected;
    [[nodiscard]] boost::asio::awaitable<Result<Connected>> connect_stdio(McpServerConfig const& config,
                                                                         McpStdioTransport const& transport) const;
    [[nodiscard]] boost::asio::awaitable<Result<Connected>> connect_sse(McpSseTransport const& transport) const;
    [[nodiscard]] boost::asio::awaitable<Result<Connected>>
    connect_streamable(McpStreamableHttpTransport const& transport) const;
    [[nodiscard]] boost::asio::awaitable<Result<Connected>> connect_transport(McpServerConfig const& config) const;
    [[nodiscard]] std::chrono::milliseconds backoff(int attempt) const;
    [[nodiscard]] std::shared_ptr<McpClientService> current_service() const;
    // A new service in place of `used` (a new session, or a new process of a stdio server), or
    // the one another call put there meanwhile.
    [[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<McpClientService>>>
    renew(std::shared_ptr<McpClientService> used) const;
    // Records whether calls reach the server and tells the watcher when that changed.
    void note_health(std::optional<std::string> lost) const;

    Runtime& runtime_;
    McpTimingPolicy timing_;
    RemoteMcpResolver resolver_;
    std::string server_name_;
    std::optional<McpServerConfig> config_;
    // Calls renew the service while others run: the two handles change under this lock only.
    mutable std::mutex service_mutex_;
    mutable std::shared_ptr<McpClientService> service_;
    mutable std::shared_ptr<ProcessTreeGuard> process_guard_;
    mutable std::unique_ptr<AsyncMutex> renewal_;
    // Starts of a stdio server since its last answered call.
    mutable std::atomic<int> restarts_in_a_row_{0};
    mutable std::mutex health_mutex_;
    mutable std::optional<std::string> lost_;
    std::function<void(std::string const&)> health_watcher_;
    // Only an OAuth grant expires: the hint of call failures is for its connections.
    bool oauth_transport_ = false;
    // The same guard for end_process_tree, which may come from another thread (exit).
    mutable std::mutex exit_guard_mutex_;
    mutable std::weak_ptr<ProcessTreeGuard> exit_guard_;
    bool connected_ = false;
};

// The content blocks of a tools/call answer as the three kinds we keep; other blocks become
// their JSON text without annotations. None when a block is not a content block.
[[nodiscard]] std::optional<std::vector<McpToolContent>> convert_mcp_tool_content(nlohmann::json content);

// One tool of a tools/list answer; none when it is not a tool.
[[nodiscard]] std::optional<McpToolInfo> to_mcp_tool_info(nlohmann::json const& tool);

} // namespace tarvex::mcp::client

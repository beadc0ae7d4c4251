#pragma once
// The MCP protocol client: JSON-RPC 2.0 over any McpClientTransport. One service task per
// connection reads the server's messages, answers its pings, hands each answer to the request
// that waits for it, and closes the transport when the connection ends.
//
// (1) The service task, every send and the transport run on the connection's strand; requests
//     may come from any task. `pending_` is the only state both sides touch, under its mutex.
// (2) A request's id is registered before its message is sent, so an answer can never arrive
//     for an id nobody waits on; the waiter removes it on every way out.
// (3) Sends are tasks of their own and never cancelled part-way, so a caller that gives up
//     cannot leave half a line on the wire.
// (4) A request given up before its answer (its limit passed, or its caller was cancelled) is
//     followed by notifications/cancelled for its id, on every transport; initialize never is.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/json.hpp"
#include "core/oneshot.hpp"
#include "core/result.hpp"
#include "mcp/client/transport.hpp"

namespace tarvex::mcp::client {

// The protocol version we offer, and those we accept in the server's answer.
inline constexpr std::string_view mcp_protocol_version = "2025-11-25";
inline constexpr std::string_view mcp_accepted_protocol_versions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                      "2024-11-05"};
inline constexpr std::string_view mcp_client_name = "tarvex";

// How long a stopping service still waits for its own sends (answers to the server's requests).
struct ServiceGrace {
    std::chrono::milliseconds after_end_of_stream{5000};
    std::chrono::milliseconds after_cancel{2000};
};

class McpClientService : public std::enable_shared_from_this<McpClientService> {
public:
    // Starts the service task on `strand`; it owns the transport from now on.
    [[nodiscard]] static std::shared_ptr<McpClientService> start(boost::asio::any_io_executor strand,
                                                                 std::unique_ptr<McpClientTransport> transport,
                                                                 ServiceGrace grace = {});
    ~McpClientService();
    McpClientService(McpClientService const&) = delete;
    McpClientService& operator=(McpClientService const&) = delete;

    // Sends a request and waits for its answer's result. Past `limit`, counted from the start of
    // the send, the request is given up and the server is told with notifications/cancelled,
    // reason "request timeout"; a request whose caller is cancelled first is followed by the
    // same notification with reason "request cancelled" (initialize is never cancelled). When
    // the transport refused the send, `failure` (if given) receives the transport's own error
    // and what it means, which the renewal and the retry rules of remote servers judge.
    [[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
    request(std::string method, nlohmann::json params, std::optional<std::chrono::milliseconds> limit,
            std::optional<McpTransportFailure>* failure);
    // The same with limit and failure at their default: a coroutine takes no defaulted argument.
    [[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>> request(std::string method, nlohmann::json params)
    {
        return request(std::move(method), std::move(params), std::nullopt, nullptr);
    }
    // The same with failure at its default: a coroutine takes no defaulted argument.
    [[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
    request(std::string method, nlohmann::json params, std::optional<std::chrono::milliseconds> limit)
    {
        return request(std::move(method), std::move(params), std::move(limit), nullptr);
    }
    [[nodiscard]] boost::asio::awaitable<Result<void>> notify(std::string method,
                                                              std::optional<nlohmann::json> params,
                                                              std::optional<McpTransportFailure>* failure);
    // The same with params and failure at their default: a coroutine takes no defaulted argument.
    [[nodiscard]] boost::asio::awaitable<Result<void>> notify(std::string method)
    {
        return notify(std::move(method), std::nullopt, nullptr);
    }
    // The same with failure at its default: a coroutine takes no defaulted argument.
    [[nodiscard]] boost::asio::awaitable<Result<void>> notify(std::string method, std::optional<nlohmann::json> params)
    {
        return notify(std::move(method), std::move(params), nullptr);
    }

    // initialize, the version check, then notifications/initialized. The server's initialize
    // result is kept.
    [[nodiscard]] boost::asio::awaitable<Result<void>> initialize(std::optional<McpTransportFailure>* failure);
    // The same with failure at its default: a coroutine takes no defaulted argument.
    [[nodiscard]] boost::asio::awaitable<Result<void>> initialize()
    {
        return initialize(nullptr);
    }
    [[nodiscard]] std::optional<nlohmann::json> const& initialize_result() const { return initialize_result_; }

    // Every tool of every page of tools/list, in the server's order.
    [[nodiscard]] boost::asio::awaitable<Result<std::vector<nlohmann::json>>>
    list_all_tools(std::optional<McpTransportFailure>* failure);
    // The same with failure at its default: a coroutine takes no defaulted argument.
    [[nodiscard]] boost::asio::awaitable<Result<std::vector<nlohmann::json>>> list_all_tools()
    {
        return list_all_tools(nullptr);
    }

    // Stops the service task (its "cancellation token"); from any thread, any number of times.
    void cancel();
    // The transport's words for a way to the server that could not be renewed (its
    // lost_way_words), kept past the transport's release.
    [[nodiscard]] std::string_view lost_way_words() const { return lost_way_words_; }
    // Whether the connection ended (the server's stream closed, or the task was stopped): no
    // request can go out any more.
    [[nodiscard]] bool ended();
    // Waits for the service task's end; fails when it ended abnormally. Only one waiter.
    [[nodiscard]] boost::asio::awaitable<Result<void>> finished();

private:
    McpClientService(boost::asio::any_io_executor strand, std::unique_ptr<McpClientTransport> transport,
                     ServiceGrace grace);
    static boost::asio::awaitable<void> serve(std::shared_ptr<McpClientService> self, OneShotReceiver<void> stop);
    boost::asio::awaitable<void> read_loop();
    void handle_message(nlohmann::json message);
    // The request of `id`, still waiting, hears that its answer came but could not be read.
    void fail_request(nlohmann::json const& id, AppError cause);
    // The waiter of the request of `id`, taken out of pending_; none when nobody waits for it.
    [[nodiscard]] std::optional<OneShotSender<nlohmann::json>> take_waiter(nlohmann::json const& id);
    // Runs a send as a task of its own on the strand (3) and waits for the transport's outcome;
    // send_message gives its error in the client's words, with `failure` filled.
    [[nodiscard]] boost::asio::awaitable<McpSendResult> send_raw(nlohmann::json message);
    [[nodiscard]] boost::asio::awaitable<Result<void>> send_message(nlohmann::json message,
                                                                    std::optional<McpTransportFailure>* failure);
    [[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
    exchange(nlohmann::json message, OneShotReceiver<nlohmann::json>& answer,
             std::optional<McpTransportFailure>* failure);
    static boost::asio::awaitable<void> run_send(std::shared_ptr<McpClientService> self, nlohmann::json message,
                                                 OneShotSender<McpSendResult> done);
    void spawn_send(nlohmann::json message);
    [[nodiscard]] AppError transport_error(AppError const& error) const;

    boost::asio::any_io_executor strand_;
    std::unique_ptr<McpClientTransport> transport_; // (1); released when the service ends
    std::string transport_name_;
    std::string lost_way_words_;
    ServiceGrace grace_;
    std::atomic<std::int64_t> next_id_{0};
    std::mutex pending_mutex_;
    std::map<std::int64_t, OneShotSender<nlohmann::json>> pending_; // (2), under pending_mutex_
    bool ended_ = false;                                            // under pending_mutex_
    std::optional<AppError> end_cause_;                             // under pending_mutex_
    std::size_t sends_in_flight_ = 0;                               // (1)
    bool stopping_ = false;                                         // (1)
    boost::asio::steady_timer drain_timer_;                         // (1) woken by the last send
    std::once_flag cancel_once_;
    OneShotSender<void> stop_;
    OneShotSender<void> done_;
    std::optional<OneShotReceiver<void>> done_receiver_;
    std::optional<nlohmann::json> initialize_result_;
};

} // namespace tarvex::mcp::client

#pragma once
// The streamable HTTP transport: every client message is one POST whose answer is JSON or an
// event stream of server messages. The session id of the initialize answer and the negotiated
// protocol version go with every later request; closing deletes the session. No standing GET
// stream is opened, so the server reaches us only in answer to our POSTs; a GET only resumes an
// answer's event stream that ended before the answer, from the last event id the server gave.
// A request whose answer cannot come that way fails at once rather than at its limit.
//
// (1) Everything runs on the connection's strand (the protocol client's rule), so the state
//     below needs no lock.
// (2) An answer (a JSON body or one event) over max_remote_message_bytes fails its send; an
//     event stream as a whole has no bound.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mcp/client/remote_http_client.hpp"
#include "mcp/client/transport.hpp"

namespace tarvex::mcp::client {

inline constexpr std::string_view streamable_http_transport_name = "streamable-http";
inline constexpr std::string_view streamable_http_lost_way_words = " 已不认识本次会话，重新建立会话失败: ";
inline constexpr std::size_t max_remote_message_bytes = max_mcp_message_bytes;

class StreamableHttpTransport final : public McpClientTransport {
public:
    StreamableHttpTransport(std::shared_ptr<RemoteHttpClient const> client, std::string url,
                            std::optional<std::string> bearer, boost::asio::any_io_executor strand,
                            std::chrono::milliseconds close_limit = std::chrono::seconds(3));
    ~StreamableHttpTransport() override;

    [[nodiscard]] std::string_view name() const override { return streamable_http_transport_name; }
    // Refused as WayGone when the server answers a request that names the session 404 or 400:
    // it no longer knows the session, and a new initialize starts another.
    [[nodiscard]] boost::asio::awaitable<McpSendResult> send(nlohmann::json message) override;
    [[nodiscard]] std::string_view lost_way_words() const override { return streamable_http_lost_way_words; }
    [[nodiscard]] boost::asio::awaitable<std::optional<McpIncoming>> receive() override;
    [[nodiscard]] boost::asio::awaitable<Result<void>> close() override;

private:
    // How an answer's event stream ended: with our answer, or without it (cleanly, or cut by a
    // network failure), and whether it moved the last event id on.
    struct StreamEnd {
        bool answered = false;
        bool progressed = false;
        std::optional<AppError> cut;
    };

    [[nodiscard]] http::StreamRequest request(std::string method) const;
    // A request whose answer carries server messages (a POST, or the GET resuming its stream).
    [[nodiscard]] http::StreamRequest answer_request(std::string method) const;
    void deliver(nlohmann::json message);
    // Hands the client the unreadable answer a refused message gives, when it names a request;
    // true when that is `request_id`'s.
    bool deliver_refused(McpRefusedMessage const& refused, std::optional<nlohmann::json> const& request_id);
    // Reads the answer of a POST the server took: its event stream (resumed when cut) or its
    // JSON body.
    [[nodiscard]] boost::asio::awaitable<Result<void>> take_answer(http::ResponseStream& stream,
                                                                   std::optional<nlohmann::json> request_id);
    [[nodiscard]] boost::asio::awaitable<Result<StreamEnd>>
    read_events(http::ResponseStream& stream, std::optional<nlohmann::json> const& request_id,
                std::string& last_event_id, std::optional<std::chrono::milliseconds>& retry);
    [[nodiscard]] boost::asio::awaitable<Result<void>> resume(nlohmann::json const& request_id,
                                                              std::string last_event_id,
                                                              std::optional<std::chrono::milliseconds> retry);
    // Ended early by close().
    [[nodiscard]] boost::asio::awaitable<void> pause(std::chrono::milliseconds length);

    std::shared_ptr<RemoteHttpClient const> client_;
    std::string url_;
    std::optional<std::string> bearer_;
    std::chrono::milliseconds close_limit_;
    std::stop_source stop_;
    // (1)
    std::deque<McpIncoming> incoming_;
    bool ended_ = false;
    boost::asio::steady_timer changed_;
    std::set<boost::asio::steady_timer*> pauses_;
    std::optional<std::string> session_id_;
    std::optional<std::string> protocol_version_;
    std::optional<nlohmann::json> initialize_id_;
};

// The failures of a POST that a retry may mend: a missed deadline, a failed connect or send, a
// cut answer, and the statuses 408, 429, 500, 502, 503, 504 ("HTTP <code>: ...").
[[nodiscard]] bool is_retryable_http_failure(AppError const& error);

} // namespace tarvex::mcp::client

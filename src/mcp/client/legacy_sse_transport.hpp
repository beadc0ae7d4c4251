#pragma once
// The legacy HTTP+SSE transport: one long GET whose event stream brings every server message,
// after an "endpoint" event that names where each client message is POSTed. A reader task and
// a sender task meet the protocol client through two queues of 64 messages and an endpoint
// cell.
//
// (1) Everything runs on the connection's strand, so the endpoint cell and the reader's end
//     flag need no lock; the queues and the endpoint wake-up are core channels.
// (2) The GET waits at most `head_limit` for its answer head; the stream then lives as long
//     as the connection (no idle or total deadline). Each POST is bounded by `post_limit`.
// (3) Releasing the transport ends the sender once the queued messages are posted, and ends
//     the GET at once: nothing reads its messages any more.
// (4) A send is queued without waiting for room (a full or closed queue fails at once) and then
//     lasts until its POST is answered, so that its caller learns whether the server took the
//     message: a failed POST, or a message never posted, fails its own send.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "mcp/client/remote_http_client.hpp"
#include "mcp/client/transport.hpp"

namespace tarvex::mcp::client {

inline constexpr std::string_view legacy_sse_transport_name = "sse";
inline constexpr std::string_view legacy_sse_lost_way_words = " 的事件流已断开，重新连接失败: ";
inline constexpr std::size_t legacy_sse_queue_capacity = 64;
inline constexpr std::size_t max_legacy_sse_frame_bytes = max_mcp_message_bytes;

struct LegacySseTimings {
    std::chrono::milliseconds head_limit{30'000}; // (2)
    std::chrono::milliseconds post_limit{30'000};
};

// The endpoint text of an "endpoint" event resolved against the server URL; refused (the text
// itself) when empty, not a URL reference, carrying credentials or a fragment, or of another
// origin than the server.
[[nodiscard]] Result<std::string> resolve_sse_endpoint(std::string_view server_url, std::string_view text);

class LegacySseTransport final : public McpClientTransport {
public:
    // Starts both tasks on `strand`; no network work happens before they run.
    LegacySseTransport(std::shared_ptr<RemoteHttpClient const> client, std::string url,
                       boost::asio::any_io_executor strand, LegacySseTimings timings = {});
    ~LegacySseTransport() override; // (3)

    [[nodiscard]] std::string_view name() const override { return legacy_sse_transport_name; }
    // Refused as WayGone when the server never took the message because the way to it is gone:
    // the sender had ended, no stream named an endpoint, or the POST was answered 404 or 400
    // (the server no longer knows the session).
    [[nodiscard]] boost::asio::awaitable<McpSendResult> send(nlohmann::json message) override;
    [[nodiscard]] std::string_view lost_way_words() const override { return legacy_sse_lost_way_words; }
    [[nodiscard]] boost::asio::awaitable<std::optional<McpIncoming>> receive() override;
    [[nodiscard]] boost::asio::awaitable<Result<void>> close() override;
    [[nodiscard]] std::optional<AppError> end_cause() const override;

    struct State;

private:
    std::shared_ptr<State> state_;
    boost::asio::any_io_executor strand_;
};

} // namespace tarvex::mcp::client

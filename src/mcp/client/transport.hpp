#pragma once
// The seam between the MCP protocol client and the ways of reaching a server (a child's
// standard streams, legacy SSE, streamable HTTP). A transport moves whole JSON-RPC messages.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::mcp::client {

// The largest message a server may send, on every transport.
inline constexpr std::size_t max_mcp_message_bytes = 1 << 20;

// A server message over max_mcp_message_bytes: a transport fails the send whose answer it was,
// or ends its stream with it (end_cause).
[[nodiscard]] AppError oversized_mcp_message();
[[nodiscard]] bool is_oversized_mcp_message(AppError const& error);

// A server message no reader takes, for `reason` (it is not JSON, nests past the limit, holds a
// text that is not UTF-8, or is no JSON-RPC message): what the request it answers hears.
[[nodiscard]] AppError unreadable_mcp_message(std::string_view reason);
[[nodiscard]] bool is_unreadable_mcp_message(AppError const& error);

// Why a server message was refused, and the id of the request it answers when one could be found
// in it: the id of an answer (a message without "method"), read leniently from what was refused.
struct McpRefusedMessage {
    std::string reason;
    std::optional<nlohmann::json> answers;
};

// One server message as every transport reads it: one JSON value holding one JSON-RPC message,
// its texts read as the page's are (a lone surrogate escape, as JavaScript writes a text cut
// inside an emoji, reads as U+FFFD).
[[nodiscard]] std::expected<nlohmann::json, McpRefusedMessage> read_mcp_message(std::string_view text);

// An answer that came but could not be read: the request of `id` fails at once with `cause`,
// rather than waiting for an answer the server has given.
struct McpUnreadableAnswer {
    nlohmann::json id;
    AppError cause;
};

// What a transport hands the client: a message, or an answer it could not read.
using McpIncoming = std::variant<nlohmann::json, McpUnreadableAnswer>;

// The id of the request a refused message answers, as its log entry shows it; empty for none.
[[nodiscard]] std::string refused_answer_text(McpRefusedMessage const& refused);

// The answer a refused message gives the request it names; none when it names none (the
// transport logs it, and nothing waits for it by name).
[[nodiscard]] std::optional<McpUnreadableAnswer> unreadable_answer(McpRefusedMessage const& refused);

// What a refused send means, as the transport that refused it knows: whether the way to the
// server is gone, so that a renewed way may carry the message.
enum class McpSendRefusal {
    // The way to the server is gone (a pipe nothing reads, a forgotten session, a stream that
    // ended) and the server never took the message: a renewed way may carry it, once.
    WayGone,
    // The message has no JSON text (a text in it is not UTF-8): nothing went out, and no way to
    // the server would carry it.
    Unencodable,
    // Anything else: the server may have taken the message, or refused it itself.
    Other,
};

struct McpSendFailure {
    McpSendRefusal refusal;
    AppError error;
};

// What a transport's send reports.
using McpSendResult = std::expected<void, McpSendFailure>;

// A send refused with what the refusal means.
[[nodiscard]] inline McpSendResult refused_send(McpSendRefusal refusal, AppError error)
{
    return std::unexpected(McpSendFailure{refusal, std::move(error)});
}

// The compact JSON text of an outgoing message; a message that has none (a text that is not
// UTF-8) is refused as Unencodable before anything is sent, on every transport.
[[nodiscard]] std::expected<std::string, McpSendFailure> encode_mcp_message(nlohmann::json const& message);

// A send that the transport refused, as the transport reported it, beside the name of the
// transport: what the renewal and the retry rules of remote servers judge.
struct McpTransportFailure {
    std::string transport;
    McpSendRefusal refusal;
    AppError error;
};

class McpClientTransport {
public:
    virtual ~McpClientTransport() = default;

    // Named in the client's failure texts: "Transport [" + name + "] error: " + the error.
    [[nodiscard]] virtual std::string_view name() const = 0;

    // Sends one message, its text made by encode_mcp_message; a refusal says what it means for
    // the way to the server. The client runs each send as a task of its own and never cancels
    // one part-way; several may run together and beside a receive.
    [[nodiscard]] virtual boost::asio::awaitable<McpSendResult> send(nlohmann::json message) = 0;

    // What a call that could not renew a way of this transport says was lost, after the
    // server's name: " 的事件流已断开，重新连接失败: " and the like, the renewal's failure after it.
    [[nodiscard]] virtual std::string_view lost_way_words() const = 0;

    // The next message of the server, or an answer of it that could not be read; none at the
    // end of the stream. Never fails: a transport that gives up on its peer reports the end. May
    // be abandoned while it waits; the next call continues where it stopped, losing no byte.
    [[nodiscard]] virtual boost::asio::awaitable<std::optional<McpIncoming>> receive() = 0;

    // Called once, by the client's service task when the connection ends.
    [[nodiscard]] virtual boost::asio::awaitable<Result<void>> close() = 0;

    // Why the stream ended, when the transport ended it itself for a reason the requests still
    // waiting should hear (an oversized message); none for a plain end. Asked once receive()
    // reported the end.
    [[nodiscard]] virtual std::optional<AppError> end_cause() const { return std::nullopt; }
};

// Whether a value is one JSON-RPC 2.0 message a server may send: a request, a notification, a
// result or an error answer.
[[nodiscard]] bool is_jsonrpc_message(nlohmann::json const& value);

} // namespace tarvex::mcp::client

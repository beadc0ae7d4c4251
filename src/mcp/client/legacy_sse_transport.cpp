#include "mcp/client/legacy_sse_transport.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <stop_token>
#include <tuple>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "bug_report/redaction.hpp"
#include "core/channel.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/oneshot.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace tarvex::mcp::client {

namespace asio = boost::asio;
namespace urls = boost::urls;
using json = nlohmann::json;

namespace {

constexpr std::string_view log_target = "tarvex::mcp::client";
constexpr std::string_view post_queue_closed = "SSE POST 队列已关闭";
constexpr std::string_view post_queue_full = "SSE POST 队列已满";
constexpr std::string_view endpoint_unavailable = "SSE endpoint 尚未就绪";
constexpr std::string_view post_failed = "SSE POST 失败: ";
// The part of an unreadable payload that the debug log keeps.
constexpr std::size_t logged_payload_chars = 200;

std::uint16_t effective_port(urls::url_view url)
{
    if (url.has_port() && !url.port().empty())
        return url.port_number();
    return url.scheme() == "https" ? 443 : 80;
}

} // namespace

Result<std::string> resolve_sse_endpoint(std::string_view server_url, std::string_view text)
{
    auto refused = [text] { return std::unexpected(AppError::security_violation(std::string(text))); };
    if (text.empty())
        return refused();
    auto base = tarvex::url::parse_uri(server_url);
    auto reference = urls::parse_uri_reference(text);
    if (!base || !reference)
        return refused();
    urls::url resolved;
    if (!urls::resolve(*base, *reference, resolved))
        return refused();
    resolved.normalize_scheme();
    if (!resolved.encoded_user().empty() || resolved.has_password() || resolved.has_fragment() ||
        !tarvex::url::port_is_valid(resolved))
        return refused();
    if (resolved.scheme() != base->scheme() ||
        !equals_ignoring_ascii_case(resolved.encoded_host(), base->encoded_host()) ||
        effective_port(resolved) != effective_port(*base))
        return refused();
    return std::string(resolved.buffer());
}

// (4) One message to post, as its JSON text, and where its send learns how the POST went.
struct LegacySseOutgoing {
    std::string body;
    OneShotSender<McpSendResult> posted;
};

struct LegacySseTransport::State {
    explicit State(asio::any_io_executor const& strand)
    {
        std::tie(incoming, incoming_queue) = make_channel<McpIncoming>(strand, legacy_sse_queue_capacity);
        std::tie(outgoing, outgoing_queue) = make_channel<LegacySseOutgoing>(strand, legacy_sse_queue_capacity);
        std::tie(endpoint_changed, endpoint_wakeups) = make_channel<std::monostate>(strand, 1);
    }

    ChannelSender<McpIncoming> incoming{nullptr};        // the reader sends, waiting while full
    ChannelReceiver<McpIncoming> incoming_queue{nullptr}; // receive() takes
    ChannelSender<LegacySseOutgoing> outgoing{nullptr};        // send() tries
    ChannelReceiver<LegacySseOutgoing> outgoing_queue{nullptr}; // handed to the sender task
    // Capacity 1: endpoint events that arrive while the sender is busy fold into one wake-up.
    ChannelSender<std::monostate> endpoint_changed{nullptr};
    ChannelReceiver<std::monostate> endpoint_wakeups{nullptr}; // handed to the sender task
    bool reader_ended = false;
    // Why the GET gave no stream, told with an endpoint that never came.
    std::optional<std::string> get_failure;
    // An oversized message, or a stream that could not be read, ended it (end_cause).
    std::optional<AppError> end_cause;
    std::optional<std::string> endpoint;
    std::stop_source get_cancel;

    void release()
    {
        outgoing.close();
        incoming.close();
        get_cancel.request_stop(); // (3)
    }
};

namespace {

using State = LegacySseTransport::State;

McpSendResult refused(McpSendRefusal refusal, std::string words)
{
    return refused_send(refusal, AppError::other(std::move(words)));
}

void end_reader(State& state)
{
    state.reader_ended = true;
    state.incoming.close();
    state.endpoint_changed.close();
}

// One complete event; false when the reader must end.
asio::awaitable<bool> take_event(State& state, std::string const& url, http::SseEvent event)
{
    if (event.type == "endpoint") {
        auto trimmed = trim_unicode_whitespace(event.data);
        auto endpoint = resolve_sse_endpoint(url, trimmed);
        if (endpoint) {
            state.endpoint = std::move(*endpoint);
            (void)state.endpoint_changed.try_send({});
        } else {
            log::warn(log_target, "invalid MCP SSE endpoint", {{"error", "SSE endpoint URL 无效: " + endpoint.error().message()}});
        }
        co_return true;
    }
    if (event.type != "message")
        co_return true;
    if (event.data.size() > max_legacy_sse_frame_bytes) {
        log::warn(log_target, "closed MCP legacy SSE stream after oversized JSON-RPC frame",
                  {{"frame_bytes", event.data.size()}, {"max_frame_bytes", max_legacy_sse_frame_bytes}});
        state.end_cause = oversized_mcp_message();
        co_return false;
    }
    auto read = read_mcp_message(event.data);
    std::optional<McpIncoming> incoming;
    if (read) {
        incoming = std::move(*read);
    } else {
        // The payload may carry tokens or user data: only its redacted start is logged. Warned,
        // not skipped quietly: an answer that is refused leaves its request waiting unless the
        // request is named in it.
        log::warn(log_target, "ignored invalid MCP SSE payload",
                  {{"error", read.error().reason},
                   {"answers", refused_answer_text(read.error())},
                   {"payload", bug_report::redact_text(utf8_lossy(utf8_prefix(event.data, logged_payload_chars)))},
                   {"payload_bytes", event.data.size()}});
        if (auto answer = unreadable_answer(read.error()))
            incoming = std::move(*answer);
    }
    if (!incoming)
        co_return true;
    // Waits while the queue is full; false once the transport was released.
    auto sending = state.incoming.send(std::move(*incoming));
    co_return co_await std::move(sending);
}

asio::awaitable<void> poll_legacy_sse_stream(std::shared_ptr<State> state, std::shared_ptr<RemoteHttpClient const> client,
                                             std::string url, LegacySseTimings timings)
{
    auto get = client->request("GET", url);
    get.headers.emplace_back("Accept: text/event-stream");
    get.connect_timeout = timings.head_limit;
    get.head_timeout = timings.head_limit; // (2)
    get.idle_timeout = std::chrono::milliseconds(0);
    get.total_timeout = std::chrono::milliseconds(0);
    get.max_body_bytes = std::numeric_limits<std::int64_t>::max(); // each event is bounded instead
    get.cancel = state->get_cancel.get_token();
    auto opening = http::open(client->runtime, std::move(get));
    auto opened = co_await std::move(opening);
    if (!opened) {
        if (state->incoming.receiver_alive())
            log::warn(log_target, "MCP legacy SSE GET failed", {{"error", opened.error().message()}});
        state->get_failure = opened.error().message();
        end_reader(*state);
        co_return;
    }
    // The status is not judged: whatever answered is read as an event stream.
    http::SseReader reader(*opened, http::SseOptions{http::SseMode::Strict, max_legacy_sse_frame_bytes,
                                                     max_legacy_sse_frame_bytes});
    while (true) {
        auto next = co_await reader.next();
        if (!next) {
            auto const& refused = reader.parser().failure();
            if (refused && refused->kind != http::SseFailure::Kind::Malformed) {
                log::warn(log_target, "closed MCP legacy SSE stream after oversized JSON-RPC frame",
                          {{"frame_bytes", refused->bytes}, {"max_frame_bytes", max_legacy_sse_frame_bytes}});
                state->end_cause = oversized_mcp_message();
            } else {
                // A stream the decoder refuses brings no more answers: the requests waiting for
                // theirs hear why.
                if (refused)
                    state->end_cause = unreadable_mcp_message(refused->text);
                if (state->incoming.receiver_alive())
                    log::warn(log_target, "MCP legacy SSE stream failed", {{"error", next.error().message()}});
            }
            break;
        }
        if (!*next)
            break;
        auto taking = take_event(*state, url, std::move(**next));
        if (!co_await std::move(taking))
            break;
    }
    end_reader(*state);
}

// Ends once released and every queued message is posted, or at the first failure; dropping
// `queue` then refuses further sends, and the messages still in it are told they were never
// posted.
asio::awaitable<void> send_legacy_sse_message(std::shared_ptr<State> state, ChannelReceiver<LegacySseOutgoing> queue,
                                              ChannelReceiver<std::monostate> endpoint_changed,
                                              std::shared_ptr<RemoteHttpClient const> client, LegacySseTimings timings)
{
    while (true) {
        auto taking = queue.receive();
        auto message = co_await std::move(taking);
        if (!message)
            break;
        if (!state->endpoint && !state->reader_ended)
            log::debug(log_target, "MCP legacy SSE message waits for the endpoint");
        while (!state->endpoint && !state->reader_ended) {
            auto waking = endpoint_changed.receive();
            (void)co_await std::move(waking);
        }
        if (!state->endpoint) {
            std::string error(endpoint_unavailable);
            if (state->get_failure)
                error += ": " + *state->get_failure;
            log::warn(log_target, "MCP legacy SSE endpoint unavailable", {{"error", error}});
            // Never posted: no stream named where to.
            (void)message->posted.send(refused(McpSendRefusal::WayGone, std::move(error)));
            break;
        }
        // Read anew for every message: a later endpoint event redirects the next POST.
        auto post = client->request("POST", *state->endpoint);
        post.headers.emplace_back("Accept: application/json, text/event-stream");
        post.headers.emplace_back("Content-Type: application/json");
        post.body = std::move(message->body);
        post.connect_timeout = timings.post_limit;
        post.idle_timeout = std::chrono::milliseconds(0);
        post.total_timeout = timings.post_limit;
        auto opening = http::open(client->runtime, std::move(post));
        auto opened = co_await std::move(opening);
        std::optional<std::string> failure;
        auto refusal = McpSendRefusal::Other;
        if (!opened) {
            failure = opened.error().message();
        } else if (opened->status() >= 400 && opened->status() <= 599) {
            failure = fmt::format("HTTP status {}", opened->status());
            // The server does not know the session the endpoint names (it restarted, or let it
            // go), though its stream may stay open: 404, or 400 as common servers answer.
            if (opened->status() == 404 || opened->status() == 400)
                refusal = McpSendRefusal::WayGone;
        }
        if (failure) {
            auto error = std::string(post_failed) + *failure;
            log::warn(log_target, "MCP legacy SSE POST failed", {{"error", error}});
            (void)message->posted.send(refused(refusal, std::move(error)));
            break;
        }
        // The answer's body is not read: the answers come over the stream.
        (void)message->posted.send(McpSendResult{});
    }
}

} // namespace

LegacySseTransport::LegacySseTransport(std::shared_ptr<RemoteHttpClient const> client, std::string url,
                                       asio::any_io_executor strand, LegacySseTimings timings)
    : state_(std::make_shared<State>(strand)), strand_(strand)
{
    asio::co_spawn(strand, poll_legacy_sse_stream(state_, client, std::move(url), timings), asio::detached);
    asio::co_spawn(strand,
                   send_legacy_sse_message(state_, std::move(state_->outgoing_queue),
                                           std::move(state_->endpoint_wakeups), std::move(client), timings),
                   asio::detached);
}

LegacySseTransport::~LegacySseTransport()
{
    asio::post(strand_, [state = state_] { state->release(); });
}

asio::awaitable<McpSendResult> LegacySseTransport::send(json message)
{
    auto body = encode_mcp_message(message);
    if (!body)
        co_return std::unexpected(std::move(body).error());
    // A message the sender never takes (it ended with the message still queued) was never posted.
    auto [posted, outcome] = make_oneshot<McpSendResult>(AppError::other(std::string(post_queue_closed)));
    // Refused when full, released, or once the sender ended; only the last two say the way to
    // the server is gone.
    if (!state_->outgoing.try_send(LegacySseOutgoing{std::move(*body), std::move(posted)})) {
        if (state_->outgoing.receiver_alive())
            co_return refused(McpSendRefusal::Other, std::string(post_queue_full));
        co_return refused(McpSendRefusal::WayGone, std::string(post_queue_closed));
    }
    // (4) Nothing of the transport is touched past this wait: it may be released meanwhile.
    auto told = co_await outcome.receive();
    if (!told)
        co_return refused_send(McpSendRefusal::WayGone, std::move(told).error());
    co_return std::move(*told);
}

std::optional<AppError> LegacySseTransport::end_cause() const { return state_->end_cause; }

asio::awaitable<std::optional<McpIncoming>> LegacySseTransport::receive()
{
    // A wait its caller abandons takes nothing: what is queued stays for the next call.
    auto taking = state_->incoming_queue.receive();
    co_return co_await std::move(taking);
}

asio::awaitable<Result<void>> LegacySseTransport::close()
{
    state_->release();
    co_return Result<void>{};
}

} // namespace tarvex::mcp::client

#include "mcp/client/legacy_sse_transport.hpp"

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <stop_token>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "bug_report/redaction.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tarvex::mcp::client {

namespace asio = boost::asio;
namespace urls = boost::urls;
using json = nlohmann::json;

namespace {

constexpr std::string_view log_target = "tarvex::mcp::client";
// The part of an unreadable payload that the debug log keeps.
constexpr std::size_t logged_payload_chars = 200;

// A wait with one waiter (1): woken by cancel(), never expiring by itself.
class Wakeup {
public:
    explicit Wakeup(asio::any_io_executor const& strand) : timer_(strand, asio::steady_timer::time_point::max()) {}
    void notify() { timer_.cancel(); }
    asio::awaitable<void> wait() { (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }

private:
    asio::steady_timer timer_;
};

std::string lowered(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::uint16_t effective_port(urls::url_view url)
{
    if (url.has_port() && !url.port().empty())
        return url.port_number();
    return url.scheme() == "https" ? 443 : 80;
}

// The first characters of a payload, cut on a character boundary.
std::string_view first_chars(std::string_view text, std::size_t chars)
{
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < chars; ++seen) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            ++at;
    }
    return text.substr(0, at);
}

} // namespace

Result<std::string> resolve_sse_endpoint(std::string_view server_url, std::string_view text)
{
    auto refused = [text] { return std::unexpected(AppError::security_violation(std::string(text))); };
    if (text.empty())
        return refused();
    auto base = urls::parse_uri(server_url);
    auto reference = urls::parse_uri_reference(text);
    if (!base || !reference)
        return refused();
    urls::url resolved;
    if (!urls::resolve(*base, *reference, resolved))
        return refused();
    resolved.normalize_scheme();
    if (!resolved.encoded_user().empty() || resolved.has_password() || resolved.has_fragment())
        return refused();
    if (resolved.scheme() != base->scheme() || lowered(resolved.encoded_host()) != lowered(base->encoded_host()) ||
        effective_port(resolved) != effective_port(*base))
        return refused();
    return std::string(resolved.buffer());
}

struct LegacySseTransport::State {
    explicit State(asio::any_io_executor const& strand)
        : incoming_ready(strand), incoming_room(strand), outgoing_ready(strand), endpoint_changed(strand)
    {
    }

    std::deque<json> incoming;
    bool reader_ended = false;
    bool stream_released = false;
    std::deque<json> outgoing;
    bool sink_released = false;
    bool sender_ended = false;
    std::optional<std::string> endpoint;
    std::stop_source get_cancel;
    Wakeup incoming_ready;   // receive() waits
    Wakeup incoming_room;    // the reader waits
    Wakeup outgoing_ready;   // the sender waits
    Wakeup endpoint_changed; // the sender waits

    void release()
    {
        sink_released = true;
        stream_released = true;
        outgoing_ready.notify();
        incoming_room.notify();
        get_cancel.request_stop(); // (3)
    }
};

namespace {

using State = LegacySseTransport::State;

void end_reader(State& state)
{
    state.reader_ended = true;
    state.incoming_ready.notify();
    state.endpoint_changed.notify();
}

// One complete event; false when the reader must end.
asio::awaitable<bool> take_event(State& state, std::string const& url, http::SseEvent event)
{
    if (event.type == "endpoint") {
        auto trimmed = trim_unicode_whitespace(event.data);
        auto endpoint = resolve_sse_endpoint(url, trimmed);
        if (endpoint) {
            state.endpoint = std::move(*endpoint);
            state.endpoint_changed.notify();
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
        co_return false;
    }
    std::string parse_error;
    json message;
    try {
        message = json::parse(event.data);
        if (!is_jsonrpc_message(message))
            parse_error = "not a JSON-RPC message";
    } catch (json::exception const& failure) {
        parse_error = failure.what();
    }
    if (!parse_error.empty()) {
        // The payload may carry tokens or user data: only its redacted start is logged.
        log::debug(log_target, "ignored invalid MCP SSE payload",
                   {{"error", parse_error},
                    {"payload", bug_report::redact_text(first_chars(event.data, logged_payload_chars))},
                    {"payload_bytes", event.data.size()}});
        co_return true;
    }
    while (state.incoming.size() >= legacy_sse_queue_capacity && !state.stream_released)
        co_await state.incoming_room.wait();
    if (state.stream_released)
        co_return false;
    state.incoming.push_back(std::move(message));
    state.incoming_ready.notify();
    co_return true;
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
        if (!state->stream_released)
            log::warn(log_target, "MCP legacy SSE GET failed", {{"error", opened.error().message()}});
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
            if (refused && refused->kind != http::SseFailure::Kind::Malformed)
                log::warn(log_target, "closed MCP legacy SSE stream after oversized JSON-RPC frame",
                          {{"frame_bytes", refused->bytes}, {"max_frame_bytes", max_legacy_sse_frame_bytes}});
            else if (!state->stream_released)
                log::warn(log_target, "MCP legacy SSE stream failed", {{"error", next.error().message()}});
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

asio::awaitable<void> send_legacy_sse_message(std::shared_ptr<State> state,
                                              std::shared_ptr<RemoteHttpClient const> client, LegacySseTimings timings)
{
    while (true) {
        while (state->outgoing.empty() && !state->sink_released)
            co_await state->outgoing_ready.wait();
        if (state->outgoing.empty())
            break;
        auto message = std::move(state->outgoing.front());
        state->outgoing.pop_front();
        while (!state->endpoint && !state->reader_ended)
            co_await state->endpoint_changed.wait();
        if (!state->endpoint) {
            log::warn(log_target, "MCP legacy SSE endpoint unavailable", {{"error", "SSE endpoint 尚未就绪"}});
            break;
        }
        // Read anew for every message: a later endpoint event redirects the next POST.
        auto post = client->request("POST", *state->endpoint);
        post.headers.emplace_back("Accept: application/json, text/event-stream");
        post.headers.emplace_back("Content-Type: application/json");
        post.body = message.dump();
        post.connect_timeout = timings.post_limit;
        post.idle_timeout = std::chrono::milliseconds(0);
        post.total_timeout = timings.post_limit;
        auto opening = http::open(client->runtime, std::move(post));
        auto opened = co_await std::move(opening);
        std::optional<std::string> failure;
        if (!opened)
            failure = opened.error().message();
        else if (opened->status() >= 400 && opened->status() <= 599)
            failure = fmt::format("HTTP status {}", opened->status());
        if (failure) {
            log::warn(log_target, "MCP legacy SSE POST failed", {{"error", "SSE POST 失败: " + *failure}});
            break;
        }
        // The answer's body is not read: the answers come over the stream.
    }
    state->sender_ended = true;
    state->outgoing.clear();
}

} // namespace

LegacySseTransport::LegacySseTransport(std::shared_ptr<RemoteHttpClient const> client, std::string url,
                                       asio::any_io_executor strand, LegacySseTimings timings)
    : state_(std::make_shared<State>(strand)), strand_(strand)
{
    asio::co_spawn(strand, poll_legacy_sse_stream(state_, client, std::move(url), timings), asio::detached);
    asio::co_spawn(strand, send_legacy_sse_message(state_, std::move(client), timings), asio::detached);
}

LegacySseTransport::~LegacySseTransport()
{
    asio::post(strand_, [state = state_] { state->release(); });
}

asio::awaitable<Result<void>> LegacySseTransport::send(json message)
{
    if (state_->sender_ended || state_->sink_released || state_->outgoing.size() >= legacy_sse_queue_capacity)
        co_return std::unexpected(AppError::other("SSE POST 队列已关闭"));
    state_->outgoing.push_back(std::move(message));
    state_->outgoing_ready.notify();
    co_return Result<void>{};
}

asio::awaitable<std::optional<json>> LegacySseTransport::receive()
{
    while (state_->incoming.empty() && !state_->reader_ended) {
        co_await state_->incoming_ready.wait();
        // Abandoned by the caller: what is queued stays for the next call.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return std::nullopt;
    }
    if (state_->incoming.empty())
        co_return std::nullopt;
    auto message = std::move(state_->incoming.front());
    state_->incoming.pop_front();
    state_->incoming_room.notify();
    co_return message;
}

asio::awaitable<Result<void>> LegacySseTransport::close()
{
    state_->release();
    co_return Result<void>{};
}

} // namespace tarvex::mcp::client

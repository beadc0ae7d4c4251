#include "mcp/client/streamable_http_transport.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/error_retell.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/scope_guard.hpp"
#include "core/text.hpp"

namespace tarvex::mcp::client {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr std::string_view streamable_log_target = "tarvex::mcp::client";
constexpr std::chrono::milliseconds connect_limit{30'000};
// Resuming a cut event stream: the pause when the server advised none, the longest advice
// heeded, and how many resumptions in a row may bring no new event before the request fails.
constexpr std::chrono::milliseconds default_resume_pause{1'000};
constexpr std::chrono::milliseconds max_resume_pause{10'000};
constexpr int max_resume_attempts = 3;

AppError status_error(long status) { return AppError::other(fmt::format("HTTP {}: unexpected status", status)); }

constexpr std::string_view session_refused_words = "the server does not know the session";

// A body that answers no request may hold several messages: each is read as read_mcp_message does.
std::optional<json> parse_message(std::string_view text)
{
    auto parsed = parse_json_text(text, peer_message_options);
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

} // namespace

bool is_retryable_http_failure(AppError const& error)
{
    if (error.kind() == AppErrorKind::Timeout)
        return http::missed_deadline(error).has_value();
    if (error.kind() == AppErrorKind::Io)
        return error.io_kind() != IoErrorKind::Interrupted;
    std::string_view text = error.message();
    if (error.kind() != AppErrorKind::Other || text.size() < 9 || !text.starts_with("HTTP ") || text[8] != ':')
        return false;
    constexpr std::array<std::string_view, 6> transient = {"408", "429", "500", "502", "503", "504"};
    return std::find(transient.begin(), transient.end(), text.substr(5, 3)) != transient.end();
}

StreamableHttpTransport::StreamableHttpTransport(std::shared_ptr<RemoteHttpClient const> client, std::string url,
                                                 std::optional<std::string> bearer, asio::any_io_executor strand,
                                                 std::chrono::milliseconds close_limit)
    : client_(std::move(client)),
      url_(std::move(url)),
      bearer_(std::move(bearer)),
      close_limit_(close_limit),
      changed_(strand, asio::steady_timer::time_point::max())
{
}

StreamableHttpTransport::~StreamableHttpTransport() { stop_.request_stop(); }

http::StreamRequest StreamableHttpTransport::request(std::string method) const
{
    auto request = client_->request(std::move(method), url_);
    if (bearer_)
        request.headers.push_back("Authorization: Bearer " + *bearer_);
    if (session_id_)
        request.headers.push_back("Mcp-Session-Id: " + *session_id_);
    if (protocol_version_)
        request.headers.push_back("MCP-Protocol-Version: " + *protocol_version_);
    return request;
}

http::StreamRequest StreamableHttpTransport::answer_request(std::string method) const
{
    // An answer may take as long as the server's work: only the connect is bounded.
    auto request = this->request(std::move(method));
    request.connect_timeout = connect_limit;
    request.idle_timeout = std::chrono::milliseconds(0);
    request.total_timeout = std::chrono::milliseconds(0);
    // (2) An event stream lasts as long as the work it reports: each of its messages is bounded
    // (read_events), and a JSON answer as it is read (send), never the stream as a whole.
    request.max_body_bytes = std::numeric_limits<std::int64_t>::max();
    request.cancel = stop_.get_token();
    return request;
}

void StreamableHttpTransport::deliver(json message)
{
    if (initialize_id_ && message.contains("id") && message["id"] == *initialize_id_) {
        auto result = message.find("result");
        if (result != message.end() && result->is_object())
            if (auto version = result->find("protocolVersion"); version != result->end() && version->is_string())
                protocol_version_ = version->get<std::string>();
        initialize_id_.reset();
    }
    incoming_.push_back(std::move(message));
    changed_.cancel();
}

bool StreamableHttpTransport::deliver_refused(McpRefusedMessage const& refused, std::optional<json> const& request_id)
{
    auto answer = unreadable_answer(refused);
    if (!answer)
        return false;
    bool const answers_us = request_id && answer->id == *request_id;
    incoming_.push_back(std::move(*answer));
    changed_.cancel();
    return answers_us;
}

asio::awaitable<Result<StreamableHttpTransport::StreamEnd>>
StreamableHttpTransport::read_events(http::ResponseStream& stream, std::optional<json> const& request_id,
                                     std::string& last_event_id, std::optional<std::chrono::milliseconds>& retry)
{
    http::SseReader reader(stream, http::SseOptions{http::SseMode::Standard, max_remote_message_bytes,
                                                    max_remote_message_bytes});
    StreamEnd end;
    auto note_position = [&] {
        // A blank event that carries only an id or a retry advice still moves the position.
        if (auto const& id = reader.parser().last_event_id(); !id.empty() && id != last_event_id) {
            last_event_id = id;
            end.progressed = true;
        }
        if (auto advice = reader.parser().retry())
            retry = advice;
    };
    while (true) {
        auto next = co_await reader.next();
        note_position();
        if (!next) {
            if (auto const& refused = reader.parser().failure(); refused && refused->kind != http::SseFailure::Kind::Malformed)
                co_return std::unexpected(oversized_mcp_message());
            // A connection lost mid-stream is a stream cut short, which a resumption may mend.
            if (next.error().kind() != AppErrorKind::Io || next.error().io_kind() == IoErrorKind::Interrupted)
                co_return std::unexpected(std::move(next).error());
            end.cut = std::move(next).error();
            co_return end;
        }
        auto event = std::move(*next);
        if (!event)
            co_return end;
        if (event->type != "message")
            continue;
        auto parsed = read_mcp_message(event->data);
        if (!parsed) {
            // Warned, not skipped quietly: an answer that is refused leaves its request waiting
            // unless the request is named in it.
            log::warn(streamable_log_target, "ignored invalid MCP event",
                      {{"error", parsed.error().reason}, {"answers", refused_answer_text(parsed.error())}});
            if (deliver_refused(parsed.error(), request_id)) {
                end.answered = true;
                co_return end;
            }
            continue;
        }
        bool answers_us = request_id && !parsed->contains("method") && (*parsed)["id"] == *request_id;
        deliver(std::move(*parsed));
        if (answers_us) {
            end.answered = true;
            co_return end; // our answer is in; the rest of the stream is not ours
        }
    }
}

asio::awaitable<void> StreamableHttpTransport::pause(std::chrono::milliseconds length)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    pauses_.insert(&timer);
    ScopeGuard forget([this, &timer] { pauses_.erase(&timer); }); // also when the frame is destroyed
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<void>> StreamableHttpTransport::resume(json const& request_id, std::string last_event_id,
                                                              std::optional<std::chrono::milliseconds> retry)
{
    // The reader holds a reference: it must outlive every read below.
    std::optional<json> const wanted = request_id;
    int fruitless = 0;
    while (true) {
        if (fruitless == max_resume_attempts)
            co_return std::unexpected(AppError::io(
                IoErrorKind::Other, fmt::format("the event stream ended before answering; {} resumptions brought nothing",
                                                max_resume_attempts)));
        ++fruitless;
        co_await pause(std::min(retry.value_or(default_resume_pause), max_resume_pause));
        if (ended_)
            co_return std::unexpected(AppError::io(IoErrorKind::Other, "transport closed"));
        auto get = answer_request("GET");
        get.headers.emplace_back("Accept: text/event-stream");
        get.headers.push_back("Last-Event-ID: " + last_event_id);
        auto opening = http::open(client_->runtime, std::move(get));
        auto opened = co_await std::move(opening);
        if (!opened) {
            if (is_retryable_http_failure(opened.error()))
                continue;
            co_return std::unexpected(with_message_prefix("resuming the event stream failed: ", opened.error()));
        }
        auto stream = std::move(*opened);
        if (stream.status() < 200 || stream.status() > 299) {
            auto refused = status_error(stream.status());
            if (is_retryable_http_failure(refused))
                continue;
            co_return std::unexpected(with_message_prefix("resuming the event stream failed: ", refused));
        }
        auto type = stream.header("Content-Type").value_or("");
        if (!starts_with_ignoring_ascii_case(type, "text/event-stream"))
            co_return std::unexpected(
                AppError::invalid_input("resuming the event stream failed: unexpected content type: " + type));
        auto reading = read_events(stream, wanted, last_event_id, retry);
        auto read = co_await std::move(reading);
        auto end = CO_TRY(std::move(read));
        if (end.answered)
            co_return Result<void>{};
        if (end.progressed)
            fruitless = 0;
    }
}

asio::awaitable<McpSendResult> StreamableHttpTransport::send(json message)
{
    auto other = [](AppError error) { return refused_send(McpSendRefusal::Other, std::move(error)); };
    auto body = encode_mcp_message(message);
    if (!body)
        co_return std::unexpected(std::move(body).error());
    if (ended_)
        co_return other(AppError::io(IoErrorKind::Other, "transport closed"));
    std::optional<json> request_id;
    if (message.contains("method") && message.contains("id")) {
        request_id = message["id"];
        if (message["method"] == "initialize")
            initialize_id_ = message["id"];
    }
    auto post = answer_request("POST");
    post.headers.emplace_back("Accept: application/json, text/event-stream");
    post.headers.emplace_back("Content-Type: application/json");
    post.body = std::move(*body);
    auto opening = http::open(client_->runtime, std::move(post));
    auto opened = co_await std::move(opening);
    if (!opened)
        co_return other(std::move(opened).error());
    auto stream = std::move(*opened);
    // A server that forgot the session (it restarted, or let it expire) answers 404 to a request
    // naming it; the reference servers answer 400 as well. A new initialize starts another.
    if (session_id_ && (stream.status() == 404 || stream.status() == 400))
        co_return refused_send(McpSendRefusal::WayGone,
                               AppError::other(fmt::format("HTTP {}: {}", stream.status(), session_refused_words)));
    if (stream.status() < 200 || stream.status() > 299)
        co_return other(status_error(stream.status()));
    if (!session_id_)
        if (auto session = stream.header("Mcp-Session-Id"); session && !session->empty())
            session_id_ = *session;
    auto taking = take_answer(stream, std::move(request_id));
    auto taken = co_await std::move(taking);
    if (!taken)
        co_return other(std::move(taken).error());
    co_return McpSendResult{};
}

asio::awaitable<Result<void>> StreamableHttpTransport::take_answer(http::ResponseStream& stream,
                                                                   std::optional<json> request_id)
{
    auto type = stream.header("Content-Type").value_or("");
    if (starts_with_ignoring_ascii_case(type, "text/event-stream")) {
        std::string last_event_id;
        std::optional<std::chrono::milliseconds> retry;
        auto reading = read_events(stream, request_id, last_event_id, retry);
        auto read = co_await std::move(reading);
        auto end = CO_TRY(std::move(read));
        if (end.answered)
            co_return Result<void>{};
        if (end.cut && (!request_id || last_event_id.empty()))
            co_return std::unexpected(std::move(*end.cut));
        if (!request_id)
            co_return Result<void>{};
        // MCP streamable HTTP: a stream that ended before its answer is taken up again with a
        // GET naming the last event seen, and the server replays what followed it. Without an
        // event id nothing can be replayed: waiting would only end at the request's limit.
        if (last_event_id.empty())
            co_return std::unexpected(AppError::io(
                IoErrorKind::Other, "the server ended the event stream before answering and gave no event id to resume it"));
        auto resuming = resume(*request_id, std::move(last_event_id), retry);
        co_return co_await std::move(resuming);
    }
    std::string body;
    while (true) {
        auto piece = co_await stream.next();
        auto got = CO_TRY(std::move(piece));
        if (!got)
            break;
        if (body.size() + got->size() > max_remote_message_bytes) // (2)
            co_return std::unexpected(oversized_mcp_message());
        body += *got;
    }
    if (!request_id) {
        // Nothing answers a notification or a response, though some servers send a body with a
        // 200 instead of a bare 202: requests and notifications of the server in it are taken,
        // the rest is dropped (an answer in it would belong to none of our requests).
        if (body.empty())
            co_return Result<void>{};
        auto parsed = starts_with_ignoring_ascii_case(type, "application/json") ? parse_message(body) : std::nullopt;
        auto server_message = [](json const& value) { return is_jsonrpc_message(value) && value.contains("method"); };
        std::size_t taken = 0;
        if (parsed && parsed->is_array()) {
            for (auto& entry : *parsed)
                if (server_message(entry)) {
                    deliver(std::move(entry));
                    ++taken;
                }
        } else if (parsed && server_message(*parsed)) {
            deliver(std::move(*parsed));
            ++taken;
        }
        if (taken == 0)
            log::debug(streamable_log_target, "ignored the body of an answer to an MCP notification",
                       {{"content_type", type}, {"body_bytes", body.size()}});
        co_return Result<void>{};
    }
    if (!starts_with_ignoring_ascii_case(type, "application/json"))
        co_return std::unexpected(AppError::invalid_input("unexpected content type: " + type));
    // A batch, as servers of earlier versions may answer: each message in it is taken.
    if (auto first = body.find_first_not_of(" \t\r\n"); first != std::string::npos && body[first] == '[') {
        if (auto batch = parse_message(body); batch && batch->is_array()) {
            for (auto& entry : *batch)
                if (is_jsonrpc_message(entry))
                    deliver(std::move(entry));
            co_return Result<void>{};
        }
    }
    auto parsed = read_mcp_message(body);
    if (parsed) {
        deliver(std::move(*parsed));
        co_return Result<void>{};
    }
    // The body answers this request, whatever it names: the request hears why it cannot be read.
    auto refused = std::move(parsed).error();
    refused.answers = std::move(request_id);
    log::warn(streamable_log_target, "ignored invalid MCP answer",
              {{"error", refused.reason}, {"answers", refused_answer_text(refused)}});
    (void)deliver_refused(refused, std::nullopt);
    co_return Result<void>{};
}

asio::awaitable<std::optional<McpIncoming>> StreamableHttpTransport::receive()
{
    while (incoming_.empty() && !ended_) {
        (void)co_await changed_.async_wait(asio::as_tuple(asio::use_awaitable));
        // Abandoned by the caller: what is queued stays for the next call.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return std::nullopt;
    }
    if (incoming_.empty())
        co_return std::nullopt;
    auto message = std::move(incoming_.front());
    incoming_.pop_front();
    co_return message;
}

asio::awaitable<Result<void>> StreamableHttpTransport::close()
{
    ended_ = true;
    changed_.cancel();
    for (auto* timer : pauses_)
        timer->cancel();
    stop_.request_stop();
    if (!session_id_)
        co_return Result<void>{};
    // Best effort: the server may forget the session on its own.
    auto removal = request("DELETE");
    removal.connect_timeout = close_limit_;
    removal.total_timeout = close_limit_;
    removal.max_body_bytes = 64 << 10;
    auto opening = http::open(client_->runtime, std::move(removal));
    (void)co_await std::move(opening);
    co_return Result<void>{};
}

} // namespace tarvex::mcp::client

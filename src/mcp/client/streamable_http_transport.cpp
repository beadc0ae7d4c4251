#include "mcp/client/streamable_http_transport.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/text.hpp"

namespace tarvex::mcp::client {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr std::chrono::milliseconds connect_limit{30'000};

AppError status_error(long status) { return AppError::other(fmt::format("HTTP {}: unexpected status", status)); }

std::optional<json> parse_message(std::string_view text)
{
    auto parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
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

asio::awaitable<Result<void>> StreamableHttpTransport::send(json message)
{
    if (ended_)
        co_return std::unexpected(AppError::io(IoErrorKind::Other, "transport closed"));
    std::optional<json> request_id;
    if (message.contains("method") && message.contains("id")) {
        request_id = message["id"];
        if (message["method"] == "initialize")
            initialize_id_ = message["id"];
    }
    auto post = request("POST");
    post.headers.emplace_back("Accept: application/json, text/event-stream");
    post.headers.emplace_back("Content-Type: application/json");
    post.body = message.dump();
    post.connect_timeout = connect_limit;
    post.idle_timeout = std::chrono::milliseconds(0);
    post.total_timeout = std::chrono::milliseconds(0);
    post.max_body_bytes = max_remote_message_bytes; // (2)
    post.cancel = stop_.get_token();
    auto opening = http::open(client_->runtime, std::move(post));
    auto opened = co_await std::move(opening);
    auto stream = CO_TRY(std::move(opened));
    if (stream.status() < 200 || stream.status() > 299)
        co_return std::unexpected(status_error(stream.status()));
    if (!session_id_)
        if (auto session = stream.header("Mcp-Session-Id"); session && !session->empty())
            session_id_ = *session;
    auto type = stream.header("Content-Type").value_or("");
    if (starts_with_ignoring_ascii_case(type, "text/event-stream")) {
        http::SseReader reader(stream, http::SseOptions{http::SseMode::Standard, max_remote_message_bytes,
                                                        max_remote_message_bytes});
        while (true) {
            auto next = co_await reader.next();
            auto event = CO_TRY(std::move(next));
            if (!event)
                co_return Result<void>{};
            if (event->type != "message")
                continue;
            auto parsed = parse_message(event->data);
            if (!parsed || !is_jsonrpc_message(*parsed))
                continue; // not a message of ours: the server's keep-alive or garbage
            bool answers_us = request_id && !parsed->contains("method") && (*parsed)["id"] == *request_id;
            deliver(std::move(*parsed));
            if (answers_us)
                co_return Result<void>{}; // our answer is in; the rest of the stream is not ours
        }
    }
    std::string body;
    while (true) {
        auto piece = co_await stream.next();
        auto got = CO_TRY(std::move(piece));
        if (!got)
            break;
        body += *got;
    }
    if (body.empty() && !request_id)
        co_return Result<void>{};
    if (!starts_with_ignoring_ascii_case(type, "application/json"))
        co_return std::unexpected(AppError::invalid_input("unexpected content type: " + type));
    auto parsed = parse_message(body);
    if (!parsed)
        co_return std::unexpected(AppError::invalid_input("the answer is not JSON"));
    if (parsed->is_array()) {
        for (auto& entry : *parsed)
            if (is_jsonrpc_message(entry))
                deliver(std::move(entry));
    } else if (is_jsonrpc_message(*parsed)) {
        deliver(std::move(*parsed));
    } else {
        co_return std::unexpected(AppError::invalid_input("the answer is not a JSON-RPC message"));
    }
    co_return Result<void>{};
}

asio::awaitable<std::optional<json>> StreamableHttpTransport::receive()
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

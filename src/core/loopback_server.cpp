// The loopback HTTP server on Boost.Beast.
//
// (1) Everything of one server (acceptors, the connection list, every connection's stream and
//     the handler calls) runs on the server's strand.
// (2) Each connection is one coroutine: read a request within the read deadline, check its
//     Host, call the handler, write within the write deadline, then the next request when the
//     client keeps the connection alive.
// (3) The shared state lives as long as its longest coroutine: stop() only closes sockets, and
//     each coroutine then ends by itself.

#include "core/loopback_server.hpp"

#include <atomic>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tarvex::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr std::string_view log_target = "tarvex::core::loopback";

} // namespace

std::optional<std::string> LoopbackRequest::header(std::string_view name) const
{
    for (auto const& [key, value] : headers)
        if (equals_ignoring_ascii_case(key, name))
            return value;
    return std::nullopt;
}

std::string_view LoopbackRequest::path() const
{
    std::string_view whole = target;
    return whole.substr(0, whole.find('?'));
}

struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    bool awaiting_request = true; // nothing of a request handled yet on this turn
};

struct LoopbackServer::State {
    State(asio::io_context& io, LoopbackOptions options, LoopbackHandler handler)
        : strand(asio::make_strand(io)), options(std::move(options)), handler(std::move(handler))
    {
    }

    Strand strand;
    LoopbackOptions options;
    LoopbackHandler handler;
    std::vector<tcp::acceptor> acceptors;
    std::uint16_t port = 0;
    std::list<std::shared_ptr<Connection>> connections; // oldest first
    std::atomic<std::size_t> open{0};
    bool stopped = false;
};

namespace {

using State = LoopbackServer::State;

// The Host header must name a loopback address with the bound port.
bool host_allowed(std::string_view host, std::uint16_t port)
{
    auto suffix = fmt::format(":{}", port);
    if (!host.ends_with(suffix))
        return false;
    host.remove_suffix(suffix.size());
    return host == "127.0.0.1" || host == "[::1]" || equals_ignoring_ascii_case(host, "localhost");
}

LoopbackResponse plain(unsigned status, std::string_view text)
{
    return LoopbackResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text)};
}

void unanswered(State& state, AppError const& why)
{
    if (state.options.on_unanswered)
        state.options.on_unanswered(why);
}

void close(Connection& connection)
{
    boost::system::error_code ignored;
    connection.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    connection.stream.socket().close(ignored);
}

asio::awaitable<bool> write_answer(State& state, Connection& connection, LoopbackResponse response, bool keep_alive)
{
    bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(response.status), 11};
    for (auto& [name, value] : response.headers)
        message.set(name, value);
    message.body() = std::move(response.body);
    message.keep_alive(keep_alive);
    message.prepare_payload();
    connection.stream.expires_after(state.options.write_timeout);
    auto [error, written] = co_await bhttp::async_write(connection.stream, message, asio::as_tuple(asio::use_awaitable));
    (void)written;
    co_return !error;
}

LoopbackRequest to_request(bhttp::request<bhttp::string_body>& message)
{
    LoopbackRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (auto const& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    return request;
}

asio::awaitable<void> serve(std::shared_ptr<State> state, std::shared_ptr<Connection> connection)
{
    beast::flat_buffer buffer;
    for (bool first_request = true; !state->stopped; first_request = false) {
        connection->awaiting_request = true;
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(state->options.header_limit, UINT32_MAX)));
        parser.body_limit(state->options.body_limit);
        connection->stream.expires_after(state->options.read_timeout);
        auto [read_error, bytes] =
            co_await bhttp::async_read(connection->stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)bytes;
        connection->awaiting_request = false;
        if (read_error == bhttp::error::header_limit) {
            (void)co_await write_answer(*state, *connection, plain(431, "request header too large"), false);
            break;
        }
        if (read_error == bhttp::error::body_limit) {
            (void)co_await write_answer(*state, *connection, plain(413, "request body too large"), false);
            break;
        }
        if (read_error == beast::error::timeout) {
            // A kept-alive connection that simply sent no further request is no failed request.
            if (first_request || buffer.size() > 0 || parser.got_some())
                unanswered(*state, AppError::timeout("request not read in time"));
            break;
        }
        if (read_error) {
            // A bad request is answered; a closed, reset or timed-out connection just ends.
            if (read_error.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() && read_error != bhttp::error::end_of_stream &&
                read_error != bhttp::error::partial_message)
                (void)co_await write_answer(*state, *connection, plain(400, "bad request"), false);
            break;
        }
        auto& message = parser.get();
        if (state->options.content_length == LoopbackContentLength::Required &&
            message.find(bhttp::field::content_length) == message.end()) {
            unanswered(*state, AppError::invalid_input("content_length_required"));
            break;
        }
        auto host = message.find(bhttp::field::host);
        if (host == message.end() || !host_allowed(host->value(), state->port)) {
            (void)co_await write_answer(*state, *connection, plain(403, "forbidden host"), false);
            break;
        }
        bool keep_alive = message.keep_alive();
        LoopbackResponse response;
        try {
            auto answering = state->handler(to_request(message));
            response = co_await std::move(answering);
        } catch (std::exception const& thrown) {
            log::error(log_target, "loopback handler threw", {{"error", std::string(thrown.what())}});
            response = plain(500, "internal error");
            keep_alive = false;
        }
        // A handler that asks for "Connection: close" gets it, whatever the client wanted.
        for (auto const& [name, value] : response.headers)
            if (beast::iequals(name, "Connection") && beast::iequals(value, "close"))
                keep_alive = false;
        auto written = co_await write_answer(*state, *connection, std::move(response), keep_alive);
        if (!written || !keep_alive)
            break;
    }
    close(*connection);
    state->connections.remove(connection);
    state->open.fetch_sub(1);
}

// Over the cap, the oldest connection that has not sent a request yet gives way; when every
// connection is busy with a request, the newcomer is turned away.
bool make_room(State& state)
{
    if (state.connections.size() < state.options.max_connections)
        return true;
    for (auto& connection : state.connections) {
        if (connection->awaiting_request && connection->stream.socket().is_open()) {
            close(*connection);
            return true;
        }
    }
    return false;
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state, tcp::acceptor& acceptor)
{
    while (!state->stopped) {
        auto [error, socket] = co_await acceptor.async_accept(state->strand, asio::as_tuple(asio::use_awaitable));
        if (state->stopped || error == asio::error::operation_aborted || error == asio::error::bad_descriptor)
            break;
        if (error) {
            // A connection that died before it was accepted, or no descriptor free for a moment:
            // wait a little rather than spin on the same failure.
            asio::steady_timer pause(state->strand, std::chrono::milliseconds(50));
            (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (!make_room(*state)) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        state->connections.push_back(connection);
        state->open.fetch_add(1);
        asio::co_spawn(state->strand, serve(state, connection), asio::detached);
    }
}

Result<void> listen(State& state, tcp::endpoint endpoint)
{
    tcp::acceptor acceptor(state.strand);
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error && endpoint.address().is_v6())
        acceptor.set_option(asio::ip::v6_only(true), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return std::unexpected(AppError::io(IoErrorKind::Other, fmt::format("cannot listen on {}:{}: {}",
                                                                            endpoint.address().to_string(),
                                                                            endpoint.port(), error.message())));
    if (state.port == 0)
        state.port = acceptor.local_endpoint().port();
    state.acceptors.push_back(std::move(acceptor));
    return {};
}

} // namespace

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(asio::io_context& io, LoopbackOptions options,
                                                              LoopbackHandler handler)
{
    auto state = std::make_shared<State>(io, std::move(options), std::move(handler));
    TRY(listen(*state, tcp::endpoint(asio::ip::address_v4::loopback(), state->options.port)));
    if (state->options.families == LoopbackFamilies::Ipv4AndIpv6)
        TRY(listen(*state, tcp::endpoint(asio::ip::address_v6::loopback(), state->port)));
    asio::dispatch(state->strand, [state] {
        for (auto& acceptor : state->acceptors)
            asio::co_spawn(state->strand, accept_loop(state, acceptor), asio::detached);
    });
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(state)));
}

LoopbackServer::~LoopbackServer() { stop(); }

std::uint16_t LoopbackServer::port() const { return state_->port; }

std::size_t LoopbackServer::open_connections() const { return state_->open.load(); }

void LoopbackServer::stop()
{
    asio::dispatch(state_->strand, [state = state_] {
        if (state->stopped)
            return;
        state->stopped = true;
        boost::system::error_code ignored;
        for (auto& acceptor : state->acceptors)
            acceptor.close(ignored);
        // Connections answering a request finish their write (within the write deadline) and
        // then close; the others close now.
        for (auto& connection : state->connections)
            if (connection->awaiting_request)
                close(*connection);
    });
}

} // namespace tarvex::http

// The loopback HTTP server on Boost.Beast.
//
// (1) The acceptors run on the server's strand. Each connection runs on a strand of its own: a
//     handler that waits, even one that blocks its thread, holds up no other connection.
// (2) `mutex` guards the connection list and every connection's `waiting` and `closing`;
//     `stopped` is set under it. A connection's stream is touched only on its own strand: whoever else closes it
//     posts the close there.
// (3) Each connection is one coroutine: read a request within the read deadline, check its
//     Host, call the handler, write within the write deadline, then the next request when the
//     client keeps the connection alive.
// (4) The shared state lives as long as its longest coroutine: stop() only closes sockets, and
//     each coroutine then ends by itself.
// (5) Each head is judged before its body is read: a head that can only be refused (a repeated
//     Host or Origin, a foreign Host, a missing required length, or a sender the server's own
//     check refuses) is answered or closed at once, so no body is held for it; what its sender
//     still sends is read and dropped, so that it hears the whole answer. A connection
//     waits (may give way to a newcomer) until its request was read whole, or until its head
//     proved its sender: from then on it is being answered, while its body still arrives.
// (6) Everything a request sends counts against its bounds: the head within the head's room, and
//     the body as sent (its chunk-size lines, their extensions and a trailer as well as its data)
//     within the body limit. No more than the head's room is ever held unparsed, so a chunk-size
//     line or a trailer that does not fit is refused as it arrives (413, or 431 for a trailer).
//     The bytes are handed to the parser here, not inside a composed read: what the parser
//     throws (a field larger than a header field may be) is caught on this connection, whose
//     request it refuses, and never reaches the io_context.

#include "core/loopback_server.hpp"

#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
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
// The longest pause of a refused sender whose further bytes are read and dropped before its
// socket closes.
constexpr std::chrono::seconds refusal_drain{1};
// The most one read of a request's bytes asks the socket for.
constexpr std::size_t read_piece_bytes = 64 << 10;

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
    beast::tcp_stream stream; // on the connection's strand, its socket's executor (1)
    bool waiting = true;      // nothing of a request handled yet on this turn (2)
    bool closing = false;     // made to give way or stopped: no longer counted (2)
};

struct LoopbackServer::State {
    State(asio::io_context& io_ref, LoopbackOptions options, LoopbackHandler handler)
        : io(io_ref), strand(asio::make_strand(io_ref)), options(std::move(options)), handler(std::move(handler))
    {
    }

    asio::io_context& io;
    Strand strand;
    LoopbackOptions options;
    LoopbackHandler handler;
    std::vector<tcp::acceptor> acceptors; // on the strand
    std::uint16_t port = 0;
    std::mutex mutex; // (2)
    std::list<std::shared_ptr<Connection>> connections; // oldest first
    std::atomic<std::size_t> open{0};
    std::atomic<bool> stopped{false}; // set under mutex, read anywhere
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

// On the connection's strand only.
void close(Connection& connection)
{
    boost::system::error_code ignored;
    connection.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    connection.stream.socket().close(ignored);
}

// From anywhere, under the state's mutex: the close runs on the connection's strand (2), unless
// a request of it began to be answered meanwhile.
void close_later(std::shared_ptr<State> const& state, std::shared_ptr<Connection> const& connection)
{
    connection->closing = true;
    asio::post(connection->stream.get_executor(), [state, connection] {
        std::lock_guard lock(state->mutex);
        if (connection->waiting)
            close(*connection);
        else
            connection->closing = false;
    });
}

void set_waiting(State& state, Connection& connection, bool waiting)
{
    std::lock_guard lock(state.mutex);
    connection.waiting = waiting;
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

// The method, target and headers; the body stays in the message.
LoopbackRequest head_of(bhttp::request<bhttp::string_body> const& message)
{
    LoopbackRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (auto const& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return request;
}

LoopbackRequest to_request(bhttp::request<bhttp::string_body>& message)
{
    auto request = head_of(message);
    request.body = std::move(message.body());
    return request;
}

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// Whether the bytes a chunked body could not yet parse begin its last chunk, whose trailer then
// did not fit the head's room (a part of the head), rather than a chunk-size line that did not.
bool pending_trailer(beast::flat_buffer const& buffer)
{
    std::string_view text(static_cast<char const*>(buffer.data().data()), buffer.size());
    if (text.starts_with("\r\n"))
        text.remove_prefix(2); // the end of the chunk before
    auto const line_end = text.find("\r\n");
    if (line_end == std::string_view::npos)
        return false;
    auto const digits = text.substr(0, std::min(line_end, text.find_first_not_of("0123456789abcdefABCDEF")));
    return !digits.empty() && digits.find_first_not_of('0') == std::string_view::npos;
}

enum class ReadUntil : std::uint8_t { Head, Whole };

// (6) Reads the request's bytes into `buffer` (bounded by the head's room) and hands them to the
// parser until its head, or the whole request, is read; the error that ends it otherwise, as
// Beast's own reads name them. `body_sent` counts what the body phase handed over.
asio::awaitable<boost::system::error_code> read_request(State& state, Connection& connection,
                                                        beast::flat_buffer& buffer, RequestParser& parser,
                                                        ReadUntil until, std::uint64_t& body_sent)
{
    auto const done = [&] { return until == ReadUntil::Head ? parser.is_header_done() : parser.is_done(); };
    for (;;) {
        if (done())
            co_return boost::system::error_code{};
        if (buffer.size() > 0) {
            boost::system::error_code error;
            std::size_t used = 0;
            bool const in_body = parser.is_header_done();
            try {
                used = parser.put(buffer.data(), error);
            } catch (std::length_error const&) {
                error = bhttp::error::header_limit; // a field past what the fields can hold
            } catch (std::exception const& thrown) {
                log::warn(log_target, "request could not be parsed", {{"error", std::string(thrown.what())}});
                error = bhttp::error::bad_value;
            }
            buffer.consume(used);
            if (in_body)
                body_sent += used;
            if (body_sent > state.options.body_limit)
                co_return bhttp::error::body_limit;
            if (error && error != bhttp::error::need_more)
                co_return error;
            if (!error && used > 0)
                continue;
        }
        if (buffer.size() >= buffer.max_size()) {
            // Only a chunk's framing waits for more than the head's room.
            co_return pending_trailer(buffer) ? bhttp::error::header_limit : bhttp::error::body_limit;
        }
        auto const room = std::min(read_piece_bytes, buffer.max_size() - buffer.size());
        auto [error, got] =
            co_await connection.stream.async_read_some(buffer.prepare(room), asio::as_tuple(asio::use_awaitable));
        buffer.commit(got);
        if (error == asio::error::eof) {
            if (!parser.got_some() && buffer.size() == 0)
                co_return bhttp::error::end_of_stream;
            boost::system::error_code ended;
            parser.put_eof(ended);
            co_return ended ? ended : (done() ? boost::system::error_code{} : bhttp::error::partial_message);
        }
        if (error)
            co_return error;
    }
}

// What becomes of a request whose head was just read (5).
struct HeadVerdict {
    enum class Kind : std::uint8_t { Read, ReadProved, Answer, Close };
    Kind kind = Kind::Read;
    LoopbackResponse answer; // Answer only
};

HeadVerdict judge_head(State& state, RequestParser const& parser)
{
    using Kind = HeadVerdict::Kind;
    auto const& head = parser.get();
    // A check reads the first of repeated lines, and a peer may read another.
    if (head.count(bhttp::field::host) > 1 || head.count(bhttp::field::origin) > 1)
        return {Kind::Answer, plain(400, "repeated Host or Origin")};
    // A chunked body is framed as well as a counted one: the parser reads it to its last chunk.
    if (state.options.content_length == LoopbackContentLength::Required &&
        head.find(bhttp::field::content_length) == head.end() && !parser.chunked()) {
        unanswered(state, AppError::invalid_input("content_length_required"));
        return {Kind::Close, {}};
    }
    auto host = head.find(bhttp::field::host);
    if (host == head.end() || !host_allowed(host->value(), state.port))
        return {Kind::Answer, plain(403, "forbidden host")};
    if (!state.options.check_head)
        return {};
    auto check = state.options.check_head(head_of(head));
    switch (check.sender) {
    case LoopbackSender::Unknown: break;
    case LoopbackSender::Proved: return {Kind::ReadProved, {}};
    case LoopbackSender::Refused: return {Kind::Answer, std::move(check.refusal)};
    }
    return {};
}

// The bytes of its body that a head announced beyond those already buffered; none for a
// chunked body or a head that announced none.
std::uint64_t announced_unread(RequestParser const& parser, std::size_t buffered)
{
    auto length = parser.content_length();
    if (parser.chunked() || !length)
        return 0;
    return *length > buffered ? *length - buffered : 0;
}

// Answers a request whose body was not read, or a newcomer without room, and closes its
// sending. What the sender still sends is read and dropped (closing a socket with unread bytes
// would reset it, and a sender still sending would lose the answer with them): the body its head
// announced, to its end, else until the sender closes; at most the body limit, within the read
// deadline, and never after a pause of refusal_drain.
asio::awaitable<void> answer_unread(State& state, Connection& connection, LoopbackResponse answer, std::uint64_t announced)
{
    if (!co_await write_answer(state, connection, std::move(answer), false))
        co_return;
    boost::system::error_code ignored;
    connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::uint64_t const limit = state.options.body_limit;
    auto const deadline = std::chrono::steady_clock::now() + state.options.read_timeout;
    std::array<char, 16384> sink{};
    for (std::uint64_t dropped = 0; dropped < limit && (announced == 0 || dropped < announced);) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        connection.stream.expires_after(std::min<std::chrono::milliseconds>(left, refusal_drain));
        auto [error, got] =
            co_await connection.stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (error)
            break;
        dropped += got;
    }
}

asio::awaitable<void> serve(std::shared_ptr<State> state, std::shared_ptr<Connection> connection)
{
    // (6) The head's room is the most held unparsed; what is pipelined after a request waits there.
    beast::flat_buffer buffer(std::max<std::size_t>(state->options.header_limit, 1));
    for (bool first_request = true;; first_request = false) {
        {
            std::lock_guard lock(state->mutex);
            if (state->stopped)
                break;
            connection->waiting = true;
        }
        RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(state->options.header_limit, UINT32_MAX)));
        parser.body_limit(state->options.body_limit);
        std::uint64_t body_sent = 0;
        // One deadline for the head and the body together.
        connection->stream.expires_after(state->options.read_timeout);
        auto read_error = co_await read_request(*state, *connection, buffer, parser, ReadUntil::Head, body_sent);
        if (!read_error) {
            auto verdict = judge_head(*state, parser); // (5)
            if (verdict.kind == HeadVerdict::Kind::Close)
                break;
            if (verdict.kind == HeadVerdict::Kind::Answer) {
                // Still waiting: a flood may cut it while it drains.
                co_await answer_unread(*state, *connection, std::move(verdict.answer), announced_unread(parser, buffer.size()));
                break;
            }
            if (verdict.kind == HeadVerdict::Kind::ReadProved)
                set_waiting(*state, *connection, false);
            parser.eager(true); // a body's chunks, as many as are here, in one go
            read_error = co_await read_request(*state, *connection, buffer, parser, ReadUntil::Whole, body_sent);
        }
        // A head or body past its limit is answered at once; the rest of it is dropped unread.
        if (read_error == bhttp::error::header_limit) {
            co_await answer_unread(*state, *connection, plain(431, "request header too large"), 0);
            break;
        }
        if (read_error == bhttp::error::body_limit) {
            co_await answer_unread(*state, *connection, plain(413, "request body too large"), 0);
            break;
        }
        set_waiting(*state, *connection, false);
        if (read_error == beast::error::timeout) {
            // A kept-alive connection that simply sent no further request is no failed request.
            if (first_request || buffer.size() > 0 || parser.got_some())
                unanswered(*state, AppError::timeout("request not read in time"));
            break;
        }
        if (read_error == bhttp::error::partial_message) {
            // The sender ended its sending mid-request and may still read: it hears why.
            auto answer = state->options.incomplete_answer ? state->options.incomplete_answer()
                                                           : plain(400, "incomplete request");
            (void)co_await write_answer(*state, *connection, std::move(answer), false);
            break;
        }
        if (read_error) {
            // A bad request is answered; a closed, reset or timed-out connection just ends.
            if (read_error.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                read_error != bhttp::error::end_of_stream)
                (void)co_await write_answer(*state, *connection, plain(400, "bad request"), false);
            break;
        }
        auto& message = parser.get();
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
    // Counted out before the close that its client sees: a client that has read to the end may use
    // the place at once.
    {
        std::lock_guard lock(state->mutex);
        state->connections.remove(connection);
    }
    state->open.fetch_sub(1);
    close(*connection);
}

// Admits the newcomer, or says that there is no room for it. Past either bound the oldest
// connection still waiting for its request gives way; one being answered never does.
bool admit(std::shared_ptr<State> const& shared, std::shared_ptr<Connection> const& newcomer)
{
    auto& state = *shared;
    std::lock_guard lock(state.mutex); // (2)
    std::size_t counted = 0;
    std::size_t waiting = 0;
    std::shared_ptr<Connection> oldest_waiting;
    for (auto const& connection : state.connections) {
        if (connection->closing)
            continue;
        ++counted;
        if (connection->waiting) {
            ++waiting;
            if (!oldest_waiting)
                oldest_waiting = connection;
        }
    }
    bool const over = counted >= state.options.max_connections;
    if (over || waiting >= state.options.max_waiting_connections) {
        if (oldest_waiting)
            close_later(shared, oldest_waiting);
        else if (over)
            return false;
    }
    state.connections.push_back(newcomer);
    return true;
}

// A newcomer without room hears so rather than meeting a reset.
asio::awaitable<void> refuse(std::shared_ptr<State> state, std::shared_ptr<Connection> connection)
{
    LoopbackResponse busy = plain(503, "too many connections");
    busy.headers.emplace_back("Retry-After", "1");
    co_await answer_unread(*state, *connection, std::move(busy), 0);
    close(*connection);
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state, tcp::acceptor& acceptor)
{
    while (!state->stopped) {
        // The accepted socket gets a strand of its own (1).
        auto [error, socket] =
            co_await acceptor.async_accept(asio::make_strand(state->io), asio::as_tuple(asio::use_awaitable));
        if (state->stopped || error == asio::error::operation_aborted || error == asio::error::bad_descriptor)
            break;
        if (error) {
            // A connection that died before it was accepted, or no descriptor free for a moment:
            // wait a little rather than spin on the same failure.
            asio::steady_timer pause(state->strand, std::chrono::milliseconds(50));
            (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        auto executor = connection->stream.get_executor();
        if (!admit(state, connection)) {
            asio::co_spawn(executor, refuse(state, connection), asio::detached);
            continue;
        }
        state->open.fetch_add(1);
        asio::co_spawn(executor, serve(state, connection), asio::detached);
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
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped)
            return;
        state_->stopped = true;
        // Connections answering a request finish their write (within the write deadline) and
        // then close; the others close now.
        for (auto& connection : state_->connections)
            if (connection->waiting && !connection->closing)
                close_later(state_, connection);
    }
    asio::dispatch(state_->strand, [state = state_] {
        boost::system::error_code ignored;
        for (auto& acceptor : state->acceptors)
            acceptor.close(ignored);
    });
}

} // namespace tarvex::http

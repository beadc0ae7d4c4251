#pragma once
// An HTTP/1.1 server for this machine only: it binds 127.0.0.1 (and ::1 when asked), answers
// only requests whose Host names the loopback address with the bound port (a page of any web
// site could otherwise reach it through a DNS name that resolves to 127.0.0.1), reads each
// request within its deadline and size limits, and serves connections concurrently up to a cap.
// Include only in .cpp files: handlers are coroutines.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace boost::asio {
class io_context;
}

namespace tarvex::http {

namespace asio = boost::asio;

struct LoopbackRequest {
    std::string method;
    std::string target; // as sent: path and query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (names compare without case).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // The target up to its "?".
    [[nodiscard]] std::string_view path() const;
};

struct LoopbackResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Called for each request whose head passed its checks and that was read whole; runs on its
// connection's own strand, one request per connection at a time, beside the requests of other
// connections.
using LoopbackHandler = std::function<asio::awaitable<LoopbackResponse>(LoopbackRequest)>;

enum class LoopbackFamilies : std::uint8_t { Ipv4, Ipv4AndIpv6 };

// What a request's head (its body not read yet) shows of its sender.
enum class LoopbackSender : std::uint8_t {
    Unknown, // an open route: the request waits (may give way to a newcomer) until read whole
    Proved,  // by a token in the head, say: being answered while its body still arrives, so a
             // flood of newcomers never cuts it
    Refused, // a route that needs what the head lacks, or whose answer needs no body (a route
             // that does not exist, or takes none): answered `refusal` before any of its body is
             // read, then closed
};

struct LoopbackHeadCheck {
    LoopbackSender sender = LoopbackSender::Unknown;
    LoopbackResponse refusal; // Refused only
};

// Whether a request must frame its body, by a Content-Length or as chunks. A server whose clients
// always frame theirs treats a request that does neither (a body-less one included) as broken and
// closes it unanswered.
enum class LoopbackContentLength : std::uint8_t { Optional, Required };

struct LoopbackOptions {
    std::uint16_t port = 0; // zero: an ephemeral port (the same one on ::1 when both are bound)
    LoopbackFamilies families = LoopbackFamilies::Ipv4;
    // From the first byte awaited to the whole request read; a connection that keeps sending
    // slowly is cut here all the same.
    std::chrono::milliseconds read_timeout{10'000};
    std::chrono::milliseconds write_timeout{10'000};
    std::size_t header_limit = 8 << 10;
    std::size_t body_limit = 1 << 20;
    // Past either bound, the oldest connection still waiting for its request (idle, or sent in
    // part) is closed to make room, so idle connections cannot lock out a real one. A connection
    // whose request is being answered (a long poll, or one whose head proved its sender, below)
    // is never closed for a newcomer: when every connection is, the newcomer is answered 503 and
    // closed.
    std::size_t max_waiting_connections = 64;
    std::size_t max_connections = 64;
    // Judges each head (its body is empty here) before its body is read; unset, every sender is
    // Unknown. Asked only of a head with one Host, that names the loopback address, and at most
    // one Origin: any other is answered 400 (two Host or two Origin lines) or 403 before its
    // body is read. Runs on the connection's strand.
    std::function<LoopbackHeadCheck(LoopbackRequest const& head)> check_head;
    LoopbackContentLength content_length = LoopbackContentLength::Optional;
    // Hears why a request was closed without an answer: it was not read within read_timeout
    // (timeout), or it lacked a required Content-Length (invalidInput). Runs on the connection's
    // strand.
    std::function<void(AppError const&)> on_unanswered;
    // The answer to a request whose sender ended its sending before the request was whole (a
    // part of a head or of a body, then a half-close); unset, a plain 400. Runs on the
    // connection's strand.
    std::function<LoopbackResponse()> incomplete_answer;
};

class LoopbackServer {
public:
    // Binds and starts accepting. Errors: io (the address or port cannot be bound).
    [[nodiscard]] static Result<std::unique_ptr<LoopbackServer>> start(asio::io_context& io, LoopbackOptions options,
                                                                      LoopbackHandler handler);
    ~LoopbackServer(); // stop()
    LoopbackServer(LoopbackServer const&) = delete;
    LoopbackServer& operator=(LoopbackServer const&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // Connections open right now (for tests and diagnostics).
    [[nodiscard]] std::size_t open_connections() const;
    // Closes the listeners and the idle connections; a request being answered gets its answer,
    // then its connection closes. Safe from any thread, more than once.
    void stop();

    struct State;

private:
    explicit LoopbackServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

} // namespace tarvex::http

#pragma once
// Asynchronous HTTP on the shared runtime: libcurl's multi interface driven by the runtime's
// sockets and timers, one multi handle per runtime, so no thread is held while a transfer waits.
// The response body arrives as pieces that the caller awaits; unread data beyond a small buffer
// pauses the transfer until the caller reads again. Include only in .cpp files: it brings in
// Asio's awaitable.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/http_client.hpp"
#include "core/result.hpp"
#include "core/sse.hpp"

namespace boost::asio {
class io_context;
}

namespace tarvex {

class Runtime;
namespace asio = boost::asio;

namespace http {

// The next piece of a request body; an empty piece ends it. Called on the runtime's threads,
// so it must not block.
using BodySource = std::function<Result<std::string>()>;

struct StreamRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers; // "Name: value", no control byte but the tab (is_header_text)
    std::optional<std::string> body;  // sent from memory
    BodySource body_source;           // or streamed (chunked) when set
    Schemes schemes = Schemes::HttpOrHttps;
    Redirects redirects = Redirects::Refuse;
    // Zero means no limit for each of the three deadlines.
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds idle_timeout{30'000}; // counted only while the caller is reading
    std::chrono::milliseconds total_timeout{60'000};
    // The wait for the final answer head alone; the body is not bounded by it.
    std::chrono::milliseconds head_timeout{0};
    std::uint64_t max_body_bytes = 16 << 20;
    std::optional<std::string> proxy; // a forward proxy; nothing means the environment's
    bool direct = false;              // no proxy at all: neither `proxy` nor the environment's
    std::optional<PinnedHost> pin;
    // PEM certificates trusted for https in place of the system's roots: a private peer that
    // presents its own certificate.
    std::optional<std::string> trusted_roots;
    std::stop_token cancel;
};

namespace detail {
struct Transfer;
}

// A transfer whose final head has arrived. Destroying it, or cancel(), frees the transfer at
// once. Must not outlive the runtime it was opened on.
class ResponseStream {
public:
    ResponseStream(ResponseStream&&) noexcept;
    ResponseStream& operator=(ResponseStream&&) noexcept;
    ~ResponseStream();

    [[nodiscard]] long status() const;
    // From the start of the request to the end of the final head.
    [[nodiscard]] std::chrono::milliseconds head_elapsed() const;
    // The final head's protocol version: "HTTP/1.1", "HTTP/2.0" and so on.
    [[nodiscard]] std::string http_version() const;
    // The first header of that name in the final head (names compare without case).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // Whether the final head names a content coding, which the client undoes: its Content-Length
    // is then that of the encoding, not of the body next() gives, and max_body_bytes counts the
    // decoded bytes alone.
    [[nodiscard]] bool decoded() const;

    // The next piece of the body, nothing at its end, or why it ended early: timeout (see
    // missed_deadline), validation (over max_body_bytes), io (network; cancelled: Interrupted).
    [[nodiscard]] asio::awaitable<Result<std::optional<std::string>>> next();
    // The body as views into the pieces, each of at most `most` bytes and valid until the next
    // call; a piece's buffer then goes back to the transfer for a later piece. A reader that
    // parses the body where it stands so makes no copy of it and no allocation per piece, and one
    // that takes slices of a few dozen kilobytes keeps what it makes of each in the caches.
    // Not to be mixed with next().
    [[nodiscard]] asio::awaitable<Result<std::optional<std::string_view>>> next_view(std::size_t most);
    // The same with most at its default: a coroutine takes no defaulted argument.
    [[nodiscard]] asio::awaitable<Result<std::optional<std::string_view>>> next_view()
    {
        return next_view(view_slice_bytes);
    }
    static constexpr std::size_t view_slice_bytes = 32 << 10;

    void cancel();

private:
    friend asio::awaitable<Result<ResponseStream>> open_on(asio::io_context&, StreamRequest);
    explicit ResponseStream(std::shared_ptr<detail::Transfer> transfer);
    std::shared_ptr<detail::Transfer> transfer_;
    std::string held_;          // the piece next_view reads
    std::size_t held_given_ = 0; // ... and how much of it it gave
};

// The rest of a stream's body, whole, or the error that ended it (validation past max_body_bytes).
[[nodiscard]] asio::awaitable<Result<std::string>> read_body(ResponseStream& stream);

// Starts the transfer and answers once its final head arrived; every status comes back as a
// stream. Fails when no head arrived: invalid_input (URL, scheme, a header holding a control byte
// but the tab, refused before anything is sent), timeout, io.
[[nodiscard]] asio::awaitable<Result<ResponseStream>> open(Runtime& runtime, StreamRequest request);
// The same on any io_context (the blocking forms drive a private one).
[[nodiscard]] asio::awaitable<Result<ResponseStream>> open_on(asio::io_context& io, StreamRequest request);

// The asynchronous forms of send and get (http_client.hpp), same contracts.
[[nodiscard]] asio::awaitable<Result<Exchange>> send(Runtime& runtime, Request request);
[[nodiscard]] asio::awaitable<Result<Response>> get(Runtime& runtime, GetRequest request);

// Server-Sent Events read from a response body; the stream must outlive the reader.
class SseReader {
public:
    explicit SseReader(ResponseStream& stream, SseOptions options = {}) : stream_(stream), parser_(options) {}

    // The next event, nothing at the end of the body (in the standard mode a last event without
    // its blank line is still delivered), or the body's error. When the parser refuses the
    // stream, fails with invalid_input and parser().failure() tells why.
    [[nodiscard]] asio::awaitable<Result<std::optional<SseEvent>>> next();
    [[nodiscard]] SseParser const& parser() const { return parser_; }

private:
    ResponseStream& stream_;
    SseParser parser_;
    std::vector<SseEvent> ready_;
    std::size_t taken_ = 0;
    bool ended_ = false;
};

} // namespace http
} // namespace tarvex

#pragma once
// Outbound HTTP over libcurl: the request records and the blocking forms. The blocking forms are
// thin wrappers that drive one asynchronous transfer (core/http_async.hpp) to its end on the
// calling thread; code on the runtime awaits the asynchronous forms instead and holds no thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tarvex::http {

// Which URL schemes a transfer (and every redirect it follows) may use.
enum class Schemes : std::uint8_t { HttpsOnly, HttpOrHttps };

// Whether a 3xx answer is followed (at most five hops, under the same scheme policy) or handed
// back as it is. FollowToHttps follows only to https addresses, whatever the first one was:
// a download that must not be steered onto plain text.
enum class Redirects : std::uint8_t { Refuse, Follow, FollowToHttps };

// The deadline a transfer missed: connect (no connection made in time), idle (no byte moved
// for the idle time-out while the caller was reading), total (the whole exchange) and head (no
// final answer head in time).
enum class Deadline : std::uint8_t { Connect, Idle, Total, Head };

// Which deadline a timeout error of this client stands for; nothing for any other error.
[[nodiscard]] std::optional<Deadline> missed_deadline(AppError const& error);

// Connects a host name only to the given addresses, with no name resolution of its own: a
// second lookup can then not lead the transfer elsewhere. Addresses are numeric IPv4 or IPv6
// text without brackets.
struct PinnedHost {
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> addresses;
};

struct GetRequest {
    std::string url;
    std::vector<std::string> headers; // "Name: value"
    Schemes schemes = Schemes::HttpsOnly;
    std::chrono::milliseconds connect_timeout{15'000};
    // Zero means no limit on the whole transfer (the stall time-out still applies).
    std::chrono::milliseconds total_timeout{60'000};
    // A transfer that moves no byte for this long is abandoned.
    std::chrono::seconds stall_timeout{30};
    std::uint64_t max_body_bytes = 16 << 20;
    Redirects redirects = Redirects::Follow; // downloads are served through redirecting mirrors
    // A forward proxy ("http://host:port"); nothing means the environment's proxy variables.
    std::optional<std::string> proxy;
    std::stop_token cancel;
};

struct ResponseHead {
    long status = 0;
};

// Receives each chunk of the body in order; an error stops the transfer and is returned.
using BodySink = std::function<Result<void>(std::span<std::uint8_t const>)>;

// Streams the body of a successful response to the sink. Redirects are followed where the
// request asks; a final status of 400 or above fails without a body.
// Errors: invalid_input (URL or scheme), timeout, io (network, transfer ended early: UnexpectedEof,
// cancelled: Interrupted), validation (body over max_body_bytes, counted as decoded), other (HTTP
// status), or the sink's own error.
[[nodiscard]] Result<ResponseHead> get_streaming(GetRequest const& request, BodySink const& sink);

struct Response {
    long status = 0;
    std::string body;
};

// The whole body in memory, within max_body_bytes.
[[nodiscard]] Result<Response> get(GetRequest const& request);

// A code-hosting service's archive of one repository at one commit: a GET of api_base +
// "/repos/" + repository + "/tarball/" + commit with the user agent and no credentials. The
// service hands the archive over from another host, so redirects are followed, to https only;
// the time limit bounds connecting, the whole transfer and a stall, and a body declared (unless
// encoded) or received over max_bytes fails with validation before more is read.
[[nodiscard]] GetRequest repository_tarball_request(std::string_view api_base, std::string_view repository,
                                                    std::string_view commit, std::string_view user_agent,
                                                    std::chrono::milliseconds time_limit, std::uint64_t max_bytes);

// A request of any method with an optional body, for services that answer errors with a body
// of their own: every status comes back with its body. Redirects only where the request asks.
struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers; // "Name: value"
    std::optional<std::string> body;
    Schemes schemes = Schemes::HttpOrHttps;
    // The whole exchange, from connecting to the last byte of the body.
    std::chrono::milliseconds total_timeout{30'000};
    std::uint64_t max_body_bytes = 16 << 20;
    Redirects redirects = Redirects::Refuse;
    std::optional<std::string> proxy; // as for GetRequest
    bool direct = false;              // no proxy at all, not even the environment's
    std::optional<PinnedHost> pin;
    std::stop_token cancel;
};

struct Exchange {
    long status = 0;
    // From the start of the request to the arrival of the answer's status line and headers.
    std::chrono::milliseconds head_elapsed{0};
    std::string body;
    // The head arrived but the body did not (time-out, cut connection, size cap).
    std::optional<AppError> body_error;
};

// Fails only when no answer head arrived: timeout (the total time-out), invalid_input (URL or
// scheme), io (network, cancelled: Interrupted).
[[nodiscard]] Result<Exchange> send(Request const& request);

// The code, a blank and the standard reason phrase ("404 Not Found"), or "<unknown status code>"
// in place of the phrase for a code that has none.
[[nodiscard]] std::string status_line(long status);

} // namespace tarvex::http

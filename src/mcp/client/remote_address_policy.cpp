/*
 * Turns the text of a remote MCP URL into a host whose addresses have been judged, and into what
 * an HTTP request to it needs. resolve_remote_mcp_host drives the path: the URL is validated and
 * normalised, its host becomes a list of addresses (from the literal itself or a lookup on the
 * blocking pool raced against a timer), and the sorted list is accepted or refused as a whole.
 * Only an accepted result can reach pinned_host, which hands on those same addresses for a named
 * host. Header conversion and the retry question stand apart from this path; the functions share
 * no mutable state.
 */
#include "mcp/client/remote_address_policy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "core/async.hpp"
#include "core/oneshot.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "mcp/client/streamable_http_transport.hpp"

namespace tarvex::mcp::client {

namespace asio = boost::asio;
namespace urls = boost::urls;
using namespace asio::experimental::awaitable_operators;
using asio::ip::address;
using asio::ip::tcp;

namespace {

constexpr std::string_view unsafe_set = "remote MCP DNS resolved to an unsafe or mixed address set";

// `base` is in host byte order and must have no bits set beyond `prefix`, or the masked comparison
// in public_v4 could never match it.
struct V4Range {
    std::uint32_t base;
    int prefix;
};

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    // The casts come before the shifts because a plain uint8_t is promoted to int, where 224 << 24
    // would not fit. v4(10, 0, 0, 0) gives 0x0A000000.
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | d;
}

// Every IPv4 range that is not the public internet.
constexpr std::array<V4Range, 15> non_public_v4 = {{
    {v4(0, 0, 0, 0), 8},
    {v4(10, 0, 0, 0), 8},
    {v4(100, 64, 0, 0), 10},
    {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16},
    {v4(172, 16, 0, 0), 12},
    {v4(192, 0, 0, 0), 24},
    {v4(192, 0, 2, 0), 24},
    {v4(192, 88, 99, 0), 24},
    {v4(192, 168, 0, 0), 16},
    {v4(198, 18, 0, 0), 15},
    {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24},
    {v4(224, 0, 0, 0), 4},
    {v4(240, 0, 0, 0), 4},
}};

bool public_v4(std::uint32_t value)
{
    return std::none_of(non_public_v4.begin(), non_public_v4.end(), [value](V4Range const& range) {
        std::uint32_t mask = ~std::uint32_t(0) << (32 - range.prefix);
        return (value & mask) == range.base;
    });
}

// One of the eight 16-bit groups of an IPv6 address, index 0 to 7, high byte first: bytes 0x20
// 0x01 read as 0x2001.
std::uint16_t group(asio::ip::address_v6::bytes_type const& bytes, int index)
{
    return static_cast<std::uint16_t>((bytes[index * 2] << 8) | bytes[index * 2 + 1]);
}

// ::ffff:a.b.c.d: five zero groups, then 0xffff.
std::optional<std::uint32_t> mapped_v4(asio::ip::address_v6 const& address)
{
    auto bytes = address.to_bytes();
    for (int i = 0; i < 5; ++i)
        if (group(bytes, i) != 0)
            return std::nullopt;
    if (group(bytes, 5) != 0xffff)
        return std::nullopt;
    return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

bool http_token_char(unsigned char c)
{
    if (std::isalnum(c))
        return true;
    // strchr also finds the terminating zero of its string, so a NUL character has to be ruled out
    // separately.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

} // namespace

Result<std::vector<address>> system_resolve(std::string const& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    auto service = std::to_string(port);
    int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (code != 0)
        return std::unexpected(AppError::validation(::gai_strerror(code)));
    std::vector<address> addresses;
    for (auto* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            auto const* in = reinterpret_cast<sockaddr_in const*>(entry->ai_addr);
            // sin_addr is in network byte order, while address_v4 takes its integer in host order.
            addresses.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
        } else if (entry->ai_family == AF_INET6) {
            auto const* in = reinterpret_cast<sockaddr_in6 const*>(entry->ai_addr);
            asio::ip::address_v6::bytes_type bytes;
            // IPv6 bytes stay in network order on both sides, so they are copied without a swap.
            std::memcpy(bytes.data(), in->sin6_addr.s6_addr, bytes.size());
            addresses.emplace_back(asio::ip::address_v6(bytes, in->sin6_scope_id));
        }
    }
    ::freeaddrinfo(found);
    // The list may be empty or hold duplicates; resolve_remote_mcp_host sorts it out and the set
    // check refuses an empty one.
    return addresses;
}

Result<urls::url> validate_remote_mcp_url(std::string_view text)
{
    auto parsed = urls::parse_absolute_uri(text);
    if (!parsed) {
        // A URL with a fragment is no absolute-URI by RFC 3986; its own refusal comes later.
        auto with_fragment = urls::parse_uri(text);
        if (!with_fragment)
            return std::unexpected(AppError::validation("invalid remote MCP URL: " + parsed.error().message()));
        parsed = with_fragment;
    }
    // Boost.URL 1.81 reads "http://127.0.0.1.evil.example/" as the address 127.0.0.1 followed by
    // a path: a lookup-free loopback literal to us, a DNS name to curl. A path after a host
    // always starts with "/", so such a reading is no URL.
    if (parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/'))
        return std::unexpected(AppError::validation("invalid remote MCP URL: the host is not a whole name or address"));
    urls::url url(*parsed);
    // Scheme and host are lower-cased before the checks, so that the comparisons with "http" and
    // "https" below, and in later callers, can be exact.
    url.normalize_scheme();
    if (url.has_authority() && url.host_type() == urls::host_type::name) {
        url.set_encoded_host(ascii_lowercase(url.encoded_host()));
    }
    if (!url.encoded_user().empty() || url.has_password())
        return std::unexpected(AppError::validation("remote MCP URL must not contain credentials"));
    if (url.has_fragment())
        return std::unexpected(AppError::validation("remote MCP URL must not contain a fragment"));
    if (url.scheme() != "http" && url.scheme() != "https")
        return std::unexpected(AppError::validation("remote MCP URL must use HTTP or HTTPS"));
    if (!url.has_authority() || url.encoded_host().empty())
        return std::unexpected(AppError::validation("remote MCP URL must contain a host and port"));
    if (url.has_port()) {
        if (url.port().empty() || url.port_number() == default_port(url.scheme()))
            url.remove_port();
        else if (url.port_number() == 0)
            return std::unexpected(AppError::validation("remote MCP URL must contain a host and port"));
    }
    return url;
}

Result<void> check_remote_mcp_address_set(urls::url_view url, std::vector<tcp::endpoint> const& addresses)
{
    auto refused = [] { return std::unexpected(AppError::validation(std::string(unsafe_set))); };
    // Must come first: all_of is true for an empty list, which would otherwise pass as all
    // loopback.
    if (addresses.empty())
        return refused();
    bool all_loopback = std::all_of(addresses.begin(), addresses.end(),
                                    [](tcp::endpoint const& entry) { return is_loopback_ip_address(entry.address()); });
    if (url.scheme() == "http")
        return all_loopback ? Result<void>{} : refused();
    if (url.scheme() != "https")
        return refused();
    if (all_loopback)
        return {};
    // Reached only for https with at least one address outside loopback. A single private or
    // loopback entry among public ones therefore refuses the whole set.
    bool all_public = std::all_of(addresses.begin(), addresses.end(),
                                  [](tcp::endpoint const& entry) { return is_public_ip_address(entry.address()); });
    return all_public ? Result<void>{} : refused();
}

asio::awaitable<Result<ResolvedRemoteMcpHost>> resolve_remote_mcp_host(Runtime& runtime, std::string text,
                                                                      RemoteMcpResolver resolver,
                                                                      std::chrono::milliseconds limit)
{
    auto validated = validate_remote_mcp_url(text);
    auto url = CO_TRY(std::move(validated));
    ResolvedRemoteMcpHost resolved;
    resolved.port = url.has_port() ? url.port_number() : default_port(url.scheme());
    // encoded_host_address() leaves out the brackets of an IPv6 literal; they are put back so that
    // `host` is written as in the URL.
    if (url.host_type() == urls::host_type::ipv6)
        resolved.host = "[" + std::string(url.encoded_host_address()) + "]";
    else
        resolved.host = std::string(url.encoded_host());

    std::vector<address> found;
    if (url.host_type() == urls::host_type::ipv4) {
        found.emplace_back(asio::ip::address_v4(url.host_ipv4_address().to_uint()));
    } else if (url.host_type() == urls::host_type::ipv6) {
        found.emplace_back(asio::ip::address_v6(url.host_ipv6_address().to_bytes()));
    } else {
        if (!resolver)
            resolver = system_resolve;
        auto [sender, receiver] = make_oneshot<std::vector<address>>(AppError::internal("name resolution dropped"));
        // The task gets its own copies, because after a time-out this coroutine is gone while the
        // lookup may still be running.
        std::string host = resolved.host;
        std::uint16_t port = resolved.port;
        // The lookup blocks: it runs on the blocking pool, and a late answer goes nowhere.
        post_blocking(runtime, [sender = std::move(sender), resolver = std::move(resolver), host, port]() mutable {
            (void)sender.send(resolver(host, port));
        });
        // The limit starts once the lookup is queued, so time spent waiting for a free pool thread
        // counts too.
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        // Index 0 is the lookup's answer, index 1 the timer. as_tuple makes the timer yield its
        // error code as a value, so cancelling it when the answer wins throws nothing.
        auto outcome = co_await serialized(receiver.receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 1)
            co_return std::unexpected(AppError::timeout("remote MCP DNS resolution timed out"));
        auto answered = std::get<0>(std::move(outcome));
        if (!answered)
            co_return std::unexpected(AppError::validation("remote MCP DNS failed: " + answered.error().message()));
        found = std::move(*answered);
    }
    for (auto const& entry : found)
        resolved.addresses.emplace_back(entry, resolved.port);
    // unique drops only neighbouring equals, so the sort has to precede it: b, a, b becomes a, b,
    // b and then a, b.
    std::sort(resolved.addresses.begin(), resolved.addresses.end());
    resolved.addresses.erase(std::unique(resolved.addresses.begin(), resolved.addresses.end()),
                             resolved.addresses.end());
    auto checked = check_remote_mcp_address_set(url, resolved.addresses);
    CO_TRY(checked);
    // Moved only now, since the check above reads `url` through a view.
    resolved.url = std::move(url);
    co_return resolved;
}

bool is_public_ip_address(address const& candidate)
{
    if (candidate.is_v4())
        return public_v4(candidate.to_v4().to_uint());
    auto v6 = candidate.to_v6();
    if (auto mapped = mapped_v4(v6))
        return public_v4(*mapped);
    auto bytes = v6.to_bytes();
    std::uint16_t first = group(bytes, 0);
    std::uint16_t second = group(bytes, 1);
    // Only 2000::/3 can be public. This already excludes ::1, fc00::/7 and fe80::/10; the checks
    // below carve exceptions out of what remains.
    if (first < 0x2000 || first > 0x3fff)
        return false;
    if (first == 0x2001 && second < 0x0200)
        return false; // 2001::/23
    if (first == 0x2001 && second == 0x0db8)
        return false; // 2001:db8::/32
    if (first == 0x2002 || first == 0x3ffe)
        return false;
    if (first == 0x3fff && second < 0x1000)
        return false; // 3fff::/20
    return true;
}

bool is_loopback_ip_address(address const& candidate)
{
    if (candidate.is_v4())
        return (candidate.to_v4().to_uint() >> 24) == 127;
    auto v6 = candidate.to_v6();
    if (v6.is_loopback())
        return true;
    auto mapped = mapped_v4(v6);
    return mapped && (*mapped >> 24) == 127;
}

bool is_retryable_mcp_http_status(McpTransportFailure const& failure)
{
    if (failure.transport != streamable_http_transport_name)
        return false;
    return is_retryable_http_failure(failure.error);
}

std::optional<http::PinnedHost> pinned_host(ResolvedRemoteMcpHost const& resolved)
{
    if (resolved.url.host_type() != urls::host_type::name)
        return std::nullopt;
    http::PinnedHost pin{resolved.host, resolved.port, {}};
    // Addresses go in without their port, which the pin carries once for all of them.
    for (auto const& entry : resolved.addresses)
        pin.addresses.push_back(entry.address().to_string());
    return pin;
}

Result<std::vector<std::string>> convert_mcp_http_headers(std::map<std::string, std::string> const& headers)
{
    std::vector<std::pair<std::string, std::string>> merged;
    for (auto const& [name, value] : headers) {
        // The empty name is tested apart because all_of accepts it. One bad header fails the whole
        // conversion, so no partial list is returned.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
                return http_token_char(static_cast<unsigned char>(c));
            }))
            return std::unexpected(AppError::security_violation("MCP HTTP header name rejected"));
        // Each value is later joined into a single line, where a line break inside it would begin
        // another header.
        if (!is_header_text(value))
            return std::unexpected(AppError::security_violation("MCP HTTP header value rejected"));
        auto same = std::find_if(merged.begin(), merged.end(),
                                 [&](auto const& entry) { return equals_ignoring_ascii_case(entry.first, name); });
        // The first spelling and position stay, the last value wins. The map yields "X-Key" before
        // "x-key", as capitals sort first, so values 1 and 2 end up as "X-Key: 2".
        if (same != merged.end())
            same->second = value;
        else
            merged.emplace_back(name, value);
    }
    std::vector<std::string> lines;
    lines.reserve(merged.size());
    for (auto const& [name, value] : merged)
        lines.push_back(name + ": " + value);
    return lines;
}

} // namespace tarvex::mcp::client

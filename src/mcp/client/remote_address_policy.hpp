#pragma once
// Which remote MCP servers we may reach, and how: the URL must be http or https without
// credentials or fragment; its host is resolved once, and the whole address set must be
// loopback (plain HTTP or HTTPS) or entirely public (HTTPS only). Every request of the
// connection is then pinned to exactly those addresses, with no proxy and no redirects, so a
// second lookup cannot lead it elsewhere (the DNS-rebinding defence).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>

#include "core/http_client.hpp"
#include "core/result.hpp"
#include "mcp/client/transport.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::mcp::client {

inline constexpr std::chrono::milliseconds remote_mcp_dns_limit{30'000};

struct ResolvedRemoteMcpHost {
    boost::urls::url url;  // scheme and host lower-cased, default port dropped
    std::string host;      // as in the URL: a name, a dotted IPv4 address or [IPv6]
    std::uint16_t port = 0; // explicit or the scheme's default
    std::vector<boost::asio::ip::tcp::endpoint> addresses; // sorted, no duplicates, never empty
};

// The platform's lookup, blocking. Tests pass a stub.
using RemoteMcpResolver =
    std::function<Result<std::vector<boost::asio::ip::address>>(std::string const& host, std::uint16_t port)>;

[[nodiscard]] Result<std::vector<boost::asio::ip::address>> system_resolve(std::string const& host, std::uint16_t port);

// Parses and checks a remote URL; refusals are validation errors, in this order: not a URL,
// credentials, fragment (an empty one too), scheme, no host or port.
[[nodiscard]] Result<boost::urls::url> validate_remote_mcp_url(std::string_view text);

// Validates, resolves on the blocking pool within `limit` (a late answer is dropped) and judges
// the whole set. An IP literal is its own answer.
[[nodiscard]] boost::asio::awaitable<Result<ResolvedRemoteMcpHost>>
resolve_remote_mcp_host(Runtime& runtime, std::string text, RemoteMcpResolver resolver,
                        std::chrono::milliseconds limit);
// The same with resolver and limit at their default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<ResolvedRemoteMcpHost>>
resolve_remote_mcp_host(Runtime& runtime, std::string text)
{
    return resolve_remote_mcp_host(runtime, std::move(text), {}, remote_mcp_dns_limit);
}
// The same with limit at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<ResolvedRemoteMcpHost>>
resolve_remote_mcp_host(Runtime& runtime, std::string text, RemoteMcpResolver resolver)
{
    return resolve_remote_mcp_host(runtime, std::move(text), std::move(resolver), remote_mcp_dns_limit);
}

[[nodiscard]] Result<void> check_remote_mcp_address_set(boost::urls::url_view url,
                                                        std::vector<boost::asio::ip::tcp::endpoint> const& addresses);

[[nodiscard]] bool is_public_ip_address(boost::asio::ip::address const& address);
[[nodiscard]] bool is_loopback_ip_address(boost::asio::ip::address const& address);

// Whether a failed send of the streamable HTTP transport is worth repeating: time-outs,
// failures while connecting or sending, a cut answer, and statuses 408, 429, 500, 502, 503
// and 504. Failures of any other transport are not.
[[nodiscard]] bool is_retryable_mcp_http_status(McpTransportFailure const& failure);

// The pin of every request to an approved host; none for an IP literal, which needs no lookup.
[[nodiscard]] std::optional<http::PinnedHost> pinned_host(ResolvedRemoteMcpHost const& resolved);

// The configured headers as request header lines, refused before any connection: a name that
// is not an HTTP token, a value with a control character other than tab. Names that differ
// only in case become one header.
[[nodiscard]] Result<std::vector<std::string>> convert_mcp_http_headers(
    std::map<std::string, std::string> const& headers);

} // namespace tarvex::mcp::client

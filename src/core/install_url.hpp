#pragma once
// The address rule "https, or plain http to this machine": every download and installer, and
// every credential or server address that may be plain http only where a test or a local agent
// answers. One meaning for every caller, so that an address one refuses is never used by another.

#include <cstdint>
#include <string_view>

namespace boost::urls {
class url_view;
}

namespace tarvex::install {

// The hosts that count as this machine. A container's credential agents answer on link-local
// addresses of the container's own network; no other caller may send plain http there.
enum class LocalHosts : std::uint8_t { Loopback, LoopbackAndContainerAgents };

// Whether the URL's host is this machine: "localhost" (any letter case, not percent-encoded: curl
// would look the encoded text up), an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1; with
// LoopbackAndContainerAgents also 169.254.170.2, 169.254.170.23 and fd00:ec2::23. The authority
// must end where a path, query or fragment begins: "http://127.0.0.1.example" names the host
// 127.0.0.1.example, even where a URL parser stops after "127.0.0.1".
[[nodiscard]] bool names_local_host(boost::urls::url_view const& url, LocalHosts hosts = LocalHosts::Loopback);

// https with a host, or http whose host is this machine (names_local_host). User information
// ("user:password@") is refused whatever the scheme: it would be kept and shown with the address,
// and "http://127.0.0.1:1@remote.example" reads as this machine at a glance. A port over 65535,
// or one that is not all digits, makes no URL (url::port_is_valid).
[[nodiscard]] bool is_https_or_loopback_http(boost::urls::url_view const& url,
                                             LocalHosts hosts = LocalHosts::Loopback);
// The same for a URL text, which must parse as an absolute URL.
[[nodiscard]] bool is_https_or_loopback_http(std::string_view url);

} // namespace tarvex::install

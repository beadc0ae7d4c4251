#include "core/install_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/text.hpp"
#include "core/url.hpp"

namespace tarvex::install {

bool names_local_host(boost::urls::url_view const& url, LocalHosts hosts)
{
    // Boost.URL 1.81 reads "http://127.0.0.1.example" as the address 127.0.0.1 followed by the
    // path ".example"; curl connects to the name.
    auto const path = url.encoded_path();
    if (!url.has_authority() || (!path.empty() && !path.starts_with('/')))
        return false;
    bool const agents = hosts == LocalHosts::LoopbackAndContainerAgents;
    switch (url.host_type()) {
    case boost::urls::host_type::ipv4: {
        auto const address = url.host_ipv4_address();
        return address.is_loopback() ||
               (agents && (address == boost::urls::ipv4_address({169, 254, 170, 2}) ||
                           address == boost::urls::ipv4_address({169, 254, 170, 23})));
    }
    case boost::urls::host_type::ipv6: {
        auto const address = url.host_ipv6_address();
        return address.is_loopback() || (agents && address == boost::urls::ipv6_address("fd00:ec2::23"));
    }
    case boost::urls::host_type::name: return equals_ignoring_ascii_case(url.encoded_host(), "localhost");
    default: return false;
    }
}

bool is_https_or_loopback_http(boost::urls::url_view const& url, LocalHosts hosts)
{
    if (!url.has_scheme() || !url.has_authority() || url.encoded_host().empty() || url.has_userinfo() ||
        !tarvex::url::port_is_valid(url))
        return false;
    auto const scheme = ascii_lowercase(url.scheme());
    // Any host will do for https, so it does not matter where a parser ends the host.
    if (scheme == "https")
        return true;
    return scheme == "http" && names_local_host(url, hosts);
}

bool is_https_or_loopback_http(std::string_view url)
{
    auto parsed = tarvex::url::parse_uri(url);
    return parsed && is_https_or_loopback_http(*parsed);
}

} // namespace tarvex::install

#include "core/install_url.hpp"

#include <boost/url/parse.hpp>

#include "core/text.hpp"

namespace tarvex::install {

namespace {

bool names_loopback_host(boost::urls::url_view const& url)
{
    switch (url.host_type()) {
    case boost::urls::host_type::ipv4: return url.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
    // A percent-encoded name is not read as "localhost": curl would look the encoded text up.
    case boost::urls::host_type::name: return equals_ignoring_ascii_case(url.encoded_host(), "localhost");
    default: return false;
    }
}

} // namespace

bool is_https_or_loopback_http(std::string_view url)
{
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty())
        return false;
    // Boost.URL 1.81 reads "http://127.0.0.1.example" as the address 127.0.0.1 followed by the
    // path ".example"; curl connects to the name. Such an authority is refused.
    auto const path = parsed->encoded_path();
    if (!path.empty() && !path.starts_with('/'))
        return false;
    auto const scheme = ascii_lowercase(parsed->scheme());
    if (scheme == "https")
        return true;
    return scheme == "http" && names_loopback_host(*parsed);
}

} // namespace tarvex::install

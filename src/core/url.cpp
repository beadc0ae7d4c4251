#include "core/url.hpp"

#include <boost/system/errc.hpp>
#include <boost/url/parse.hpp>

namespace tarvex::url {

namespace {

boost::system::result<boost::urls::url_view> with_port_rule(boost::system::result<boost::urls::url_view> parsed)
{
    if (parsed && !port_is_valid(*parsed))
        return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return parsed;
}

} // namespace

bool port_is_valid(boost::urls::url_view const& url)
{
    if (!url.has_port())
        return true;
    // Boost.URL ends the port at its last digit and reads what follows as a path: "h:-1/", "h:+80"
    // and "h:80a" are an empty or numeric port and a path that runs on without a "/". The URL
    // standard refuses such a port; taken as it reads, the rest passes for a path and the host
    // for another address than the one written.
    auto const path = url.encoded_path();
    if (!path.empty() && !path.starts_with('/'))
        return false;
    // The grammar gives digits only; counting them would refuse "00080", which is port 80.
    unsigned long value = 0;
    for (char digit : url.port()) {
        value = value * 10 + static_cast<unsigned long>(digit - '0');
        if (value > 65535)
            return false;
    }
    return true;
}

bool has_invalid_port(std::string_view text)
{
    auto parsed = boost::urls::parse_uri(text);
    return parsed && !port_is_valid(*parsed);
}

boost::system::result<boost::urls::url_view> parse_uri(std::string_view text)
{
    return with_port_rule(boost::urls::parse_uri(text));
}

boost::system::result<boost::urls::url_view> parse_absolute_uri(std::string_view text)
{
    return with_port_rule(boost::urls::parse_absolute_uri(text));
}

} // namespace tarvex::url

#include "core/url.hpp"

#include <boost/system/errc.hpp>
#include <boost/url/parse.hpp>

namespace tarvex::url {

namespace {

boost::system::result<boost::urls::url_view> with_port_rule(boost::system::result<boost::urls::url_view> parsed)
{
    if (parsed && !port_in_range(*parsed))
        return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return parsed;
}

} // namespace

bool port_in_range(boost::urls::url_view const& url)
{
    if (!url.has_port())
        return true;
    // The grammar gives digits only; counting them would refuse "00080", which is port 80.
    unsigned long value = 0;
    for (char digit : url.port()) {
        value = value * 10 + static_cast<unsigned long>(digit - '0');
        if (value > 65535)
            return false;
    }
    return true;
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

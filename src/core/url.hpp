#pragma once
// URL parsing for every caller: Boost.URL's grammar with the URL standard's port rule on top.
// Boost.URL keeps any run of port digits ("http://127.0.0.1:99999/" parses, its port_number()
// then 0) and ends a port at its last digit, while the URL standard, which browsers, curl and the
// documents we read follow, makes no URL of a port over 65535 or of one that is not all digits.
// Every parse of a URL that may carry a port goes through here.
// Include in .cpp files only.

#include <string_view>

#include <boost/url/url_view.hpp>

namespace tarvex::url {

// Whether the URL's port, if any, is one by the URL standard: none, an empty one (the scheme's
// default) or digits worth at most 65535, leading zeros allowed, ending the authority ("h:-1",
// "h:+80" and "h:80a" are none, though Boost.URL reads a port and a path there).
[[nodiscard]] bool port_is_valid(boost::urls::url_view const& url);

// Whether the text would be a URL but for its port: for callers that say why they refuse an
// address, so that a bad port is not taken for a wrong scheme or host.
[[nodiscard]] bool has_invalid_port(std::string_view text);

// boost::urls::parse_uri and parse_absolute_uri, failing also for a port that fails port_is_valid.
[[nodiscard]] boost::system::result<boost::urls::url_view> parse_uri(std::string_view text);
[[nodiscard]] boost::system::result<boost::urls::url_view> parse_absolute_uri(std::string_view text);

} // namespace tarvex::url

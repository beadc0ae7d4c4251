#pragma once
// URL parsing for every caller: Boost.URL's grammar with the URL standard's port rule on top.
// Boost.URL keeps any run of port digits ("http://127.0.0.1:99999/" parses, its port_number()
// then 0), while the URL standard, which browsers, curl and the documents we read follow, makes no
// URL of a port over 65535. Every parse of a URL that may carry a port goes through here.
// Include in .cpp files only.

#include <string_view>

#include <boost/url/url_view.hpp>

namespace tarvex::url {

// Whether the URL's port, if any, fits in 16 bits: none, an empty one (the scheme's default) or
// digits worth at most 65535, leading zeros allowed.
[[nodiscard]] bool port_in_range(boost::urls::url_view const& url);

// boost::urls::parse_uri and parse_absolute_uri, failing also for a port past port_in_range.
[[nodiscard]] boost::system::result<boost::urls::url_view> parse_uri(std::string_view text);
[[nodiscard]] boost::system::result<boost::urls::url_view> parse_absolute_uri(std::string_view text);

} // namespace tarvex::url

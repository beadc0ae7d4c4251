// The address rule "https, or http to this machine": one table of addresses, every row a reason.

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "core/install_url.hpp"
#include "core/url.hpp"

namespace tarvex::install {
namespace {

TEST(InstallUrlTest, HttpsOrHttpToThisMachine)
{
    struct Case {
        char const* url;
        bool allowed;
        bool allowed_in_a_container; // with the container agents' link-local addresses
    };
    Case const cases[] = {
        {"https://updates.example/hot-content/latest.json", true, true},
        {"HTTPS://updates.example", true, true},
        {"https://10.0.0.1:8443/p.tar.gz?token=x", true, true},
        {"http://127.0.0.1:8080/latest.json", true, true},
        {"http://127.0.0.1:65535/a", true, true},
        {"http://127.0.0.1:99999/a", false, false}, // no port over 65535: no URL at all
        {"https://updates.example:65536/a", false, false},
        {"http://127.255.0.9/a", true, true},          // all of 127.0.0.0/8 is this machine
        {"http://localhost:9/a", true, true},
        {"http://LocalHost/a", true, true},
        {"http://[::1]:9/a", true, true},              // the IPv6 loopback, bracketed as URLs write it
        {"http://[::1]", true, true},
        {"http://169.254.170.2/v2/credentials", false, true},
        {"http://169.254.170.23/v1/credentials", false, true},
        {"http://[fd00:ec2::23]/v1/credentials", false, true},
        {"http://169.254.169.254/latest", false, false}, // link-local, but no container agent
        {"http://127.0.0.1:1@sts.example/token", false, false}, // user information naming the host
        {"https://user:secret@updates.example/a", false, false},
        {"http://user@127.0.0.1/a", false, false},
        {"http://@127.0.0.1/a", false, false},
        {"http://127.0.0.1.example/a", false, false},  // a name that merely begins like the address
        {"http://127.0.0.1.example", false, false},
        {"https://10.0.0.1.example/x", true, true},     // https to the whole name, wherever a parser stops
        {"http://localhost.example/a", false, false},
        {"http://%6Cocalhost/a", false, false},        // curl would look the encoded name up
        {"http://[::2]/a", false, false},
        {"http://[::ffff:8.8.8.8]/a", false, false},
        {"http://128.0.0.1/a", false, false},
        {"http://updates.example/a", false, false},
        {"ftp://127.0.0.1/a", false, false},
        {"file:///etc/passwd", false, false},
        {"https://", false, false},
        {"https:///path", false, false},
        {"//updates.example/a", false, false},
        {"updates.example/a", false, false},
        {"", false, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(is_https_or_loopback_http(c.url), c.allowed) << c.url;
        auto parsed = boost::urls::parse_uri_reference(c.url);
        ASSERT_TRUE(parsed) << c.url;
        EXPECT_EQ(is_https_or_loopback_http(*parsed), c.allowed) << c.url;
        EXPECT_EQ(is_https_or_loopback_http(*parsed, LocalHosts::LoopbackAndContainerAgents),
                  c.allowed_in_a_container)
            << c.url;
    }
}

// A port is any run of digits to Boost.URL, ending at the last digit; to the URL standard all
// digits, at most 65535: every parse of ours takes the standard's rule, so such a port is no URL
// anywhere.
TEST(UrlPortTest, APortOver65535OrNotAllDigitsMakesNoUrl)
{
    struct Case {
        char const* url;
        bool parses;
    };
    Case const cases[] = {
        {"http://127.0.0.1:99999/", false},
        {"http://127.0.0.1:65536/", false},
        {"http://127.0.0.1:65535/", true},
        {"http://127.0.0.1:0/", true},
        {"http://127.0.0.1:/", true},             // empty: the scheme's default
        {"http://127.0.0.1:0000000000080/", true}, // leading zeros: port 80
        {"http://127.0.0.1:4294967376/", false},   // 80 past 2^32: no wrapping round
        {"http://127.0.0.1:18446744073709551696/", false},
        {"http://127.0.0.1/", true},
        {"https://h:443#f", true},
        {"https://h:443?q=1", true},
        // Boost.URL reads an empty or numeric port and a path without "/" here.
        {"http://127.0.0.1:-1/", false},
        {"https://h.example:-1", false},
        {"https://h.example:+80/", false},
        {"http://localhost:+80", false},
        {"https://h:80a/", false},
        {"http://[::1]:-1/", false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(url::parse_uri(c.url).has_value(), c.parses) << c.url;
        auto absolute = url::parse_absolute_uri(c.url);
        EXPECT_EQ(absolute.has_value(), c.parses && std::string_view(c.url).find('#') == std::string_view::npos) << c.url;
        auto plain = boost::urls::parse_uri(c.url);
        ASSERT_TRUE(plain) << c.url;
        EXPECT_EQ(url::port_is_valid(*plain), c.parses) << c.url;
        EXPECT_EQ(url::has_invalid_port(c.url), !c.parses) << c.url;
    }
    EXPECT_FALSE(url::has_invalid_port("not a url"));
    EXPECT_FALSE(url::has_invalid_port("http://127.0.0.1.example/")); // a host name, no port
}

} // namespace
} // namespace tarvex::install

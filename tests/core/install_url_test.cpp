// The address rule "https, or http to this machine": one table of addresses, every row a reason.

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "core/install_url.hpp"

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

} // namespace
} // namespace tarvex::install

// The address rule of downloads and installers: one table of addresses, every row a reason.

#include <gtest/gtest.h>

#include "core/install_url.hpp"

namespace tarvex::install {
namespace {

TEST(InstallUrlTest, HttpsOrHttpToALoopbackAddress)
{
    struct Case {
        char const* url;
        bool allowed;
    };
    Case const cases[] = {
        {"https://updates.example/hot-content/latest.json", true},
        {"HTTPS://updates.example", true},
        {"https://10.0.0.1:8443/p.tar.gz?token=x", true},
        {"http://127.0.0.1:8080/latest.json", true},
        {"http://127.255.0.9/a", true},          // all of 127.0.0.0/8 is this machine
        {"http://localhost:9/a", true},
        {"http://LocalHost/a", true},
        {"http://[::1]:9/a", true},              // the IPv6 loopback, bracketed as URLs write it
        {"http://[::1]", true},
        {"http://127.0.0.1.example/a", false},   // a name that merely begins like the address
        {"http://127.0.0.1.example", false},
        {"https://10.0.0.1.example/x", false},   // the parser would stop after the address
        {"http://localhost.example/a", false},
        {"http://%6Cocalhost/a", false},         // curl would look the encoded name up
        {"http://[::2]/a", false},
        {"http://[::ffff:8.8.8.8]/a", false},
        {"http://128.0.0.1/a", false},
        {"http://updates.example/a", false},
        {"ftp://127.0.0.1/a", false},
        {"file:///etc/passwd", false},
        {"https://", false},
        {"https:///path", false},
        {"//updates.example/a", false},
        {"updates.example/a", false},
        {"", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_https_or_loopback_http(c.url), c.allowed) << c.url;
}

} // namespace
} // namespace tarvex::install

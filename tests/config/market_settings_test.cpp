// The markets' address setting: https anywhere, plain http only to this machine.

#include <gtest/gtest.h>

#include "config/market_settings.hpp"

namespace tarvex::config {
namespace {

TEST(MarketSettingsTest, AnAddressIsHttpsOrLoopbackHttp)
{
    struct Case {
        std::string address;
        std::optional<std::string> accepted;
    };
    Case const cases[] = {
        {"https://registry.modelcontextprotocol.io", "https://registry.modelcontextprotocol.io"},
        {"https://registry.example/", "https://registry.example"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://localhost:9/", "http://localhost:9"},
        {"http://[::1]:9", "http://[::1]:9"},
        {"http://registry.example", std::nullopt},
        {"http://127.0.0.1.example", std::nullopt},
        {"https://10.0.0.1.example/x", "https://10.0.0.1.example/x"}, // https to a name, any name
        {"https://user:pw@registry.example", std::nullopt},
        {"ftp://registry.example", std::nullopt},
        {"registry.example", std::nullopt},
        {"https://", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) {
        auto checked = check_market_address(c.address);
        ASSERT_EQ(checked.has_value(), c.accepted.has_value()) << c.address;
        if (checked) {
            EXPECT_EQ(*checked, *c.accepted) << c.address;
        }
    }
}

} // namespace
} // namespace tarvex::config

// The base64 forms of core: what each decoder takes back is exactly what its encoder writes, so
// a text that only a lax decoder reads (a last character with stray low bits, a padding sign
// out of place) is refused rather than read as some other text's bytes.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/crypto.hpp"

namespace tarvex {
namespace {

std::optional<std::string> standard(std::string_view text)
{
    auto bytes = base64_decode(text);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

TEST(Base64Test, EachDecoderTakesBackOnlyWhatItsEncoderWrites)
{
    struct Case {
        std::string_view text;
        std::optional<std::string> decoded;
    };
    // Base64url without padding: "QQ" is "A"; "QR" sets four bits past the byte, "QUJ" two. A
    // single digit ("A", whose bits are all zero, as well as "Q") holds no whole byte.
    std::vector<Case> const url_cases = {
        {"", ""},          {"QQ", "A"},          {"QR", std::nullopt}, {"QUI", "AB"},
        {"QUJ", std::nullopt}, {"QUJD", "ABC"},  {"_-8", "\xff\xef"},  {"_-9", std::nullopt},
        {"Q", std::nullopt}, {"A", std::nullopt}, {"QQ==", std::nullopt}, {"Q+", std::nullopt},
    };
    for (auto const& c : url_cases)
        EXPECT_EQ(base64url_decode(c.text), c.decoded) << c.text;
    std::vector<Case> const standard_cases = {
        {"", ""},           {"QQ==", "A"},          {"QR==", std::nullopt}, {"QUI=", "AB"},
        {"QUJ=", std::nullopt}, {"QUJD", "ABC"},    {"/+8=", "\xff\xef"},   {"/+9=", std::nullopt},
        {"QQ", std::nullopt}, {"Q===", std::nullopt}, {"=QQQ", std::nullopt}, {"QQ=Q", std::nullopt},
        {"Q-==", std::nullopt}, {"====", std::nullopt},
    };
    for (auto const& c : standard_cases)
        EXPECT_EQ(standard(c.text), c.decoded) << c.text;
    for (std::string const bytes : {"", "A", "AB", "ABC", "\xff\xef", "\x00\x01\x02\x03"}) {
        std::span const data(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
        EXPECT_EQ(base64url_decode(base64url_encode(data)), bytes);
        EXPECT_EQ(standard(base64_encode(bytes)), bytes);
    }
}

} // namespace
} // namespace tarvex

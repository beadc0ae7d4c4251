#include <gtest/gtest.h>

#include "core/text.hpp"

namespace tarvex {
namespace {

TEST(TextTest, TrimsUnicodeWhiteSpace)
{
    EXPECT_EQ(trim_unicode_whitespace("\u3000 a b\u00A0\n"), "a b");
    EXPECT_EQ(trim_unicode_whitespace("   "), "");
    EXPECT_EQ(trim_unicode_whitespace("中文"), "中文");
}

TEST(TextTest, PercentDecoding)
{
    EXPECT_EQ(percent_decode("/a%20b%2fc"), "/a b/c");
    EXPECT_EQ(percent_decode("50%.txt"), "50%.txt");
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%E4%B8%AD"), "中");
}

TEST(TextTest, LossyUtf8)
{
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\uFFFD" "b");
    EXPECT_TRUE(is_valid_utf8("中文"));
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
}

TEST(TextTest, SplitsAtUnicodeWhiteSpace)
{
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_unicode_whitespace("  a\u3000\u3000b\tc\u00a0"), (V{"a", "b", "c"}));
    EXPECT_EQ(split_unicode_whitespace("\u2003 \n"), V{});
    EXPECT_EQ(split_unicode_whitespace("x\xff y"), (V{"x\xff", "y"}));
}

TEST(Text, CollapsesWhiteSpaceAndCutsByCodePoints)
{
    EXPECT_EQ(collapse_unicode_whitespace("  a\u3000\u3000b \n c "), "a b c");
    EXPECT_EQ(collapse_unicode_whitespace(" \t"), "");
    EXPECT_EQ(utf8_prefix("中文字", 2), "中文");
    EXPECT_EQ(utf8_prefix("ab", 5), "ab");
    EXPECT_EQ(utf8_prefix("ab", 0), "");
}

} // namespace
} // namespace tarvex

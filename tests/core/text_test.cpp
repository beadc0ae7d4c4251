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

TEST(TextTest, ScalarValuesAndVisibleCharacters)
{
    std::string_view const text = "a\u00A0中\U0001F600\xFF\xE4\xB8";
    std::vector<std::size_t> lengths;
    for (std::size_t at = 0; at < text.size(); at += lengths.emplace_back(utf8_sequence_length(text, at))) {
    }
    EXPECT_EQ(lengths, (std::vector<std::size_t>{1, 2, 3, 4, 1, 1, 1}));
    // Every White_Space member is left out; a CJK character, an emoji and each malformed byte count once.
    EXPECT_EQ(count_non_whitespace_chars(" \t\n\r\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000"), 0u);
    EXPECT_EQ(count_non_whitespace_chars(text), 6u);
    EXPECT_EQ(count_non_whitespace_chars("\u200B"), 1u); // zero width, but not white space
}

} // namespace
} // namespace tarvex

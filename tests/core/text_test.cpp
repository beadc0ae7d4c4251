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

TEST(TextTest, LossyUtf8)
{
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\uFFFD" "b");
    EXPECT_TRUE(is_valid_utf8("中文"));
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
}

} // namespace
} // namespace tarvex

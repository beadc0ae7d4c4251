// Patterns over outside text: RE2, with the replaced part named when the pattern reads context
// around it, and Unicode word boundaries read by their characters.

#include <gtest/gtest.h>

#include "core/text_pattern.hpp"
#include "core/unicode_case.hpp"

namespace tarvex {
namespace {

// Only the part captured by the named group m is swapped for "#". The rest of the match is context
// and stays, so the search has to go on from the end of the replaced part. In "123 456" the first
// match takes the space as its right side, and the second match needs that same space as its left
// side.
TEST(TextPatternTest, ReplacesEveryMatchAndKeepsTheContextAroundIt)
{
    struct Row {
        char const* name;
        char const* pattern;
        std::string text;
        std::string expected;
        std::size_t count;
    };
    // Each side takes the text's edge or one character that is no word character. In "123 4567
    // 890" no three digits of 4567 fit, since a fourth digit always stands next to them.
    std::string const digits_word = "(?:^|[^" TARVEX_RE_WORD_CHAR "])(?P<m>\\p{Nd}{3})(?:$|[^" TARVEX_RE_WORD_CHAR "])";
    Row const rows[] = {
        {"whole matches", "ab", "xabyab", "x#y#", 2},
        {"no match", "ab", "xyz", "xyz", 0},
        {"words standing alone", digits_word.c_str(), "123 4567 890", "# 4567 #", 2},
        {"two words sharing the space between them", digits_word.c_str(), "123 456", "# #", 2},
        {"full-width digits and an ideograph", digits_word.c_str(), "１２３。號456", "#。號456", 1},
        {"context read again after a replaced part that ends in it",
         "(?:^|[^a])(?P<m>a+-)(?:$|a)", "aa-aa-", "##", 2},
        {"the first alternative's group that took part", "(?P<m>x)1|(?P<m2>y)2", "x1 y2", "#1 #2", 2},
        {"an empty match keeps the character after it", "z*", "ab", "#a#b#", 3},
        {"a malformed byte is passed over", "b", "a\xFF" "b", "a\xFF#", 1},
    };
    for (auto const& row : rows) {
        auto replaced = TextPattern(row.pattern).replace_all(row.text, "#");
        EXPECT_EQ(replaced.text, row.expected) << row.name;
        EXPECT_EQ(replaced.count, row.count) << row.name;
    }
}

TEST(TextPatternTest, GroupsReachTheReplacer)
{
    // In "b=" the optional second group takes no part and reaches the replacer as an empty view,
    // so it writes "none:b". The space between the two matches is copied through.
    auto replaced = TextPattern("(\\w+)=(\\w+)?").replace_all("a=1 b=", [](std::string& out, TextPattern::Groups groups) {
        out += std::string(groups[2].empty() ? "none" : groups[2]) + ":" + std::string(groups[1]);
    });
    EXPECT_EQ(replaced.text, "1:a none:b");
}

TEST(WordBoundaryTest, WordCharactersOfEveryScript)
{
    struct Row {
        std::string text;
        std::size_t at;
        bool boundary;
    };
    // Offsets count bytes: offset 3 of "中文" lies between two three-byte word characters, so it is
    // no boundary. An empty text has none, not even at 0.
    Row const rows[] = {
        {"ab", 0, true},       {"ab", 1, false},         {"ab", 2, true},  {"a b", 1, true},
        {"", 0, false},        {"中文", 3, false},       {"中 ", 3, true}, {"1١", 1, false},
        {"e\u0301x", 1, false}, {"a_b", 1, false},       {"a-b", 1, true}, {"x\u3000", 1, true},
        {"\xFF" "a", 1, true},
    };
    for (auto const& row : rows)
        EXPECT_EQ(is_word_boundary(row.text, row.at), row.boundary) << row.text << " at " << row.at;
}

} // namespace
} // namespace tarvex

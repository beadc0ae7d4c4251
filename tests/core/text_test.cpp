/*
 * Checks the text helpers on literal inputs, with malformed UTF-8 among them. The helpers step
 * through a text by whole characters, and a byte that starts no valid sequence counts as a
 * character of one byte, which is why the expected lengths, counts and cuts below agree with each
 * other. White space means the Unicode set in the trimming, splitting, collapsing and counting
 * tests, while case folding touches ASCII letters only. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"

namespace tarvex {
namespace {

TEST(TextTest, TrimsUnicodeWhiteSpace)
{
    // The ideographic space, the no-break space and the newline go from the ends, while the plain
    // space between a and b stays.
    EXPECT_EQ(trim_unicode_whitespace("\u3000 a b\u00A0\n"), "a b");
    EXPECT_EQ(trim_unicode_whitespace("   "), "");
    EXPECT_EQ(trim_unicode_whitespace("中文"), "中文");
}

TEST(TextTest, PercentDecoding)
{
    EXPECT_EQ(percent_decode("/a%20b%2fc"), "/a b/c");
    // A percent sign without two hex digits after it is ordinary text: ".t" is no hex pair here,
    // and "%4" on the next line ends too early.
    EXPECT_EQ(percent_decode("50%.txt"), "50%.txt");
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%E4%B8%AD"), "中");
}

TEST(TextTest, LossyUtf8)
{
    // The literal is split because a hex escape takes as many hex digits as follow, and b is one:
    // "\xFFb" would be a single escape that is too large.
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\uFFFD" "b");
    EXPECT_TRUE(is_valid_utf8("中文"));
    // C0 80 is an overlong spelling of U+0000, which UTF-8 forbids although the bytes have the
    // shape of a two-byte sequence.
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
}

TEST(TextTest, SplitsAtUnicodeWhiteSpace)
{
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_unicode_whitespace("  a\u3000\u3000b\tc\u00a0"), (V{"a", "b", "c"}));
    EXPECT_EQ(split_unicode_whitespace("\u2003 \n"), V{});
    // The malformed byte is not white space, so it neither splits the piece nor gets dropped from
    // it.
    EXPECT_EQ(split_unicode_whitespace("x\xff y"), (V{"x\xff", "y"}));
}

TEST(Text, CollapsesWhiteSpaceAndCutsByCodePoints)
{
    EXPECT_EQ(collapse_unicode_whitespace("  a\u3000\u3000b \n c "), "a b c");
    EXPECT_EQ(collapse_unicode_whitespace(" \t"), "");
    // The count is in characters, not bytes: 2 keeps six bytes here. A count past the end keeps
    // the whole text.
    EXPECT_EQ(utf8_prefix("中文字", 2), "中文");
    EXPECT_EQ(utf8_prefix("ab", 5), "ab");
    EXPECT_EQ(utf8_prefix("ab", 0), "");
}

TEST(TextTest, ScalarValuesAndVisibleCharacters)
{
    // The last two bytes are the start of a three-byte character whose third byte is absent, so
    // each of them is stepped over alone.
    std::string_view const text = "a\u00A0中\U0001F600\xFF\xE4\xB8";
    std::vector<std::size_t> lengths;
    // emplace_back returns the new element, so the loop moves on by the length it has just stored
    // and needs no body. A length of 0 would keep it in place for ever.
    for (std::size_t at = 0; at < text.size(); at += lengths.emplace_back(utf8_sequence_length(text, at))) {
    }
    EXPECT_EQ(lengths, (std::vector<std::size_t>{1, 2, 3, 4, 1, 1, 1}));
    // Every White_Space member is left out; a CJK character, an emoji and each malformed byte count once.
    EXPECT_EQ(count_non_whitespace_chars(" \t\n\r\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000"), 0u);
    // Seven steps, less the no-break space, give 6.
    EXPECT_EQ(count_non_whitespace_chars(text), 6u);
    EXPECT_EQ(count_non_whitespace_chars("\u200B"), 1u); // zero width, but not white space
}


TEST(TextTest, CharactersAreSteppedWholeInBothDirections)
{
    // The characters start at bytes 0, 1, 3 and 6 and take 1, 2, 3 and 4 bytes, so the text is 10
    // bytes long. The offsets below follow from this.
    std::string const text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
    EXPECT_EQ(utf8_char_start_before(text, 1), 0u);
    EXPECT_EQ(utf8_char_start_before(text, 3), 1u);
    EXPECT_EQ(utf8_char_start_before(text, 6), 3u);
    EXPECT_EQ(utf8_char_start_before(text, text.size()), 6u);

    auto e_acute = utf8_char_at(text, 1);
    EXPECT_EQ(e_acute.value, U'\u00e9');
    EXPECT_EQ(e_acute.length, 2u);
    EXPECT_TRUE(e_acute.valid);
    // A continuation byte with no lead byte reports itself as the value with length 1, so a caller
    // can still step past it. Only the valid flag tells it from a real U+0080.
    auto stray = utf8_char_at("\x80x", 0);
    EXPECT_EQ(stray.value, 0x80u);
    EXPECT_EQ(stray.length, 1u);
    EXPECT_FALSE(stray.valid);
    EXPECT_TRUE(is_unicode_whitespace(U'\u3000'));
    EXPECT_FALSE(is_unicode_whitespace(U'\u200B'));

    // A stream piece cut inside a character keeps only its whole characters.
    struct Cut {
        std::size_t bytes;
        std::size_t whole;
    };
    // With 5 bytes the piece holds a, the two bytes of é and two of the three bytes of 中, so 3
    // bytes are whole.
    for (auto const [bytes, whole] : std::initializer_list<Cut>{{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6},
                                                                {7, 6}, {8, 6}, {9, 6}, {10, 10}})
        EXPECT_EQ(utf8_whole_prefix_length(std::string_view(text).substr(0, bytes)), whole) << bytes;
}

TEST(TextTest, UnkeptCharactersBecomeOneReplacementEach)
{
    struct Case {
        std::string_view text;
        std::string_view kept;
        std::string_view out;
    };
    // ASCII letters and digits stay even with an empty kept list. The third row turns 13 bytes
    // into five underscores, one for each of the two ideographs, the space, é and the emoji.
    for (auto const& c : std::initializer_list<Case>{
             {"my-plugin.v2", "", "my_plugin_v2"},
             {"my-plugin.v2", "-.", "my-plugin.v2"},
             {"插件 é😀x", "", "_____x"},
             {"", "", ""},
         })
        EXPECT_EQ(replace_unkept_chars(c.text, c.kept, '_'), c.out) << c.text;
}

TEST(TextTest, ReplacesEveryMatchLeftToRightInOnePass)
{
    struct Case {
        std::string_view text, from, to, expected;
    };
    // The row "xx" shows why a replacement must not be searched again: it contains the searched
    // text, so rereading it would never end.
    Case const cases[] = {
        {"a\r\nb\r\n", "\r\n", "\n", "a\nb\n"},
        {"\r\r\n\r", "\r\n", "\n", "\r\n\r"}, // what a replacement makes is not read again
        {"aaa", "aa", "b", "ba"},                // matches do not overlap
        {"xx", "x", "xx", "xxxx"},
        {"abc", "", "-", "abc"},                 // an empty text matches nothing
        {"", "a", "b", ""},
        {"{{input}}{{input}}", "{{input}}", "", ""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(replace_every(c.text, c.from, c.to), c.expected) << c.text;
}

TEST(TextTest, AsciiCaseFoldsLettersOnly)
{
    EXPECT_EQ(ascii_lowercase("Content-Type: TEXT/Plain; É"), "content-type: text/plain; É");
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    for (auto const& c : std::initializer_list<Case>{
             {"LocalHost", "localhost", true},
             {"Location", "LOCATION", true},
             {"", "", true},
             {"É", "é", false},    // non-ASCII letters are other bytes
             {"\x1a", ":", false}, // only letters fold: 0x1A | 0x20 would be ":"
             {"@", "`", false},    // neighbours of the letters keep their case
             {"[", "{", false},
             {"host", "hosts", false},
         }) {
        // Each pair is compared both ways round, since a comparison that folded only one side
        // would still pass in one of the orders.
        EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
    EXPECT_TRUE(starts_with_ignoring_ascii_case("Text/Event-Stream; charset=utf-8", "text/event-stream"));
    EXPECT_TRUE(starts_with_ignoring_ascii_case("x", ""));
    EXPECT_FALSE(starts_with_ignoring_ascii_case("text", "text/event-stream"));
    EXPECT_FALSE(starts_with_ignoring_ascii_case("tarvex\x1a//", "tarvex:"));
}

} // namespace
} // namespace tarvex

#include <optional>

#include <gtest/gtest.h>

#include "ingest/text_decode.hpp"
#include "support/capture_log.hpp"

namespace tarvex::ingest {
namespace {

TEST(TextDecodeTest, ByteOrderMarksDecideAndAreDropped)
{
    struct Case {
        std::string name;
        std::string bytes;
        std::string text;
    };
    std::vector<Case> cases{
        {"utf8 mark", "\xEF\xBB\xBF记忆 tea", "记忆 tea"},
        {"utf16le mark", std::string("\xFF\xFE\xB0\x8B\x61\x00", 6), "记a"},
        {"utf16be mark", std::string("\xFE\xFF\x8B\xB0\x00\x61", 6), "记a"},
        {"plain utf8", "喜欢喝茶\n", "喜欢喝茶\n"},
    };
    testing::CaptureLog log;
    for (auto const& c : cases) {
        auto decoded = decode_text_bytes(c.bytes);
        EXPECT_EQ(decoded.text, c.text) << c.name;
        EXPECT_FALSE(decoded.replaced) << c.name;
    }
    EXPECT_TRUE(log.with_target("tarvex::ingest::encoding").empty());
}

// A detector reads short texts with a few accented letters as a legacy code page; valid UTF-8
// must never be run through its guess.
TEST(TextDecodeTest, ValidUtf8IsKeptAsItIsWithOrWithoutAMark)
{
    std::vector<std::string> const texts{
        "- likes café au lait\n",
        "Café helper 2",
        "naïve résumé, Zürich, Łódź\n",
        "Ærø señor ça",
    };
    testing::CaptureLog log;
    for (auto const& text : texts) {
        for (std::string const mark : {"", "\xEF\xBB\xBF"}) {
            auto decoded = decode_text_bytes(mark + text);
            EXPECT_EQ(decoded.text, text) << text << (mark.empty() ? "" : " (marked)");
            EXPECT_EQ(decoded.encoding, "UTF-8") << text;
            EXPECT_FALSE(decoded.replaced) << text;
        }
    }
    EXPECT_TRUE(log.with_target("tarvex::ingest::encoding").empty());

    // Bytes that are not UTF-8 still go to the detector: Latin-1 "café crème" comes back right.
    auto latin = decode_text_bytes("le caf\xE9 cr\xE8me est tr\xE8s bon, d\xE9j\xE0 pr\xEAt \xE0 la fen\xEAtre\n");
    EXPECT_EQ(latin.text, "le café crème est très bon, déjà prêt à la fenêtre\n");
    EXPECT_FALSE(latin.replaced);
}

TEST(TextDecodeTest, StrayBytesBecomeReplacementCharactersWithOneWarning)
{
    testing::CaptureLog log;
    auto decoded = decode_text_bytes("\xEF\xBB\xBFok \xFF\xFE\xFD end");
    EXPECT_TRUE(decoded.replaced);
    EXPECT_NE(decoded.text.find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_TRUE(decoded.text.starts_with("ok "));
    EXPECT_TRUE(decoded.text.ends_with(" end"));
    auto warnings = log.with_target("tarvex::ingest::encoding");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "编码转换存在无法映射的字符（已替换为 U+FFFD）");
    EXPECT_TRUE(warnings[0].fields.contains("encoding"));
}

} // namespace
} // namespace tarvex::ingest

TEST(TextDecodeTest, ADeclaredCharsetDecodesUnlessAMarkSaysOtherwise)
{
    struct Case {
        std::string_view bytes;
        std::string_view charset;
        std::string_view text;
    };
    Case const cases[] = {
        {"caf\xE9", "ISO-8859-1", "caf\xC3\xA9"},
        {"caf\xE9", " Windows-1252 ", "caf\xC3\xA9"},
        {"caf\xC3\xA9", "", "caf\xC3\xA9"},
        {"caf\xE9", "no-such-charset", "caf\xEF\xBF\xBD"}, // UTF-8, the stray byte replaced
        {std::string_view("\xFF\xFEh\0i\0", 6), "ISO-8859-1", "hi"},
        {"\xEF\xBB\xBFhi", "UTF-16LE", "hi"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(tarvex::ingest::decode_declared_text(c.bytes, c.charset).text, c.text) << c.charset;
}

TEST(TextDecodeTest, AContentTypeNamesItsCharsetQuotedOrNot)
{
    struct Case {
        std::optional<std::string> content_type;
        std::string charset;
    };
    Case const cases[] = {
        {std::nullopt, ""},
        {"application/rss+xml", ""},
        {"text/xml; charset=GBK", "GBK"},
        {"text/xml;CHARSET=\"utf-8\"; format=flowed", "utf-8"},
        {"text/xml; charset='Big5'", "Big5"},
        {"text/xml; charset=\"unclosed", "\"unclosed"},
        {"text/xml; charset=; q=1", ""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(tarvex::ingest::content_type_charset(c.content_type), c.charset) << c.content_type.value_or("(none)");
}

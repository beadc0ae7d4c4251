// The exact parsers of the vocabularies, and the line locators and line splitting that the
// re-check of a local document relies on.

#include <gtest/gtest.h>

#include "true_sources/resolution.hpp"
#include "true_sources/vocabulary.hpp"

namespace tarvex::true_sources {
namespace {

// Runs four vocabularies through one table. Each wrapper drops the parsed value and returns only
// success or the error, which gives them a common signature.
TEST(TrueSourceVocabulary, ParsersTakeOnlyTheExactTexts)
{
    auto mode = [](std::string_view text) -> Result<void> {
        auto parsed = parse_true_source_mode(text);
        if (!parsed)
            return std::unexpected(parsed.error());
        // Turning the value back into text catches a parser that accepts a text but maps it to the
        // wrong mode, which a mere check for success would miss.
        EXPECT_EQ(true_source_mode_text(*parsed), text);
        return {};
    };
    auto kind = [](std::string_view text) -> Result<void> {
        auto parsed = parse_true_source_kind(text);
        if (!parsed)
            return std::unexpected(parsed.error());
        EXPECT_EQ(true_source_kind_text(*parsed), text);
        return {};
    };
    auto verdict = [](std::string_view text) -> Result<void> {
        auto parsed = parse_verification_verdict(text);
        if (!parsed)
            return std::unexpected(parsed.error());
        EXPECT_EQ(verification_verdict_text(*parsed), text);
        return {};
    };
    // Reasons are checked against a list and have no value to turn back into text. The name passed
    // last appears in the refusal.
    auto reason = [](std::string_view text) { return require_allowed_value(text, feedback_reasons, "reason"); };
    struct Case {
        std::function<Result<void>(std::string_view)> parse;
        std::string_view text;
        std::string_view refusal; // empty: accepted
    };
    // The refused texts differ from accepted ones by case or by one space, or are empty: the
    // parsers neither trim nor fold case.
    Case const cases[] = {
        {mode, "none", ""},
        {mode, "sourced", ""},
        {mode, "high_assurance", ""},
        {mode, "Sourced", "未知真实来源模式"},
        {mode, " sourced", "未知真实来源模式"},
        {mode, "", "未知真实来源模式"},
        {kind, "web", ""},
        {kind, "public_pdf", ""},
        {kind, "local_document", ""},
        {kind, "WEB", "未知真实来源类型"},
        {kind, " web", "未知真实来源类型"},
        {kind, "", "未知真实来源类型"},
        {verdict, "supported", ""},
        {verdict, "partially_supported", ""},
        {verdict, "conflicting", ""},
        {verdict, "unsupported", ""},
        {verdict, "source_changed", ""},
        {verdict, "unable", ""},
        {verdict, "Unable", "未知核验状态"},
        {verdict, "supported ", "未知核验状态"},
        {verdict, "", "未知核验状态"},
        {reason, "citation_error", ""},
        {reason, "source_outdated", ""},
        {reason, "source_not_supporting", ""},
        {reason, "source_changed", ""},
        {reason, "other", ""},
        {reason, "OTHER", "reason 非法"},
        {reason, " other", "reason 非法"},
        {reason, "", "reason 非法"},
    };
    for (auto const& c : cases) {
        auto parsed = c.parse(c.text);
        if (c.refusal.empty()) {
            EXPECT_TRUE(parsed) << "'" << c.text << "'";
            continue;
        }
        // An ASSERT, because the lines below read the error, which exists only when parsing
        // failed.
        ASSERT_FALSE(parsed) << "'" << c.text << "'";
        EXPECT_EQ(parsed.error().kind(), AppErrorKind::Validation);
        EXPECT_EQ(parsed.error().message(), c.refusal) << "'" << c.text << "'";
    }
}

TEST(TrueSourceLines, LocatorsSelectLinesOfAFiveLineText)
{
    struct Case {
        std::string_view locator;
        // First and last line, counted from 1 and both included. Without a value the locator must
        // be refused.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    };
    Case const cases[] = {
        {"L3", {{3, 3}}},
        {"L2-L4", {{2, 4}}},
        {"LL2-L4", {{2, 4}}},
        {"2-4", {{2, 4}}},
        {" L2 - 4\t", {{2, 4}}},
        {"\u3000L1-LL2\u3000", {{1, 2}}},
        {"+2-+3", {{2, 3}}},
        {"L2-L9", {{2, 5}}},
        {"L5", {{5, 5}}},
        {"L6", std::nullopt},
        {"l3", std::nullopt},
        {"L5-", std::nullopt},
        {"-L5", std::nullopt},
        {"L0-L2", std::nullopt},
        {"L4-L3", std::nullopt},
        {"L1-L2-L3", std::nullopt},
        {"", std::nullopt},
        {"L", std::nullopt},
        {"L+", std::nullopt},
        {"L2x", std::nullopt},
        {"L-2", std::nullopt},
        {"L2-L18446744073709551616", std::nullopt},
        {"L2-L18446744073709551615", {{2, 5}}},
        {"L٣", std::nullopt},
    };
    for (auto const& c : cases) {
        auto range = parse_line_locator(c.locator, 5);
        // Stops the test on a mismatch, so that below a found range also means an expected one and
        // both can be read.
        ASSERT_EQ(range.has_value(), c.range.has_value()) << "'" << c.locator << "'";
        if (range) {
            EXPECT_EQ(range->start, c.range->first) << c.locator;
            EXPECT_EQ(range->end, c.range->second) << c.locator;
        }
    }
    // A text without lines has no first line to select, so even the smallest locator is refused.
    EXPECT_FALSE(parse_line_locator("L1", 0));
}

TEST(TrueSourceLines, LinesLoseTheirFeedAndOneReturn)
{
    using Lines = std::vector<std::string_view>;
    struct Case {
        // The expected lines are views into literals, which last for the whole program, so nothing
        // dangles when the table is compared.
        std::string_view text;
        Lines lines;
    };
    // A line feed ends a line and does not open another, so "\n" is one empty line and an empty
    // text has none. At most one return before the feed is dropped: "a\r\r\nb" keeps "a\r". A
    // return at the very end without a feed, as in "b\r", stays part of the line.
    Case const cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\r\nb", {"a\r", "b"}},
        {"a\n\nb\r", {"a", "", "b\r"}},
        {"\r\n\r\n", {"", ""}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(split_document_lines(c.text), c.lines) << c.text;
}

TEST(TrueSourceLines, ExcerptsAreCutByCharacters)
{
    std::string text;
    // Five characters take ten bytes in UTF-8. A cut after three bytes would split the second
    // character, while a cut after three characters keeps six bytes.
    for (int i = 0; i < 5; ++i)
        text += "é";
    EXPECT_EQ(truncate_chars(text, 3), "ééé");
    // A limit above the length returns the text whole, without padding or failure.
    EXPECT_EQ(truncate_chars(text, 10), text);
    // Fixes the exact form of the excerpt hash: lower-case hex over the lines joined by one feed,
    // with none at the end. Another joining would make recorded excerpts look changed.
    EXPECT_EQ(sha256_hex("two\nthree"), "43fc3d02ea6e854a19e994c75467d8163dde2464c83a12a5c56c59f47f75e253");
}

} // namespace
} // namespace tarvex::true_sources

// The scan's rules keep the meaning they had under a backtracking engine with Unicode classes:
// texts made of the pieces the rules care about (digits of several scripts, separators, letters,
// an ideograph, key words) are scanned both ways and must agree. The backtracking engine is the
// reference only here, on short texts.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "core/text.hpp"
#include "memory/memory_scan.hpp"
#include "support/icu_reference.hpp"

namespace tarvex::memory {
namespace {

struct ReferenceRule {
    char const* reason;
    char const* pattern;
    char16_t const* placeholder;
};

// The rules as written for the backtracking engine.
constexpr std::array<ReferenceRule, 6> reference_rules{{
    {"secret",
     "(?i)\\b(api[_-]?key|access[_-]?token|refresh[_-]?token|client[_-]?secret|private[_-]?key|password)\\b"
     "\\p{White_Space}*[:=]\\p{White_Space}*\\P{White_Space}+",
     u"[凭证已移除]"},
    {"email", "(?i)[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,}", u"[邮箱已脱敏]"},
    {"phone", "\\b(?:\\+?\\d[\\d -]{6,}\\d)\\b", u"[数字标识已脱敏]"},
    {"id_card", "\\b\\d{17}[\\dXx]\\b", u"[证件号已脱敏]"},
    {"bank_card", "\\b(?:\\d[ -]?){15,19}\\b", u"[银行卡已脱敏]"},
    {"tax_id", "(?i)\\b[0-9A-Z]{18}\\b", u"[企业编号已脱敏]"},
}};

struct Reference {
    std::string content;
    std::vector<std::string> reasons;
};

Reference scan_by_reference(std::string const& text)
{
    static auto const patterns = testing::compile_icu_patterns(reference_rules);
    Reference out;
    auto working = icu::UnicodeString::fromUTF8(text);
    for (std::size_t i = 0; i < reference_rules.size(); ++i) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(patterns[i]->matcher(working, status));
        if (!matcher->find(status))
            continue;
        out.reasons.emplace_back(reference_rules[i].reason);
        matcher->reset();
        working = matcher->replaceAll(icu::UnicodeString(reference_rules[i].placeholder), status);
    }
    working.toUTF8String(out.content);
    return out;
}

TEST(ScanOracleTest, TheRulesMeanWhatTheyMeantUnderTheBacktrackingEngine)
{
    std::array<std::string_view, 29> const pieces{
        "1", "3", "8", "0", "7", "X", "x", " ", "-", "+", "a", "Z", "@", ".", "中", "１", "٣", "。", ":", "=",
        "\u3000", "ſ", "password", "api_key", "b.cn", "13800138000", "1234 ", "5678-", "91310000MA1K4ABC2X"};
    std::mt19937 random(20261229);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 16);
    int compared = 0;
    for (int i = 0; i < 20'000; ++i) {
        std::string text;
        for (int n = length(random); n > 0; --n)
            text += pieces[piece(random)];
        auto const trimmed = std::string(trim_unicode_whitespace(text));
        if (trimmed.empty())
            continue;
        auto scan = scan_memory_content(trimmed);
        ASSERT_TRUE(scan) << trimmed;
        auto const expected = scan_by_reference(trimmed);
        EXPECT_EQ(scan->content, expected.content) << trimmed;
        EXPECT_EQ(scan->scan_reasons, expected.reasons) << trimmed;
        if (::testing::Test::HasFailure())
            break;
        ++compared;
    }
    EXPECT_GT(compared, 19'000);
}

} // namespace
} // namespace tarvex::memory

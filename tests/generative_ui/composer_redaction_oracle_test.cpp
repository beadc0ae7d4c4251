// The composer's redaction keeps the meaning its rules had under a backtracking engine with
// Unicode classes: texts made of the pieces the rules care about are redacted both ways and must
// agree. The backtracking engine is the reference only here, on short texts.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "generative_ui/composer_contract.hpp"
#include "support/icu_reference.hpp"

namespace tarvex::generative_ui {
namespace {

struct ReferenceRule {
    char const* pattern;
    bool keeps_group;
    char const* literal;
};

// The eight rules as written for the backtracking engine.
constexpr std::array<ReferenceRule, 8> reference_rules{{
    {R"((?i)(api[_-]?key|token|secret|password)\s*[:=]\s*['"]?[^'"\s]+)", true, "=[REDACTED]"},
    {R"((?i)bearer\s+[A-Za-z0-9._~+/=-]{12,})", false, "Bearer [REDACTED]"},
    {R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", false, "[REDACTED_EMAIL]"},
    {R"(/Users/[^/\s]+)", false, "/Users/[REDACTED_USER]"},
    {R"(C:\\Users\\[^\\\s]+)", false, R"(C:\Users\[REDACTED_USER])"},
    {R"(\b\d{17}[\dXx]\b)", false, "[REDACTED_ID]"},
    {R"(\b1[3-9]\d{9}\b)", false, "[REDACTED_PHONE]"},
    {R"([A-Za-z0-9_\-]{40,})", false, "[REDACTED_TOKEN]"},
}};

std::string redact_by_reference(std::string const& text)
{
    static auto const patterns = testing::compile_icu_patterns(reference_rules);
    auto current = icu::UnicodeString::fromUTF8(text);
    for (std::size_t i = 0; i < reference_rules.size(); ++i) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(patterns[i]->matcher(current, status));
        icu::UnicodeString out;
        std::int32_t copied = 0;
        while (matcher->find(status)) {
            out.append(current, copied, matcher->start(status) - copied);
            if (reference_rules[i].keeps_group)
                out.append(matcher->group(1, status));
            out.append(icu::UnicodeString::fromUTF8(reference_rules[i].literal));
            copied = matcher->end(status);
        }
        out.append(current, copied, current.length() - copied);
        current = out;
    }
    std::string result;
    current.toUTF8String(result);
    return result;
}

TEST(ComposerRedactionOracle, TheRulesMeanWhatTheyMeantUnderTheBacktrackingEngine)
{
    std::array<std::string_view, 30> const pieces{
        "1", "3", "8", "0", "X", "x", " ", "-", "_", "a", "Z", "@", ".", "中", "１", "٣", "。", ":", "=", "\u3000",
        "'", "token", "Bearer ", "b.cn", "13812345678", "/Users/", "C:\\Users\\", "\\", "11010519491231002", "abcdefghij"};
    std::mt19937 random(20261229);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 16);
    for (int i = 0; i < 20'000 && !::testing::Test::HasFailure(); ++i) {
        std::string text;
        for (int n = length(random); n > 0; --n)
            text += pieces[piece(random)];
        EXPECT_EQ(redact_composer_text(text), redact_by_reference(text)) << text;
    }
}

} // namespace
} // namespace tarvex::generative_ui

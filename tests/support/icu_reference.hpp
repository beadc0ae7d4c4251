#pragma once
// The rules a pattern test compares against, compiled by the backtracking engine with Unicode
// classes that they were first written for. Only oracle tests use it, on short texts.

#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace tarvex::testing {

// `rules`: a range of records whose `pattern` is the rule's text.
template <class Rules>
std::vector<std::unique_ptr<icu::RegexPattern>> compile_icu_patterns(Rules const& rules)
{
    std::vector<std::unique_ptr<icu::RegexPattern>> compiled;
    for (auto const& rule : rules) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where{};
        compiled.emplace_back(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(rule.pattern), 0, where, status));
        EXPECT_TRUE(U_SUCCESS(status)) << rule.pattern;
    }
    return compiled;
}

} // namespace tarvex::testing

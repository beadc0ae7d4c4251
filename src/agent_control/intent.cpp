#include "agent_control/intent.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include "core/text.hpp"
#include "core/unicode_case.hpp"

namespace tarvex::agent_control {

namespace {

// Calls visit(code point) for each character; invalid bytes come as U+FFFD.
template <class Visit>
void for_each_char(std::string_view text, Visit visit)
{
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        visit(c < 0 ? 0xFFFD : c);
    }
}

std::vector<UChar32> lower_chars(UChar32 c)
{
    auto lowered = icu::UnicodeString(c).toLower(icu::Locale::getRoot());
    std::vector<UChar32> out;
    for (std::int32_t i = 0; i < lowered.length(); i = lowered.moveIndex32(i, 1))
        out.push_back(lowered.char32At(i));
    return out;
}

std::string utf8(UChar32 c)
{
    std::string out;
    icu::UnicodeString(c).toUTF8String(out);
    return out;
}

bool other_alphanumeric(UChar32 c)
{
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    auto category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool ascii_alphanumeric(UChar32 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool search_separator(UChar32 c)
{
    switch (c) {
    case '(': case ')': case ',': case '-': case '.': case '/': case ':': case ';': case '[': case '\\': case ']': case '_':
        return true;
    default:
        return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
    }
}

} // namespace

TokenSet tokenize_intent_text(std::string_view text)
{
    TokenSet tokens;
    std::string word;
    std::vector<UChar32> run;
    auto end_word = [&] {
        if (!word.empty())
            tokens.insert(std::move(word));
        word.clear();
    };
    auto flush_run = [&] {
        if (run.size() == 1)
            tokens.insert(utf8(run[0]));
        for (std::size_t k = 0; k + 1 < run.size(); ++k)
            tokens.insert(utf8(run[k]) + utf8(run[k + 1]));
        run.clear();
    };
    for_each_char(text, [&](UChar32 c) {
        if (ascii_alphanumeric(c)) {
            flush_run();
            word.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        } else if (c >= 0x80 && other_alphanumeric(c)) {
            end_word();
            for (auto lowered : lower_chars(c))
                run.push_back(lowered);
        } else {
            end_word();
            flush_run();
        }
    });
    end_word();
    flush_run();
    return tokens;
}

bool similar_token_sets(TokenSet const& a, TokenSet const& b)
{
    if (a.empty() || b.empty())
        return false;
    auto const& smaller = a.size() <= b.size() ? a : b;
    auto const& larger = a.size() <= b.size() ? b : a;
    std::size_t shared = 0;
    for (auto const& token : smaller)
        shared += larger.count(token);
    return 5 * shared >= 2 * (a.size() + b.size());
}

bool matches_direct_intent(std::string_view prompt, std::vector<std::string> const& recent_user_prompts,
                           tools::ToolDirectIntentExampleV1 const& example)
{
    if (!similar_token_sets(tokenize_intent_text(prompt), tokenize_intent_text(example.prompt)))
        return false;
    std::vector<TokenSet> context;
    for (auto const& recent : recent_user_prompts)
        context.push_back(tokenize_intent_text(recent));
    for (auto const& wanted : example.recent_user_prompts) {
        auto tokens = tokenize_intent_text(wanted);
        bool found = false;
        for (auto const& candidate : context)
            found = found || similar_token_sets(tokens, candidate);
        if (!found)
            return false;
    }
    return true;
}

std::vector<std::string> split_search_terms(std::string_view query)
{
    std::vector<std::string> terms;
    std::string piece;
    auto finish = [&] {
        auto trimmed = trim_unicode_whitespace(piece);
        if (!trimmed.empty())
            terms.push_back(unicode_lowercase(trimmed));
        piece.clear();
    };
    for_each_char(query, [&](UChar32 c) {
        if (search_separator(c))
            finish();
        else
            piece += utf8(c);
    });
    finish();
    return terms;
}

} // namespace tarvex::agent_control

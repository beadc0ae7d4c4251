/*
 * Classifies UTF-8 text by ICU's character data, decoding one character at a time through
 * utf8_char_at, while lower-casing hands ICU the whole string.
 */
#include "core/unicode_case.hpp"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/text.hpp"

namespace tarvex {

std::string unicode_lowercase(std::string_view text)
{
    std::string out;
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn "I" into a dotless i.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

bool holds_control_or_format_char(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        auto const c = utf8_char_at(text, at);
        if (!c.valid)
            return true;
        switch (u_charType(static_cast<UChar32>(c.value))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR: return true;
        default: break;
        }
        at += c.length;
    }
    return false;
}

bool is_decimal_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

bool is_word_char(char32_t c)
{
    // Both joiners are format characters (Cf), a category the mask below leaves out.
    if (c == 0x200C || c == 0x200D)
        return true;
    auto const mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_NL_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool is_word_boundary(std::string_view text, std::size_t at)
{
    auto word_at = [text](std::size_t where) {
        auto const c = utf8_char_at(text, where);
        return c.valid && is_word_char(c.value);
    };
    // In "ab c" at 2, the space after and the b before differ: a boundary. In an empty text both
    // are false, so there is none.
    bool const after = at < text.size() && word_at(at);
    bool const before = at > 0 && word_at(utf8_char_start_before(text, at));
    return after != before;
}

} // namespace tarvex

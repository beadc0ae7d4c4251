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

} // namespace tarvex

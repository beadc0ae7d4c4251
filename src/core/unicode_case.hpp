#pragma once
// Unicode case mapping and character categories through ICU, kept apart from core/text so that
// the small programs that build text.cpp on its own need not carry ICU.

#include <string>
#include <string_view>

namespace tarvex {

// Full Unicode lower-casing in the root locale (one character may become several; a capital
// sigma ending a word becomes the final sigma). Invalid UTF-8 reads as U+FFFD.
[[nodiscard]] std::string unicode_lowercase(std::string_view text);

// Whether the text holds a character that shows nothing of its own: a control (general category
// Cc), a format character (Cf: bidirectional overrides, a byte-order mark, zero widths) or a line
// or paragraph separator (Zl, Zp). A byte that is no UTF-8 counts as one.
[[nodiscard]] bool holds_control_or_format_char(std::string_view text);

// A decimal digit of any script (general category Nd).
[[nodiscard]] bool is_decimal_digit(char32_t c);
// A word character: a letter, a mark, a decimal digit or a connector of any script, or a joiner
// (U+200C, U+200D): the class TARVEX_RE_WORD_CHAR names in a pattern.
[[nodiscard]] bool is_word_char(char32_t c);
// Whether a word boundary lies at byte `at` of the text (a character's start, or its end): a word
// character on one side and none on the other (the text's ends are no word characters), as a
// pattern's Unicode \b reads it. A malformed byte is no word character.
[[nodiscard]] bool is_word_boundary(std::string_view text, std::size_t at);

} // namespace tarvex

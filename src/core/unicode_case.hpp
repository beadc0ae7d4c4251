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

} // namespace tarvex

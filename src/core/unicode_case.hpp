#pragma once
// Unicode case mapping through ICU, kept apart from core/text so that the small programs that
// build text.cpp on its own need not carry ICU.

#include <string>
#include <string_view>

namespace tarvex {

// Full Unicode lower-casing in the root locale (one character may become several; a capital
// sigma ending a word becomes the final sigma). Invalid UTF-8 reads as U+FFFD.
[[nodiscard]] std::string unicode_lowercase(std::string_view text);

} // namespace tarvex

#pragma once
// The gate every memory text passes before it is stored: trimmed, measured, refused when it looks
// like a prompt injection or hides joiner or direction controls, and masked where it holds
// credentials, e-mail addresses, long numbers, identity, card or company codes. Pure: it reads
// only its argument and the patterns, compiled once per process.
//
// The injection check is a deny-list of phrases, not a security boundary.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tarvex::memory {

struct MemoryContentScan {
    std::string content;                   // the trimmed text after every replacement
    std::string scan_status;               // "clean" or "redacted"
    std::vector<std::string> scan_reasons; // the rules that fired, in rule order, each once
};

inline constexpr std::size_t max_memory_content_chars = 10000;

// invalidInput when empty after trimming or over 10000 code points; securityViolation for an
// injection phrase or an obfuscation code point.
[[nodiscard]] Result<MemoryContentScan> scan_memory_content(std::string_view text);

} // namespace tarvex::memory

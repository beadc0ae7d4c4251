#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

// A version-4 UUID from the operating system's random source, 36 lower-case characters.
[[nodiscard]] std::string new_uuid_v4();
// A UUID in one of its four text forms: 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form,
// that form in braces, or that form behind "urn:uuid:"; digits in either case. Gives the
// hyphenated lower-case form, or none. Nothing is trimmed.
[[nodiscard]] std::optional<std::string> parse_uuid_text(std::string_view text);
// A random unsigned 64-bit number from the operating system's random source.
[[nodiscard]] std::uint64_t random_u64();
// Fills the buffer from the operating system's random source (getrandom).
void fill_random(void* buffer, std::size_t size);

} // namespace tarvex

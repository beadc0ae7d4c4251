#pragma once

#include <cstdint>
#include <string>

namespace tarvex {

// A version-4 UUID from the operating system's random source, 36 lower-case characters.
[[nodiscard]] std::string new_uuid_v4();
// A random unsigned 64-bit number from the operating system's random source.
[[nodiscard]] std::uint64_t random_u64();
// Fills the buffer from the operating system's random source (getrandom).
void fill_random(void* buffer, std::size_t size);

} // namespace tarvex

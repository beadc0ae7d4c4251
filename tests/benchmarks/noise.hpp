#pragma once
// Bytes that no compression or pattern shortcut could shorten much (xorshift32), for bodies and
// archives whose size must stay what the benchmark says.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvex::benchmarks {

inline std::string noise(std::size_t size, std::uint32_t seed)
{
    std::string text(size, '\0');
    std::uint32_t state = seed; // not zero: xorshift stays at zero
    for (auto& c : text) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state);
    }
    return text;
}

} // namespace tarvex::benchmarks

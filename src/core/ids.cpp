/*
 * Draws random bytes from the kernel and shapes them into numbers and version-4 UUIDs, and brings
 * UUID text into one canonical form. Both generators rest on fill_random, which either fills the
 * whole buffer or ends the process, so they have no failure to report. Parsing uses no randomness.
 */
#include "core/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "core/text.hpp"

namespace tarvex {

void fill_random(void* buffer, std::size_t size)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // May deliver fewer bytes than asked, so the loop moves on by what arrived; a size of zero
        // makes no call.
        ssize_t got = ::getrandom(bytes, size, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // Without a random source ids and nonces would be predictable; nothing sane remains.
            std::abort();
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
}

std::uint64_t random_u64()
{
    std::uint64_t value = 0;
    fill_random(&value, sizeof value);
    return value;
}

std::string new_uuid_v4()
{
    std::array<unsigned char, 16> bytes{};
    fill_random(bytes.data(), bytes.size());
    // The high half of byte 6 holds the version: 0xAB becomes 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become 10, the variant: 0xFF becomes 0xBF.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

std::optional<std::string> parse_uuid_text(std::string_view text)
{
    // Both wrappers leave 36 characters, so 32 bare digits in braces (34 characters) are refused.
    if (text.size() == 45 && text.starts_with("urn:uuid:"))
        text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    bool const hyphenated = text.size() == 36;
    if (!hyphenated && text.size() != 32)
        return std::nullopt;
    constexpr char digits[] = "0123456789abcdef";
    std::string canonical;
    canonical.reserve(36);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-')
                return std::nullopt;
            continue;
        }
        int const value = hex_digit_value(text[i]);
        if (value < 0)
            return std::nullopt;
        // Hyphens go before the 9th, 13th, 17th and 21st digit.
        auto const count = canonical.size();
        // The count includes hyphens already written: 8 digits, a hyphen and 4 more digits make
        // 13.
        if (count == 8 || count == 13 || count == 18 || count == 23)
            canonical.push_back('-');
        canonical.push_back(digits[value]);
    }
    return canonical;
}

} // namespace tarvex

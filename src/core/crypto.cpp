#include "core/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tarvex {

Sha256Digest sha256(std::span<std::uint8_t const> data)
{
    Sha256Digest digest{};
    ::SHA256(data.data(), data.size(), digest.data());
    return digest;
}

Sha256Digest sha256(std::string_view data)
{
    return sha256(std::span(reinterpret_cast<std::uint8_t const*>(data.data()), data.size()));
}

std::string hex_lower(std::span<std::uint8_t const> data)
{
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(data.size() * 2);
    for (auto byte : data) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

std::string base64_encode(std::span<std::uint8_t const> data)
{
    std::string text(4 * ((data.size() + 2) / 3), '\0');
    int written = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                                    static_cast<int>(data.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::string base64_encode(std::string_view data)
{
    return base64_encode(std::span(reinterpret_cast<std::uint8_t const*>(data.data()), data.size()));
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(3 * (text.size() / 4));
    int written = ::EVP_DecodeBlock(bytes.data(), reinterpret_cast<unsigned char const*>(text.data()),
                                    static_cast<int>(text.size()));
    if (written < 0)
        return std::nullopt;
    // EVP_DecodeBlock keeps the padding bytes as zeros; drop them.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=')
        ++padding;
    bytes.resize(static_cast<std::size_t>(written) - padding);
    return bytes;
}

} // namespace tarvex

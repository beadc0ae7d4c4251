/*
 * Wraps OpenSSL's one-shot and incremental digests, HMAC and base64 encoder behind std::span and
 * std::string_view, and decodes base64 by hand so that it can refuse text its encoder would not
 * write. The string forms of sha256 and base64_encode forward their bytes to the span forms. Both
 * decoders share decode_digits and differ only in alphabet and padding. A Sha256Stream keeps one
 * OpenSSL context across its update calls until finish reads the digest.
 */
#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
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

std::string sha1_hex(std::string_view data)
{
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
    ::SHA1(reinterpret_cast<unsigned char const*>(data.data()), data.size(), digest.data());
    return hex_lower(digest);
}

Sha256Digest hmac_sha256(std::span<std::uint8_t const> key, std::string_view data)
{
    Sha256Digest digest{};
    unsigned int length = 0;
    ::HMAC(::EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<unsigned char const*>(data.data()), data.size(), digest.data(), &length);
    return digest;
}

// Sole owner of the OpenSSL context: copying is deleted because a second owner would free the same
// context twice.
struct Sha256Stream::State {
    State() : context(::EVP_MD_CTX_new()) { ::EVP_DigestInit_ex(context, ::EVP_sha256(), nullptr); }
    ~State() { ::EVP_MD_CTX_free(context); }
    State(State const&) = delete;
    State& operator=(State const&) = delete;
    EVP_MD_CTX* context;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {}
// Defaulted here rather than in the class, because unique_ptr can only delete State where State is
// a complete type.
Sha256Stream::~Sha256Stream() = default;
// Moving hands over the context and leaves the source with a null state_, so a moved-from stream
// must be assigned a new one before it is fed or finished.
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::span<std::uint8_t const> data)
{
    ::EVP_DigestUpdate(state_->context, data.data(), data.size());
}

void Sha256Stream::update(std::string_view data) { ::EVP_DigestUpdate(state_->context, data.data(), data.size()); }

void Sha256Stream::update_u64_le(std::uint64_t value)
{
    std::array<std::uint8_t, 8> bytes{};
    // Shifting instead of copying memory gives the same bytes on any host: 0x0102 feeds 02 01 and
    // then six zero bytes.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    update(bytes);
}

Sha256Digest Sha256Stream::finish()
{
    Sha256Digest digest{};
    unsigned int length = 0;
    ::EVP_DigestFinal_ex(state_->context, digest.data(), &length);
    return digest;
}

// Ends the stream just as finish does, so only one of the two may be called on it.
std::string Sha256Stream::finish_hex() { return hex_lower(finish()); }

bool constant_time_equal(std::string_view a, std::string_view b)
{
    // CRYPTO_memcmp takes one length for both buffers, so the sizes are compared first; otherwise
    // it would read past the shorter text.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex_lower(std::span<std::uint8_t const> data)
{
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(data.size() * 2);
    for (auto byte : data) {
        // High half first, so 0xAF becomes "af".
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

std::string base64_encode(std::span<std::uint8_t const> data)
{
    // Four characters for each group of three bytes, with a partial group rounded up: 4 bytes give
    // 4 * (6 / 3) = 8.
    std::string text(4 * ((data.size() + 2) / 3), '\0');
    // EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator,
    // and leaves it out of the length it returns.
    int written = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                                    static_cast<int>(data.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::string base64_encode(std::string_view data)
{
    return base64_encode(std::span(reinterpret_cast<std::uint8_t const*>(data.data()), data.size()));
}

std::string base64url_encode(std::span<std::uint8_t const> data)
{
    std::string encoded = base64_encode(data);
    // Bytes FB FF encode as "+/8=" and come out as "-_8".
    while (!encoded.empty() && encoded.back() == '=')
        encoded.pop_back();
    for (auto& c : encoded) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return encoded;
}

namespace {

// A digit's value in the alphabet whose last two digits are `plus` and `slash`; -1 for others.
int base64_value(char c, char plus, char slash)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == plus)
        return 62;
    if (c == slash)
        return 63;
    return -1;
}

// Unpadded digits; none for a foreign character or stray bits past the last byte, so only the
// text the encoder writes for those bytes is read as them.
template <class Bytes>
std::optional<Bytes> decode_digits(std::string_view text, char plus, char slash)
{
    // A lone last digit carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    Bytes out;
    // Room for the largest result: 7 digits hold 42 bits, so 5 bytes, and 7 / 4 * 3 + 2 = 5.
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value = base64_value(c, plus, slash);
        if (value < 0)
            return std::nullopt;
        // Old bits fall off the top of the buffer harmlessly, since at most 12 low bits are still
        // wanted at any time.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<typename Bytes::value_type>((buffer >> bits) & 0xFF));
        }
    }
    // "QQ" leaves four zero bits after the byte 0x41 and is accepted; "QR" leaves 0001 and is
    // refused, so two texts never decode to the same bytes.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

} // namespace

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text)
{
    // With padding the length is a multiple of four; the signs are then stripped, and any '='
    // still left fails as a foreign character.
    if (text.size() % 4 != 0)
        return std::nullopt;
    // One or two padding signs, at the end only.
    if (text.ends_with("=="))
        text.remove_suffix(2);
    else if (text.ends_with('='))
        text.remove_suffix(1);
    return decode_digits<std::vector<std::uint8_t>>(text, '+', '/');
}

std::optional<std::string> base64url_decode(std::string_view text)
{
    return decode_digits<std::string>(text, '-', '_');
}

Result<std::string> pkce_challenge(std::string_view verifier)
{
    if (verifier.size() < 43 || verifier.size() > 128)
        return std::unexpected(AppError::other("PKCE verifier 长度不合法"));
    // The 32-byte digest encodes to 44 characters with one padding sign, so the challenge is 43
    // characters long.
    auto digest = sha256(verifier);
    return base64url_encode(std::span<std::uint8_t const>(digest));
}

} // namespace tarvex

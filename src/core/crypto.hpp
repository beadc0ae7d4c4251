#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tarvex {

using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Sha256Digest sha256(std::span<std::uint8_t const> data);
[[nodiscard]] Sha256Digest sha256(std::string_view data);
// SHA-1 in lower-case hex, for names that others derive with it (a shared cache file's name);
// never for anything that must resist forgery.
[[nodiscard]] std::string sha1_hex(std::string_view data);
// Whether two secrets or their digests are equal, in a time that does not depend on where they
// first differ (only on the length, which is not secret).
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);
// HMAC-SHA256 of `data` under `key` (request signing).
[[nodiscard]] Sha256Digest hmac_sha256(std::span<std::uint8_t const> key, std::string_view data);
// SHA-256 fed piece by piece, for hashes over streams too large or too scattered to join first.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(Sha256Stream&&) noexcept;
    Sha256Stream& operator=(Sha256Stream&&) noexcept;

    void update(std::span<std::uint8_t const> data);
    void update(std::string_view data);
    // Eight bytes, least significant first: how the documented hash streams feed numbers.
    void update_u64_le(std::uint64_t value);
    // Ends the stream; nothing may be fed afterwards.
    [[nodiscard]] Sha256Digest finish();
    [[nodiscard]] std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

[[nodiscard]] std::string hex_lower(std::span<std::uint8_t const> data);
// Standard base64 with padding.
[[nodiscard]] std::string base64_encode(std::span<std::uint8_t const> data);
[[nodiscard]] std::string base64_encode(std::string_view data);
// Standard base64 with its padding; none for any text but what base64_encode writes (a foreign
// character, padding missing or out of place, stray bits in the last digit).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// Unpadded base64url ("-" and "_" for "+" and "/"), as tokens and PKCE challenges carry it.
[[nodiscard]] std::string base64url_encode(std::span<std::uint8_t const> data);
// Unpadded base64url; a padding sign, a foreign character or stray trailing bits give none.
[[nodiscard]] std::optional<std::string> base64url_decode(std::string_view text);
// The S256 proof-key challenge (RFC 7636): base64url of SHA-256 of the verifier. A verifier
// outside 43..128 characters is refused with kind other, "PKCE verifier 长度不合法".
[[nodiscard]] Result<std::string> pkce_challenge(std::string_view verifier);

} // namespace tarvex

#pragma once
// Minisign public keys and signatures, and their verification (OpenSSL stays in the .cpp).
//
// Key file text: a comment line ("untrusted comment: ..."), then the base64 of "Ed", the 8-byte
// key id and the 32-byte Ed25519 public key.
// Signature file text: a comment line, the base64 of the algorithm ("ED": the Ed25519 signature
// of the data's BLAKE2b-512 digest; "Ed", legacy: of the data itself), the key id and the 64-byte
// signature; then, in a full file, "trusted comment: ..." and the base64 of the global signature,
// the Ed25519 signature of the data signature followed by the trusted comment's text.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tarvex::minisign {

using KeyId = std::array<std::uint8_t, 8>;
using Digest = std::array<std::uint8_t, 64>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

enum class Algorithm : std::uint8_t { Prehashed, Legacy };

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct TrustedComment {
    std::string text; // after "trusted comment: "
    Ed25519Signature global_signature{};
};

struct Signature {
    Algorithm algorithm = Algorithm::Prehashed;
    KeyId key_id{};
    Ed25519Signature signature{};
    std::optional<TrustedComment> trusted; // none when the text stops after the signature line
};

// `what` names the text in the error messages ("the {what} is not ...").
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view file_text, std::string_view what = "public key");
// Lines after the signature line are read when present: a third line must be a trusted comment
// and a fourth its global signature.
[[nodiscard]] Result<Signature> parse_signature(std::string_view file_text, std::string_view what = "signature");

// The key id as minisign prints it: 16 upper-case hex digits of the little-endian number.
[[nodiscard]] std::string key_id_text(KeyId const& key_id);

// Streaming BLAKE2b-512.
class Blake2b {
public:
    Blake2b();
    ~Blake2b();
    Blake2b(Blake2b const&) = delete;
    Blake2b& operator=(Blake2b const&) = delete;
    void update(std::span<std::uint8_t const> bytes);
    [[nodiscard]] Digest finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Which check refused a signature, in the order they run: the legacy algorithm where the rules
// refuse it, the key id, the signature over the data, the trusted comment's presence and its
// global signature.
enum class Refusal : std::uint8_t { LegacyAlgorithm, KeyId, Data, NoTrustedComment, TrustedComment };

struct Refused {
    Refusal refusal;
    AppError error; // a security violation whose message says which check failed
};

enum class LegacySignatures : std::uint8_t { Accept, Refuse };
// Whether the trusted comment is required and its global signature checked, as minisign -V does.
enum class TrustedComments : std::uint8_t { Check, Ignore };

struct CheckRules {
    LegacySignatures legacy = LegacySignatures::Accept;
    TrustedComments trusted = TrustedComments::Check;
};

// The signed data: its BLAKE2b-512 digest (what a prehashed signature signs, taken while the data
// streamed by) and, for a legacy signature, the bytes themselves. Without the bytes a legacy
// signature does not match.
struct SignedData {
    Digest const& blake2b;
    std::optional<std::span<std::uint8_t const>> bytes;
};

// The one signature check of the program; every verifier below and every installer words its
// refusal from it. Installers tell the refusals apart for their own texts.
[[nodiscard]] std::expected<void, Refused> check(PublicKey const& key, Signature const& signature, SignedData data,
                                                 CheckRules rules = {});

// A prehashed signature line alone against a digest: refuses another key's signature, then one
// that does not match. The trusted comment, if any, is not looked at.
[[nodiscard]] Result<void> verify_digest(PublicKey const& key, Signature const& signature, Digest const& digest);

// What minisign -V checks: the key ids match, the signature covers the data (its digest for
// "ED"), and the trusted comment is present and its global signature verifies. Failures are
// security violations whose message says which check failed.
[[nodiscard]] Result<void> verify(PublicKey const& key, Signature const& signature, std::span<std::uint8_t const> data);

// What verify checks, for a prehashed signature of data the caller hashed while streaming it (a
// download too large to hold in memory): a legacy signature does not match.
[[nodiscard]] Result<void> verify_prehashed(PublicKey const& key, Signature const& signature, Digest const& digest);

} // namespace tarvex::minisign

/*
 * Makes minisign-format signature and public key texts for the tests with OpenSSL's Ed25519. A
 * signer takes its key from a secret key file or generates one, and keeps it beside the key id
 * that goes into both the signature and the public key record. A signature text is built from two
 * signatures by the same key: one over the data or its hash, one over the first signature plus the
 * trusted comment.
 */
#include "python_runtime/signing.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/crypto.hpp"
#include "support/files.hpp"

namespace tarvex::python_runtime::testing {

namespace fs = std::filesystem;

fs::path signing_fixture_dir() { return fs::path(TARVEX_SOURCE_DIR) / "tests" / "fixtures" / "python-signing"; }

TestSigner::TestSigner() : TestSigner(signing_fixture_dir() / "test.key") {}

TestSigner::TestSigner(fs::path const& secret_key_file)
{
    // An unencrypted minisign secret key: algorithms (6), salt and limits (48), key id (8), the
    // Ed25519 seed and public key (64), checksum (32).
    auto text = tarvex::testing::read_file(secret_key_file);
    // Drops the first line, the file's comment, and keeps the second. With no newline at all, npos
    // + 1 wraps to 0 and the text is taken from its start.
    auto line = text.substr(text.find('\n') + 1);
    line = line.substr(0, line.find('\n'));
    auto bytes = base64_decode(line);
    // 6 + 48 + 8 + 64 + 32 = 158. The exact size keeps the fixed offsets below inside the buffer.
    if (!bytes || bytes->size() != 158)
        throw std::runtime_error("unreadable test.key");
    // The id starts at 6 + 48 = 54 and the seed at 54 + 8 = 62. The 32 seed bytes are enough, as
    // OpenSSL derives the public half from them.
    std::memcpy(key_id_.data(), bytes->data() + 54, key_id_.size());
    key_ = ::EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes->data() + 62, 32);
}

// Only the id is the caller's choice. The key pair is random, so two signers with one id still
// sign differently.
TestSigner::TestSigner(minisign::KeyId key_id) : key_id_(key_id)
{
    // Must start null: keygen then allocates the key itself.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* context = ::EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    ::EVP_PKEY_keygen_init(context);
    ::EVP_PKEY_keygen(context, &key);
    ::EVP_PKEY_CTX_free(context);
    key_ = key;
}

TestSigner::~TestSigner() { ::EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::array<std::uint8_t, 64> TestSigner::sign_bytes(std::string_view message) const
{
    std::array<std::uint8_t, 64> signature{};
    // In and out: the room available going in, the bytes written coming back.
    std::size_t length = signature.size();
    // Ed25519 does its own hashing, so the digest argument stays null and the message goes through
    // the one-shot call, not through updates.
    EVP_MD_CTX* context = ::EVP_MD_CTX_new();
    ::EVP_DigestSignInit(context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
    ::EVP_DigestSign(context, signature.data(), &length, reinterpret_cast<std::uint8_t const*>(message.data()),
                     message.size());
    ::EVP_MD_CTX_free(context);
    return signature;
}

std::string TestSigner::signature_file(std::string_view data, minisign::Algorithm algorithm,
                                       std::string_view trusted_comment) const
{
    std::array<std::uint8_t, 64> signature{};
    std::vector<std::uint8_t> record;
    if (algorithm == minisign::Algorithm::Prehashed) {
        minisign::Blake2b hash;
        hash.update(std::span(reinterpret_cast<std::uint8_t const*>(data.data()), data.size()));
        auto digest = hash.finish();
        signature = sign_bytes(std::string_view(reinterpret_cast<char const*>(digest.data()), digest.size()));
        // The two-letter tag tells a reader which form was signed: "ED" for the BLAKE2b digest,
        // "Ed" for the data itself.
        record = {'E', 'D'};
    } else {
        signature = sign_bytes(data);
        record = {'E', 'd'};
    }
    record.insert(record.end(), key_id_.begin(), key_id_.end());
    record.insert(record.end(), signature.begin(), signature.end());
    // Covers the raw signature bytes followed by the comment's text without its "trusted comment:
    // " label, which ties the comment to this signature.
    std::string global_message(reinterpret_cast<char const*>(signature.data()), signature.size());
    global_message += trusted_comment;
    auto global = sign_bytes(global_message);
    return "untrusted comment: signature from tarvex test key\n" + base64_encode(record) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + base64_encode(std::span<std::uint8_t const>(global)) + "\n";
}

// Base64 over the whole four-line text, whose second and fourth lines are base64 already.
std::string TestSigner::manifest_signature(std::string_view data) const { return base64_encode(signature_file(data)); }

std::string TestSigner::public_key_file() const
{
    // The key record carries "Ed" for both signing forms: 2 tag bytes, the id, then the 32 key
    // bytes.
    std::vector<std::uint8_t> record{'E', 'd'};
    record.insert(record.end(), key_id_.begin(), key_id_.end());
    std::array<std::uint8_t, 32> raw{};
    std::size_t length = raw.size();
    ::EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw.data(), &length);
    record.insert(record.end(), raw.begin(), raw.end());
    return "untrusted comment: minisign public key " + minisign::key_id_text(key_id_) + "\n" + base64_encode(record) +
           "\n";
}

} // namespace tarvex::python_runtime::testing

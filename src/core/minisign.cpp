#include "core/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.hpp"

namespace tarvex::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The file's lines without their line ends ("\n" or "\r\n"); a last line without one counts.
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

Result<std::vector<std::string_view>> comment_and_payload(std::string_view text, std::string_view what)
{
    if (!text.starts_with(untrusted_prefix))
        return std::unexpected(AppError::validation(fmt::format("the {} does not begin with a comment line", what)));
    if (text.find('\n') == std::string_view::npos)
        return std::unexpected(AppError::validation(fmt::format("the {} has no second line", what)));
    return split_lines(text);
}

Result<std::vector<std::uint8_t>> decode_line(std::string_view line, std::string_view what, std::string_view name)
{
    auto payload = base64_decode(line);
    if (!payload || line.empty())
        return std::unexpected(AppError::validation(fmt::format("the {} line of the {} is not base64", name, what)));
    return std::move(*payload);
}

// Ed25519 over a message of any length (pure Ed25519 takes the message whole).
bool ed25519_verifies(PublicKey const& key, Ed25519Signature const& signature, std::span<std::uint8_t const> message)
{
    std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)> public_key(
        ::EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), &::EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&::EVP_MD_CTX_free)> context(::EVP_MD_CTX_new(), &::EVP_MD_CTX_free);
    if (!public_key || !context ||
        ::EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1)
        return false;
    return ::EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Result<void> check_key_id(PublicKey const& key, Signature const& signature)
{
    if (signature.key_id != key.key_id)
        return std::unexpected(AppError::security_violation(fmt::format(
            "the signature was made with key {}, but the trusted key is {}", key_id_text(signature.key_id),
            key_id_text(key.key_id))));
    return {};
}

} // namespace

Result<PublicKey> parse_public_key(std::string_view file_text, std::string_view what)
{
    auto lines = TRY(comment_and_payload(file_text, what));
    auto payload = TRY(decode_line(lines.size() > 1 ? lines[1] : std::string_view{}, what, "second"));
    if (payload.size() != 42 || payload[0] != 'E' || payload[1] != 'd')
        return std::unexpected(AppError::validation(fmt::format("the {} is not an Ed25519 key record", what)));
    PublicKey key;
    std::memcpy(key.key_id.data(), payload.data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), payload.data() + 10, key.key.size());
    return key;
}

Result<Signature> parse_signature(std::string_view file_text, std::string_view what)
{
    auto lines = TRY(comment_and_payload(file_text, what));
    auto payload = TRY(decode_line(lines.size() > 1 ? lines[1] : std::string_view{}, what, "second"));
    if (payload.size() != 74)
        return std::unexpected(AppError::validation(fmt::format("the {} is not an Ed25519 signature record", what)));
    Signature signature;
    if (payload[0] == 'E' && payload[1] == 'D')
        signature.algorithm = Algorithm::Prehashed;
    else if (payload[0] == 'E' && payload[1] == 'd')
        signature.algorithm = Algorithm::Legacy;
    else
        return std::unexpected(AppError::validation(fmt::format("the {} uses an unknown algorithm", what)));
    std::memcpy(signature.key_id.data(), payload.data() + 2, signature.key_id.size());
    std::memcpy(signature.signature.data(), payload.data() + 10, signature.signature.size());
    if (lines.size() <= 2 || (lines.size() == 3 && lines[2].empty()))
        return signature;
    if (!lines[2].starts_with(trusted_prefix))
        return std::unexpected(AppError::validation(fmt::format("the third line of the {} is not a trusted comment", what)));
    auto global = TRY(decode_line(lines.size() > 3 ? lines[3] : std::string_view{}, what, "fourth"));
    if (global.size() != 64)
        return std::unexpected(AppError::validation(fmt::format("the global signature of the {} is not 64 bytes", what)));
    TrustedComment trusted;
    trusted.text = std::string(lines[2].substr(trusted_prefix.size()));
    std::memcpy(trusted.global_signature.data(), global.data(), global.size());
    signature.trusted = std::move(trusted);
    return signature;
}

std::string key_id_text(KeyId const& key_id)
{
    std::string text;
    for (auto byte = key_id.rbegin(); byte != key_id.rend(); ++byte)
        text += fmt::format("{:02X}", *byte);
    return text;
}

struct Blake2b::Context {
    EVP_MD_CTX* context = ::EVP_MD_CTX_new();
    bool ready = false;
    ~Context() { ::EVP_MD_CTX_free(context); }
};

Blake2b::Blake2b() : context_(std::make_unique<Context>())
{
    if (context_->context != nullptr && ::EVP_DigestInit_ex(context_->context, ::EVP_blake2b512(), nullptr) == 1)
        context_->ready = true;
}

Blake2b::~Blake2b() = default;

void Blake2b::update(std::span<std::uint8_t const> bytes)
{
    if (context_->ready)
        ::EVP_DigestUpdate(context_->context, bytes.data(), bytes.size());
}

Digest Blake2b::finish()
{
    // Without a working hash the digest stays zero, and no signature verifies against it.
    Digest digest{};
    unsigned int length = 0;
    if (context_->ready && ::EVP_DigestFinal_ex(context_->context, digest.data(), &length) != 1)
        digest.fill(0);
    context_->ready = false;
    return digest;
}

std::expected<void, Refused> check(PublicKey const& key, Signature const& signature, SignedData data, CheckRules rules)
{
    auto refuse = [](Refusal refusal, AppError error) { return std::unexpected(Refused{refusal, std::move(error)}); };
    if (signature.algorithm == Algorithm::Legacy && rules.legacy == LegacySignatures::Refuse)
        return refuse(Refusal::LegacyAlgorithm,
                      AppError::security_violation("the signature uses the legacy algorithm, which is refused here"));
    if (auto same = check_key_id(key, signature); !same)
        return refuse(Refusal::KeyId, std::move(same).error());
    bool const matches = signature.algorithm == Algorithm::Prehashed
                             ? ed25519_verifies(key, signature.signature, data.blake2b)
                             : data.bytes && ed25519_verifies(key, signature.signature, *data.bytes);
    if (!matches)
        return refuse(Refusal::Data, AppError::security_violation("the signature does not match the data"));
    if (rules.trusted == TrustedComments::Ignore)
        return {};
    if (!signature.trusted)
        return refuse(Refusal::NoTrustedComment, AppError::security_violation("the signature has no trusted comment"));
    std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted->text.begin(), signature.trusted->text.end());
    if (!ed25519_verifies(key, signature.trusted->global_signature, global_message))
        return refuse(Refusal::TrustedComment,
                      AppError::security_violation("the trusted comment's signature does not match"));
    return {};
}

namespace {

Result<void> as_result(std::expected<void, Refused> checked)
{
    if (!checked)
        return std::unexpected(std::move(checked).error().error);
    return {};
}

} // namespace

Result<void> verify_digest(PublicKey const& key, Signature const& signature, Digest const& digest)
{
    // Without the bytes, a legacy signature reads as one that does not match.
    CheckRules const rules{LegacySignatures::Accept, TrustedComments::Ignore};
    return as_result(check(key, signature, SignedData{digest, std::nullopt}, rules));
}

Result<void> verify(PublicKey const& key, Signature const& signature, std::span<std::uint8_t const> data)
{
    Digest digest{};
    if (signature.algorithm == Algorithm::Prehashed) {
        Blake2b hash;
        hash.update(data);
        digest = hash.finish();
    }
    return as_result(check(key, signature, SignedData{digest, data}));
}

Result<void> verify_prehashed(PublicKey const& key, Signature const& signature, Digest const& digest)
{
    return as_result(check(key, signature, SignedData{digest, std::nullopt}));
}

} // namespace tarvex::minisign

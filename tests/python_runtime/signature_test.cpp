// Minisign signatures as the packs carry them: the built-in test key, both algorithms, and the
// trusted comment's global signature; one signature made by the minisign program itself.

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/minisign.hpp"
#include "python_runtime/component_install.hpp"
#include "python_runtime/signing.hpp"
#include "support/files.hpp"
#include "support/temp_database.hpp"

namespace tarvex::python_runtime {
namespace {

namespace fs = std::filesystem;
using install::Base64TextFailure;
using install::decode_base64_text;
using testing::TestSigner;

std::span<std::uint8_t const> bytes_of(std::string_view text)
{
    return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

minisign::PublicKey built_in_key()
{
    auto text = decode_base64_text(built_in_signing_key());
    EXPECT_TRUE(text.has_value());
    auto key = minisign::parse_public_key(text.value_or(""));
    EXPECT_TRUE(key.has_value()) << key.error().message();
    return key.value_or(minisign::PublicKey{});
}

// Replaces the trusted comment of a signature file, keeping its global signature.
std::string with_trusted_comment(std::string file, std::string_view comment)
{
    auto start = file.find("\ntrusted comment: ") + std::string_view("\ntrusted comment: ").size();
    auto end = file.find('\n', start);
    return file.replace(start, end - start, comment);
}

TEST(PackSignatures, VerifyAsMinisignDoes)
{
    TestSigner signer;
    TestSigner stranger(minisign::KeyId{1, 2, 3, 4, 5, 6, 7, 8});
    auto key = built_in_key();
    std::string const data = "pack bytes";
    struct Case {
        char const* name;
        std::string signature_file;
        std::string data;
        char const* failure; // nullptr: verifies
    };
    std::vector<Case> const cases{
        {"prehashed", signer.signature_file(data), data, nullptr},
        {"legacy", signer.signature_file(data, minisign::Algorithm::Legacy), data, nullptr},
        {"another key's id", stranger.signature_file(data), data, "the signature was made with key 0807060504030201"},
        {"changed data", signer.signature_file(data), data + "!", "the signature does not match the data"},
        {"changed trusted comment", with_trusted_comment(signer.signature_file(data), "timestamp:1"), data,
         "the trusted comment's signature does not match"},
    };
    for (auto const& c : cases) {
        auto signature = minisign::parse_signature(c.signature_file);
        ASSERT_TRUE(signature.has_value()) << c.name << ": " << signature.error().message();
        auto verified = minisign::verify(key, *signature, bytes_of(c.data));
        if (!c.failure) {
            EXPECT_TRUE(verified.has_value()) << c.name << ": " << verified.error().message();
            continue;
        }
        ASSERT_FALSE(verified.has_value()) << c.name;
        EXPECT_NE(verified.error().message().find(c.failure), std::string::npos) << c.name << ": " << verified.error().message();
    }
}

TEST(PackSignatures, SignatureTextsDecodeStrictly)
{
    TestSigner signer;
    auto good = signer.manifest_signature("x");
    struct Case {
        char const* name;
        std::string text;
        Base64TextFailure::Kind kind;
    };
    std::vector<Case> const cases{
        {"a trailing newline", good + "\n", Base64TextFailure::Kind::NotBase64},
        {"blanks", "    ", Base64TextFailure::Kind::NotBase64},
        {"a foreign character", "ab*d", Base64TextFailure::Kind::NotBase64},
        {"non-canonical last bits", "QR==", Base64TextFailure::Kind::NotBase64},
        {"not UTF-8", base64_encode(std::string_view("\xff\xfe")), Base64TextFailure::Kind::NotUtf8},
    };
    for (auto const& c : cases) {
        auto decoded = decode_base64_text(c.text);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error().kind, c.kind) << c.name;
    }
    auto decoded = decode_base64_text(good);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, signer.signature_file("x"));
    // A file cut after its signature line has no trusted comment, which verification requires.
    auto cut = decoded->substr(0, decoded->find("\ntrusted comment") + 1);
    auto signature = minisign::parse_signature(cut);
    ASSERT_TRUE(signature.has_value()) << signature.error().message();
    auto verified = minisign::verify(built_in_key(), *signature, bytes_of("x"));
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().message(), "the signature has no trusted comment");
}

// The minisign program signs with the test key; our verifier accepts what it wrote.
TEST(PackSignatures, AcceptMinisignsOwnSignature)
{
    tarvex::testing::TempDirectory directory;
    auto data_file = directory.path() / "pack.tar.gz";
    tarvex::testing::write_file(data_file, "signed by minisign");
    auto key_file = testing::signing_fixture_dir() / "test.key";
    auto command = "minisign -S -s '" + key_file.string() + "' -m '" + data_file.string() + "' -t 'tarvex test' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << "minisign 0.11 is required (scripts/bootstrap.sh)";
    auto file_text = tarvex::testing::read_file(directory.path() / "pack.tar.gz.minisig");
    auto signature = minisign::parse_signature(file_text);
    ASSERT_TRUE(signature.has_value()) << signature.error().message();
    EXPECT_EQ(signature->algorithm, minisign::Algorithm::Prehashed);
    EXPECT_TRUE(minisign::verify(built_in_key(), *signature, bytes_of("signed by minisign")).has_value());
    EXPECT_FALSE(minisign::verify(built_in_key(), *signature, bytes_of("signed by someone")).has_value());
}

} // namespace
} // namespace tarvex::python_runtime

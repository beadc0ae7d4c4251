#pragma once
// The tests' signer: the test key of tests/fixtures/python-signing (or a fresh key of its own)
// writing minisign signature files with OpenSSL, prehashed or legacy.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/minisign.hpp"

namespace tarvex::python_runtime::testing {

// The folder of the test key pair.
[[nodiscard]] std::filesystem::path signing_fixture_dir();

class TestSigner {
public:
    // The build's test key.
    TestSigner();
    // The key of an unencrypted minisign secret key file.
    explicit TestSigner(std::filesystem::path const& secret_key_file);
    // A fresh key with this id.
    explicit TestSigner(minisign::KeyId key_id);
    ~TestSigner();
    TestSigner(TestSigner const&) = delete;
    TestSigner& operator=(TestSigner const&) = delete;

    // The text of a full signature file over `data`.
    [[nodiscard]] std::string signature_file(std::string_view data,
                                             minisign::Algorithm algorithm = minisign::Algorithm::Prehashed,
                                             std::string_view trusted_comment = "timestamp:1766131200") const;
    // Its base64, as a manifest carries it.
    [[nodiscard]] std::string manifest_signature(std::string_view data) const;
    // The text of the public key file.
    [[nodiscard]] std::string public_key_file() const;

private:
    [[nodiscard]] std::array<std::uint8_t, 64> sign_bytes(std::string_view message) const;
    minisign::KeyId key_id_{};
    void* key_ = nullptr; // EVP_PKEY
};

} // namespace tarvex::python_runtime::testing

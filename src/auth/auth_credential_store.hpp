#pragma once
// The sign-in tokens' place in the system credential store: one entry per key under the
// service "tarvex.auth.v2". Shared by reference; it keeps nothing of its own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tarvex::platform {
class CredentialStore;
}

namespace tarvex::auth {

inline constexpr std::string_view auth_credential_service = "tarvex.auth.v2";

class AuthCredentialStore {
public:
    explicit AuthCredentialStore(std::shared_ptr<platform::CredentialStore> store);

    // The stored text; none when the entry is missing, empty or cannot be read.
    [[nodiscard]] std::optional<std::string> lookup(std::string_view key) const;
    // Fails with the credential store's error when the entry cannot be opened or written.
    [[nodiscard]] Result<void> store(std::string_view key, std::string_view value) const;
    // Every failure, a missing entry included, is ignored.
    void remove(std::string_view key) const;

private:
    std::shared_ptr<platform::CredentialStore> store_;
};

} // namespace tarvex::auth

#pragma once
// The sign-in tokens' place in the system credential store: one entry per key under the
// service "tarvex.auth.v2". The program has one of these, owned by the settings store; the
// cloud session and the remembered passwords reach it through the settings store.
//
// When a token entry could not be written or removed (no Secret Service reachable), the
// entries no longer say what the settings say. The stale mark, a small file of the user's
// own in the data directory, remembers that across a restart: start-up then removes the
// entries before anything reads them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/token_store.hpp"
#include "core/result.hpp"

namespace tarvex::platform {
class CredentialStore;
}

namespace tarvex::auth {

inline constexpr std::string_view auth_credential_service = "tarvex.auth.v2";
// The stale mark's file name in the data directory.
inline constexpr std::string_view stale_tokens_mark_name = "auth-tokens-stale";

class AuthCredentialStore final : public config::TokenStore {
public:
    // Without a mark path nothing is marked (tests of other areas that do not restart).
    explicit AuthCredentialStore(std::shared_ptr<platform::CredentialStore> store,
                                 std::optional<std::filesystem::path> stale_mark = std::nullopt);

    // The stored text; none when the entry is missing, empty or cannot be read.
    [[nodiscard]] std::optional<std::string> lookup(std::string_view key) const override;
    // Those of the entries that are present and not empty; the credential store's error when they
    // cannot be read.
    [[nodiscard]] Result<std::map<std::string, std::string, std::less<>>>
    lookup_many(std::span<std::string_view const> keys) const override;
    // Fails with the credential store's error when the entry cannot be opened or written.
    [[nodiscard]] Result<void> store(std::string_view key, std::string_view value) const override;
    // Removing a missing entry succeeds; fails when the credential store cannot be reached.
    [[nodiscard]] Result<void> remove(std::string_view key) const override;
    void ask_again() const override;

    // The stale mark: set when the token entries may disagree with the settings, cleared once
    // they are known to agree again. Setting it is best effort (a failure is logged).
    void set_stale_mark(bool stale) const override;
    [[nodiscard]] bool stale_mark_set() const override;

    // The access token's "sub" claim.
    [[nodiscard]] std::optional<std::string> token_subject(std::string_view access_token) const override;
    // The access token's "exp" claim.
    [[nodiscard]] std::optional<std::int64_t> token_expiry(std::string_view access_token) const override;

private:
    std::shared_ptr<platform::CredentialStore> store_;
    std::optional<std::filesystem::path> stale_mark_;
};

} // namespace tarvex::auth

#pragma once
// What the settings store needs of the place where the sign-in tokens are kept. The settings
// store owns the program's one such place; the account area provides it
// (auth::AuthCredentialStore) and reaches it again through the settings store.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tarvex::config {

class TokenStore {
public:
    virtual ~TokenStore() = default;

    // The stored text; none when the entry is missing, empty or cannot be read. Only for what is
    // shown (a remembered password): a failed read must not lead to a write or a removal.
    [[nodiscard]] virtual std::optional<std::string> lookup(std::string_view key) const = 0;
    // The stored texts of those `keys` whose entries are present and not empty, asked for in one
    // request; an error when the store cannot be read, which says nothing of the entries.
    [[nodiscard]] virtual Result<std::map<std::string, std::string, std::less<>>>
    lookup_many(std::span<std::string_view const> keys) const = 0;
    // Fails when the entry cannot be opened or written.
    [[nodiscard]] virtual Result<void> store(std::string_view key, std::string_view value) const = 0;
    // Removing a missing entry succeeds.
    [[nodiscard]] virtual Result<void> remove(std::string_view key) const = 0;
    // The next call asks the store even while it rests after a call that found no answer: for
    // the last writes at exit.
    virtual void ask_again() const = 0;

    // The stale mark: set when the entries may disagree with the settings, cleared once they
    // are known to agree again.
    virtual void set_stale_mark(bool stale) const = 0;
    [[nodiscard]] virtual bool stale_mark_set() const = 0;

    // The user an access token names as its subject (decoded, never verified).
    [[nodiscard]] virtual std::optional<std::string> token_subject(std::string_view access_token) const = 0;
    // The expiry time an access token names (unix seconds; decoded, never verified).
    [[nodiscard]] virtual std::optional<std::int64_t> token_expiry(std::string_view access_token) const = 0;
};

} // namespace tarvex::config

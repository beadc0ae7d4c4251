#pragma once
// The remembered password of the sign-in form: one credential-store entry per e-mail under the
// service "tarvex.auth.v2", named after a digest of the normalised address so the address
// itself never reaches the store.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tarvex::config {
class TokenStore;
}

namespace tarvex::auth {

// "remembered_login_password:" + hex SHA-256 of the address trimmed and ASCII-lower-cased;
// none for an address that is blank.
[[nodiscard]] std::optional<std::string> remembered_password_account(std::string_view email);

// None when the entry is missing, empty or unreadable.
[[nodiscard]] std::optional<std::string> read_remembered_password(config::TokenStore const& store,
                                                                  std::string_view account);
// The store's error on failure.
[[nodiscard]] Result<void> write_remembered_password(config::TokenStore const& store, std::string_view account,
                                                     std::string_view secret);
// The text a failed write answers: the store's message, or the error's display text without one.
[[nodiscard]] std::string remembered_password_failure_text(AppError const& failure);
// Every failure, a missing entry included, is ignored.
void delete_remembered_password(config::TokenStore const& store, std::string_view account);

} // namespace tarvex::auth

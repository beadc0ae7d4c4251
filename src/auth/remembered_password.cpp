#include "auth/remembered_password.hpp"

#include "config/token_store.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace tarvex::auth {

std::optional<std::string> remembered_password_account(std::string_view email)
{
    auto trimmed = trim_unicode_whitespace(email);
    if (trimmed.empty())
        return std::nullopt;
    auto digest = sha256(ascii_lowercase(trimmed));
    return "remembered_login_password:" + hex_lower(std::span<std::uint8_t const>(digest));
}

std::optional<std::string> read_remembered_password(config::TokenStore const& store, std::string_view account)
{
    return store.lookup(account);
}

Result<void> write_remembered_password(config::TokenStore const& store, std::string_view account,
                                       std::string_view secret)
{
    return store.store(account, secret);
}

std::string remembered_password_failure_text(AppError const& failure)
{
    return failure.message().empty() ? format_app_error(failure) : failure.message();
}

void delete_remembered_password(config::TokenStore const& store, std::string_view account)
{
    // A password that cannot be removed only lingers in the user's own keyring.
    (void)store.remove(account);
}

} // namespace tarvex::auth

#include "auth/auth_credential_store.hpp"

#include "platform/credential_store.hpp"

namespace tarvex::auth {

AuthCredentialStore::AuthCredentialStore(std::shared_ptr<platform::CredentialStore> store) : store_(std::move(store)) {}

std::optional<std::string> AuthCredentialStore::lookup(std::string_view key) const
{
    auto found = store_->lookup(auth_credential_service, key);
    if (!found || !*found || (*found)->empty())
        return std::nullopt;
    return std::move(**found);
}

Result<void> AuthCredentialStore::store(std::string_view key, std::string_view value) const
{
    return store_->store(auth_credential_service, key, value);
}

void AuthCredentialStore::remove(std::string_view key) const
{
    // A token that cannot be removed only lingers in the user's own keyring.
    (void)store_->remove(auth_credential_service, key);
}

} // namespace tarvex::auth

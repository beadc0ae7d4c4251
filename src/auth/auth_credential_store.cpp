#include "auth/auth_credential_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "auth/account.hpp"
#include "core/log.hpp"
#include "platform/credential_store.hpp"

namespace tarvex::auth {

AuthCredentialStore::AuthCredentialStore(std::shared_ptr<platform::CredentialStore> store,
                                         std::optional<std::filesystem::path> stale_mark)
    : store_(std::move(store)), stale_mark_(std::move(stale_mark))
{
}

std::optional<std::string> AuthCredentialStore::lookup(std::string_view key) const
{
    auto found = store_->lookup(auth_credential_service, key);
    if (!found || !*found || (*found)->empty())
        return std::nullopt;
    return std::move(**found);
}

Result<std::map<std::string, std::string, std::less<>>>
AuthCredentialStore::lookup_many(std::span<std::string_view const> keys) const
{
    auto found = TRY(store_->lookup_many(auth_credential_service, keys));
    std::erase_if(found, [](auto const& entry) { return entry.second.empty(); });
    return found;
}

Result<void> AuthCredentialStore::store(std::string_view key, std::string_view value) const
{
    return store_->store(auth_credential_service, key, value);
}

Result<void> AuthCredentialStore::remove(std::string_view key) const
{
    return store_->remove(auth_credential_service, key);
}

void AuthCredentialStore::ask_again() const { store_->ask_again(); }

void AuthCredentialStore::set_stale_mark(bool stale) const
{
    if (!stale_mark_)
        return;
    if (!stale) {
        std::error_code ignored;
        std::filesystem::remove(*stale_mark_, ignored);
        return;
    }
    // Empty and private: its presence is the whole message.
    int fd = ::open(stale_mark_->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log::warn("tarvex::auth", "stale sign-in token mark could not be written", {{"error", std::strerror(errno)}});
        return;
    }
    (void)::fchmod(fd, 0600);
    ::close(fd);
}

bool AuthCredentialStore::stale_mark_set() const
{
    std::error_code ignored;
    return stale_mark_ && std::filesystem::exists(*stale_mark_, ignored);
}

std::optional<std::string> AuthCredentialStore::token_subject(std::string_view access_token) const
{
    return jwt_subject_claim(access_token);
}

std::optional<std::int64_t> AuthCredentialStore::token_expiry(std::string_view access_token) const
{
    return jwt_expiry_claim(access_token);
}

} // namespace tarvex::auth

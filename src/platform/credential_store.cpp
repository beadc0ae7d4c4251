#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace tarvex::platform {

namespace {

// One schema for every credential of the program; the two attributes address an entry.
SecretSchema const* credential_schema()
{
    static SecretSchema const schema = {
        "app.tarvex.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

// Takes ownership of a GError and turns it into our error.
AppError secret_service_error(std::string_view operation, GError* error)
{
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown failure";
    if (error != nullptr)
        g_error_free(error);
    return AppError::adapter(fmt::format("secret service {} failed: {}", operation, text));
}

class SecretServiceStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override
    {
        std::string service_text(service);
        std::string account_text(account);
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(credential_schema(), nullptr, &error, "service",
                                                    service_text.c_str(), "account", account_text.c_str(), nullptr);
        if (error != nullptr) {
            if (secret != nullptr)
                secret_password_free(secret);
            return std::unexpected(secret_service_error("look-up", error));
        }
        if (secret == nullptr)
            return std::optional<std::string>();
        std::string value(secret);
        // secret_password_free wipes the library's copy before freeing it.
        secret_password_free(secret);
        return std::optional<std::string>(std::move(value));
    }

    Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override
    {
        std::string service_text(service);
        std::string account_text(account);
        std::string secret_text(secret);
        std::string label = fmt::format("{} {}", service, account);
        GError* error = nullptr;
        gboolean stored = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     secret_text.c_str(), nullptr, &error, "service",
                                                     service_text.c_str(), "account", account_text.c_str(), nullptr);
        if (error != nullptr || !stored)
            return std::unexpected(secret_service_error("store", error));
        return {};
    }

    Result<void> remove(std::string_view service, std::string_view account) override
    {
        std::string service_text(service);
        std::string account_text(account);
        GError* error = nullptr;
        // False without an error means there was nothing to remove.
        secret_password_clear_sync(credential_schema(), nullptr, &error, "service", service_text.c_str(), "account",
                                   account_text.c_str(), nullptr);
        if (error != nullptr)
            return std::unexpected(secret_service_error("remove", error));
        return {};
    }
};

} // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

Result<std::optional<std::string>> MemoryCredentialStore::lookup(std::string_view service, std::string_view account)
{
    std::lock_guard lock(mutex_);
    if (fail_reads_)
        return std::unexpected(AppError::adapter("credential store is not readable"));
    auto found = entries_.find(std::pair{std::string(service), std::string(account)});
    if (found == entries_.end())
        return std::optional<std::string>();
    return std::optional<std::string>(found->second);
}

Result<void> MemoryCredentialStore::store(std::string_view service, std::string_view account, std::string_view secret)
{
    std::lock_guard lock(mutex_);
    if (fail_writes_)
        return std::unexpected(AppError::adapter("credential store refused the write"));
    entries_.insert_or_assign(std::pair{std::string(service), std::string(account)}, std::string(secret));
    return {};
}

Result<void> MemoryCredentialStore::remove(std::string_view service, std::string_view account)
{
    std::lock_guard lock(mutex_);
    if (fail_writes_)
        return std::unexpected(AppError::adapter("credential store refused the removal"));
    entries_.erase(std::pair{std::string(service), std::string(account)});
    return {};
}

void MemoryCredentialStore::fail_writes(bool fail)
{
    std::lock_guard lock(mutex_);
    fail_writes_ = fail;
}

void MemoryCredentialStore::fail_reads(bool fail)
{
    std::lock_guard lock(mutex_);
    fail_reads_ = fail;
}

std::optional<std::string> MemoryCredentialStore::entry(std::string_view service, std::string_view account) const
{
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::pair{std::string(service), std::string(account)});
    if (found == entries_.end())
        return std::nullopt;
    return found->second;
}

std::size_t MemoryCredentialStore::size() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

} // namespace tarvex::platform

#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/scope_guard.hpp"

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

// A bounded call: one asynchronous libsecret call run on a main context of this thread's own,
// iterated until the call ends or its bound passes. The bound is a deadline on our wait rather
// than only a cancellable given to the sync call: parts of a call (connecting to the bus, and
// auto-launching one) run on GLib's worker threads and do not watch the cancellable, so a
// cancelled sync call could still wait its whole length. At the deadline the store counts as
// unavailable; the call is cancelled and given a moment to end, and one that still has not is
// left behind with the state its callback owns.
struct PendingCall {
    PendingCall() : context(g_main_context_new()), cancellable(g_cancellable_new()) {}
    ~PendingCall()
    {
        if (result != nullptr)
            g_object_unref(result);
        g_object_unref(cancellable);
        g_main_context_unref(context);
    }
    PendingCall(PendingCall const&) = delete;
    PendingCall& operator=(PendingCall const&) = delete;

    GMainContext* context;
    GCancellable* cancellable;
    GAsyncResult* result = nullptr;
};

// What a cancelled call has to end before it is left behind.
constexpr std::chrono::milliseconds cancelled_call_grace{1000};

void on_call_done(GObject*, GAsyncResult* result, gpointer data)
{
    auto* held = static_cast<std::shared_ptr<PendingCall>*>(data);
    (*held)->result = G_ASYNC_RESULT(g_object_ref(result));
    delete held;
}

gboolean on_wait_passed(gpointer data)
{
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

// Iterates the call's context until its result arrives or `within` passes; true when it arrived.
bool wait_for_result(PendingCall& call, std::chrono::milliseconds within)
{
    bool passed = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(within.count()));
    g_source_set_callback(timer, &on_wait_passed, &passed, nullptr);
    g_source_attach(timer, call.context);
    while (call.result == nullptr && !passed)
        g_main_context_iteration(call.context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    return call.result != nullptr;
}

// Starts the call with `start(cancellable, callback, data)` and waits for it within the bound.
// The call's result, or the store's unavailability (logged) when no answer came in time.
template <class Start>
Result<std::shared_ptr<PendingCall>> run_bounded(std::string_view operation, Start start)
{
    auto call = std::make_shared<PendingCall>();
    // Every step of the call attaches to the context that is this thread's default when it starts.
    g_main_context_push_thread_default(call->context);
    start(call->cancellable, &on_call_done, new std::shared_ptr<PendingCall>(call));
    bool answered = wait_for_result(*call, secret_service_call_bound);
    if (!answered) {
        g_cancellable_cancel(call->cancellable);
        (void)wait_for_result(*call, cancelled_call_grace);
    }
    g_main_context_pop_thread_default(call->context);
    if (!answered) {
        log::warn("tarvex::platform", "the secret service did not answer in time",
                  {{"operation", operation}, {"bound_ms", secret_service_call_bound.count()}});
        return std::unexpected(AppError::adapter(fmt::format("secret service {} failed: store unavailable (no answer within {} ms)",
                                                             operation, secret_service_call_bound.count())));
    }
    return call;
}

class SecretServiceStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override
    {
        std::string service_text(service);
        std::string account_text(account);
        auto call = TRY(run_bounded("look-up", [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_password_lookup(credential_schema(), cancellable, done, data, "service", service_text.c_str(),
                                   "account", account_text.c_str(), nullptr);
        }));
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_finish(call->result, &error);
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

    Result<std::map<std::string, std::string, std::less<>>> lookup_many(std::string_view service,
                                                                        std::span<std::string_view const> accounts) override
    {
        std::string service_text(service);
        GHashTable* attributes = secret_attributes_build(credential_schema(), "service", service_text.c_str(), nullptr);
        ScopeGuard free_attributes([attributes] { g_hash_table_unref(attributes); });
        // Unlocked and with their secrets, as a single look-up would give them.
        auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
        auto call = TRY(run_bounded("look-up", [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_service_search(nullptr, credential_schema(), attributes, flags, cancellable, done, data);
        }));
        GError* error = nullptr;
        GList* items = secret_service_search_finish(nullptr, call->result, &error);
        ScopeGuard free_items([items] { g_list_free_full(items, g_object_unref); });
        if (error != nullptr)
            return std::unexpected(secret_service_error("look-up", error));
        std::map<std::string, std::string, std::less<>> found;
        for (GList* item = items; item != nullptr; item = item->next) {
            auto* entry = static_cast<SecretItem*>(item->data);
            GHashTable* entry_attributes = secret_item_get_attributes(entry);
            auto const* account = static_cast<char const*>(g_hash_table_lookup(entry_attributes, "account"));
            std::string account_text = account != nullptr ? account : "";
            g_hash_table_unref(entry_attributes);
            if (std::find(accounts.begin(), accounts.end(), account_text) == accounts.end() || found.contains(account_text))
                continue;
            SecretValue* value = secret_item_get_secret(entry);
            if (value == nullptr)
                continue;
            // secret_value_unref wipes the library's copy before freeing it.
            if (char const* text = secret_value_get_text(value); text != nullptr)
                found.emplace(std::move(account_text), text);
            secret_value_unref(value);
        }
        return found;
    }

    Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override
    {
        std::string service_text(service);
        std::string account_text(account);
        std::string secret_text(secret);
        std::string label = fmt::format("{} {}", service, account);
        auto call = TRY(run_bounded("store", [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_password_store(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret_text.c_str(),
                                  cancellable, done, data, "service", service_text.c_str(), "account",
                                  account_text.c_str(), nullptr);
        }));
        GError* error = nullptr;
        gboolean stored = secret_password_store_finish(call->result, &error);
        if (error != nullptr || !stored)
            return std::unexpected(secret_service_error("store", error));
        return {};
    }

    Result<void> remove(std::string_view service, std::string_view account) override
    {
        std::string service_text(service);
        std::string account_text(account);
        auto call = TRY(run_bounded("remove", [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_password_clear(credential_schema(), cancellable, done, data, "service", service_text.c_str(),
                                  "account", account_text.c_str(), nullptr);
        }));
        GError* error = nullptr;
        // False without an error means there was nothing to remove.
        secret_password_clear_finish(call->result, &error);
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
    ++reads_;
    if (fail_reads_)
        return std::unexpected(AppError::adapter("credential store is not readable"));
    auto found = entries_.find(std::pair{std::string(service), std::string(account)});
    if (found == entries_.end())
        return std::optional<std::string>();
    return std::optional<std::string>(found->second);
}

Result<std::map<std::string, std::string, std::less<>>>
MemoryCredentialStore::lookup_many(std::string_view service, std::span<std::string_view const> accounts)
{
    std::lock_guard lock(mutex_);
    ++reads_;
    if (fail_reads_)
        return std::unexpected(AppError::adapter("credential store is not readable"));
    std::map<std::string, std::string, std::less<>> found;
    for (auto account : accounts)
        if (auto entry = entries_.find(std::pair{std::string(service), std::string(account)}); entry != entries_.end())
            found.insert_or_assign(std::string(account), entry->second);
    return found;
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

std::size_t MemoryCredentialStore::reads() const
{
    std::lock_guard lock(mutex_);
    return reads_;
}

} // namespace tarvex::platform

#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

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

// Whether the Secret Service is answering: after a call ran into its bound every call is refused
// at once until the rest has passed and no call left behind is still running, and the
// unavailability is logged once, not per call.
class Availability {
public:
    explicit Availability(std::chrono::milliseconds rest) : rest_(rest) {}

    // The refusal while resting.
    Result<void> admit(std::string_view operation)
    {
        std::lock_guard lock(mutex_);
        bool resting = resting_until_ && std::chrono::steady_clock::now() < *resting_until_;
        if (!resting && left_running_ == 0)
            return {};
        return std::unexpected(AppError::adapter(fmt::format(
            "secret service {} failed: store unavailable (a call found no answer within {} ms a moment ago)", operation,
            secret_service_call_bound.count())));
    }

    void ran_into_bound(std::string_view operation)
    {
        std::lock_guard lock(mutex_);
        resting_until_ = std::chrono::steady_clock::now() + rest_;
        if (reported_)
            return;
        reported_ = true;
        log::warn("tarvex::platform", "the secret service did not answer in time; calls are refused at once for a while",
                  {{"operation", operation}, {"bound_ms", secret_service_call_bound.count()}, {"rest_ms", rest_.count()}});
    }

    // The rest ends early; a call left behind still running keeps the store refusing.
    void end_rest()
    {
        std::lock_guard lock(mutex_);
        resting_until_.reset();
    }

    void answered()
    {
        std::lock_guard lock(mutex_);
        resting_until_.reset();
        if (reported_)
            log::info("tarvex::platform", "the secret service answers again");
        reported_ = false;
    }

    void left_running(int change)
    {
        std::lock_guard lock(mutex_);
        left_running_ += change;
    }

private:
    std::chrono::milliseconds rest_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> resting_until_;
    bool reported_ = false;
    int left_running_ = 0;
};

// A bounded call: one asynchronous libsecret call, started on a thread of its own that iterates
// a main context of its own until the call ends or the caller leaves it. The caller waits for it
// within the bound. Neither a cancellable alone nor a wait on the caller's thread would do:
// starting a call may itself block (the session bus's address is found by running its
// auto-launcher, synchronously, inside the start), and parts of a call run on GLib's worker
// threads that do not watch the cancellable. At the deadline the store counts as unavailable;
// the call is cancelled and given a moment to end, and one that still has not is left behind,
// owning all it uses, while the store refuses every call.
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
    std::mutex mutex;
    std::condition_variable changed;
    GAsyncResult* result = nullptr; // set on the call's thread
    bool left = false;              // the caller no longer waits
};

// What a cancelled call has to end before it is left behind.
constexpr std::chrono::milliseconds cancelled_call_grace{1000};

void on_call_done(GObject*, GAsyncResult* result, gpointer data)
{
    auto* held = static_cast<std::shared_ptr<PendingCall>*>(data);
    {
        std::lock_guard lock((*held)->mutex);
        (*held)->result = G_ASYNC_RESULT(g_object_ref(result));
    }
    (*held)->changed.notify_all();
    delete held;
}

// Starts the call with `start(cancellable, callback, data)`, which owns everything it uses, and
// waits for it within the bound. The call's result, or the store's unavailability when no answer
// came in time or the store is resting after such a call.
template <class Start>
Result<std::shared_ptr<PendingCall>> run_bounded(std::shared_ptr<Availability> const& availability,
                                                 std::string_view operation, Start start)
{
    TRY(availability->admit(operation));
    auto call = std::make_shared<PendingCall>();
    std::thread([call, availability, start = std::move(start)]() mutable {
        // Every step of the call attaches to the context that is this thread's default when it starts.
        g_main_context_push_thread_default(call->context);
        start(call->cancellable, &on_call_done, new std::shared_ptr<PendingCall>(call));
        auto ended = [&] {
            std::lock_guard lock(call->mutex);
            return call->result != nullptr || call->left;
        };
        while (!ended())
            g_main_context_iteration(call->context, TRUE);
        g_main_context_pop_thread_default(call->context);
        std::lock_guard lock(call->mutex);
        if (call->left)
            availability->left_running(-1);
    }).detach();

    auto const deadline = std::chrono::steady_clock::now() + secret_service_call_bound;
    std::unique_lock lock(call->mutex);
    bool answered = call->changed.wait_until(lock, deadline, [&] { return call->result != nullptr; });
    if (!answered) {
        lock.unlock();
        g_cancellable_cancel(call->cancellable);
        lock.lock();
        bool ended = call->changed.wait_for(lock, cancelled_call_grace, [&] { return call->result != nullptr; });
        if (!ended) {
            call->left = true;
            availability->left_running(1);
        }
        lock.unlock();
        g_main_context_wakeup(call->context);
        availability->ran_into_bound(operation);
        return std::unexpected(AppError::adapter(fmt::format("secret service {} failed: store unavailable (no answer within {} ms)",
                                                             operation, secret_service_call_bound.count())));
    }
    lock.unlock();
    availability->answered();
    return call;
}

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(std::chrono::milliseconds rest) : availability_(std::make_shared<Availability>(rest)) {}

    // Each call's start owns what it passes: a call left behind may start after its caller left.
    Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override
    {
        auto start = [service_text = std::string(service), account_text = std::string(account)](
                         GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_password_lookup(credential_schema(), cancellable, done, data, "service", service_text.c_str(),
                                   "account", account_text.c_str(), nullptr);
        };
        auto call = TRY(run_bounded(availability_, "look-up", std::move(start)));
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
        std::shared_ptr<GHashTable> attributes(
            secret_attributes_build(credential_schema(), "service", service_text.c_str(), nullptr), &g_hash_table_unref);
        auto start = [attributes](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            // Unlocked and with their secrets, as a single look-up would give them.
            auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
            secret_service_search(nullptr, credential_schema(), attributes.get(), flags, cancellable, done, data);
        };
        auto call = TRY(run_bounded(availability_, "look-up", std::move(start)));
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
        auto start = [service_text = std::string(service), account_text = std::string(account),
                      secret_text = std::string(secret), label = fmt::format("{} {}", service, account)](
                         GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_password_store(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret_text.c_str(),
                                  cancellable, done, data, "service", service_text.c_str(), "account",
                                  account_text.c_str(), nullptr);
        };
        auto call = TRY(run_bounded(availability_, "store", std::move(start)));
        GError* error = nullptr;
        gboolean stored = secret_password_store_finish(call->result, &error);
        if (error != nullptr || !stored)
            return std::unexpected(secret_service_error("store", error));
        return {};
    }

    Result<void> remove(std::string_view service, std::string_view account) override
    {
        auto start = [service_text = std::string(service), account_text = std::string(account)](
                         GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            secret_password_clear(credential_schema(), cancellable, done, data, "service", service_text.c_str(),
                                  "account", account_text.c_str(), nullptr);
        };
        auto call = TRY(run_bounded(availability_, "remove", std::move(start)));
        GError* error = nullptr;
        // False without an error means there was nothing to remove.
        secret_password_clear_finish(call->result, &error);
        if (error != nullptr)
            return std::unexpected(secret_service_error("remove", error));
        return {};
    }

    void ask_again() override { availability_->end_rest(); }

private:
    std::shared_ptr<Availability> availability_;
};

} // namespace

std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds rest)
{
    return std::make_shared<SecretServiceStore>(rest);
}

Result<void> MemoryCredentialStore::admit(std::unique_lock<std::mutex>& lock)
{
    ++calls_;
    ++held_;
    released_.wait(lock, [this] { return !holding_; });
    --held_;
    if (resting_)
        return std::unexpected(AppError::adapter("credential store unavailable: resting"));
    return {};
}

Result<std::optional<std::string>> MemoryCredentialStore::lookup(std::string_view service, std::string_view account)
{
    std::unique_lock lock(mutex_);
    ++reads_;
    TRY(admit(lock));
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
    std::unique_lock lock(mutex_);
    ++reads_;
    TRY(admit(lock));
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
    std::unique_lock lock(mutex_);
    TRY(admit(lock));
    if (fail_writes_)
        return std::unexpected(AppError::adapter("credential store refused the write"));
    entries_.insert_or_assign(std::pair{std::string(service), std::string(account)}, std::string(secret));
    return {};
}

Result<void> MemoryCredentialStore::remove(std::string_view service, std::string_view account)
{
    std::unique_lock lock(mutex_);
    TRY(admit(lock));
    if (fail_writes_)
        return std::unexpected(AppError::adapter("credential store refused the removal"));
    entries_.erase(std::pair{std::string(service), std::string(account)});
    return {};
}

void MemoryCredentialStore::ask_again()
{
    std::lock_guard lock(mutex_);
    resting_ = false;
}

void MemoryCredentialStore::rest(bool resting)
{
    std::lock_guard lock(mutex_);
    resting_ = resting;
}

void MemoryCredentialStore::hold(bool holding)
{
    {
        std::lock_guard lock(mutex_);
        holding_ = holding;
    }
    released_.notify_all();
}

std::size_t MemoryCredentialStore::held_calls() const
{
    std::lock_guard lock(mutex_);
    return held_;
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

std::size_t MemoryCredentialStore::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

} // namespace tarvex::platform

#pragma once
// The system credential store: secrets kept by service and account outside every file and row
// of ours. On Linux this is the freedesktop Secret Service; tests use the in-memory double.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace tarvex::platform {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The stored secret, none when there is no entry; an error when the store cannot be asked.
    [[nodiscard]] virtual Result<std::optional<std::string>> lookup(std::string_view service,
                                                                    std::string_view account) = 0;
    // The secrets of those `accounts` of `service` that have an entry, asked for in one request;
    // an error when the store cannot be asked.
    [[nodiscard]] virtual Result<std::map<std::string, std::string, std::less<>>>
    lookup_many(std::string_view service, std::span<std::string_view const> accounts) = 0;
    // Creates or replaces the entry.
    [[nodiscard]] virtual Result<void> store(std::string_view service, std::string_view account,
                                             std::string_view secret) = 0;
    // Removing an entry that does not exist succeeds.
    [[nodiscard]] virtual Result<void> remove(std::string_view service, std::string_view account) = 0;
    // Ends a rest after a call that found no answer (secret_service_rest): the next call asks the
    // service again. For the last writes at exit, which a rest that outlasts the program would
    // otherwise refuse. A call left behind that still runs keeps the store refusing.
    virtual void ask_again() = 0;
};

// How long one call to the Secret Service may take before the store counts as unavailable. A
// service that was started but never takes its name, or takes it and never answers, would
// otherwise hold the caller for GDBus's own 25 s a call.
inline constexpr std::chrono::milliseconds secret_service_call_bound{5000};

// After a call ran into its bound, how long every call answers "store unavailable" at once: a
// service that let one call pass its bound will let the next one pass it too, and each would
// cost a caller (a start, a save) the whole bound again.
inline constexpr std::chrono::milliseconds secret_service_rest{30'000};

// The Secret Service through libsecret, attributes "service" and "account", synchronous calls
// each bounded by secret_service_call_bound, then refused for `rest` once one ran into it.
// When no Secret Service is reachable every operation fails; nothing falls back to a file.
[[nodiscard]] std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds rest = secret_service_rest);

// Test double: entries in memory; reads and writes (store and remove) can be made to fail, the
// store can rest as the Secret Service does after a silent call (every call refused at once until
// ask_again) or hold every call until it is let go (a service that does not answer), and it counts
// the requests that read and all requests.
class MemoryCredentialStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override;
    Result<std::map<std::string, std::string, std::less<>>> lookup_many(std::string_view service,
                                                                        std::span<std::string_view const> accounts) override;
    Result<void> store(std::string_view service, std::string_view account, std::string_view secret) override;
    Result<void> remove(std::string_view service, std::string_view account) override;
    void ask_again() override;

    void fail_writes(bool fail);
    void fail_reads(bool fail);
    void rest(bool resting);
    void hold(bool holding);
    // Calls waiting while the store holds them.
    [[nodiscard]] std::size_t held_calls() const;
    [[nodiscard]] std::optional<std::string> entry(std::string_view service, std::string_view account) const;
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::size_t reads() const;
    [[nodiscard]] std::size_t calls() const;

private:
    // Under the lock: waits while held, then gives the refusal of a resting store, if any.
    Result<void> admit(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    bool fail_writes_ = false;
    bool fail_reads_ = false;
    bool resting_ = false;
    bool holding_ = false;
    std::size_t held_ = 0;
    std::size_t reads_ = 0;
    std::size_t calls_ = 0;
};

} // namespace tarvex::platform

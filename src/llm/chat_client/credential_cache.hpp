#pragma once
// Temporary credentials shared by every request of the program: a value is reused until
// `refresh_margin` before its expiry, then fetched again, and a key has at most one fetch in
// flight (the requests that come meanwhile wait for its result, a failure included). Keys name
// the source and its configuration; they hold no secret in the clear. Internal to the chat client
// (it brings in Asio).

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/crypto.hpp"
#include "core/oneshot.hpp"
#include "core/result.hpp"
#include "core/scope_guard.hpp"

namespace tarvex::llm::chat_client {

inline constexpr std::chrono::minutes refresh_margin{5};

template <class T>
struct Expiring {
    T value;
    // None: the value does not expire (a static key a credential program gave).
    std::optional<std::chrono::system_clock::time_point> expiry;
};

template <class T>
class CredentialCache {
public:
    using Fetch = std::function<boost::asio::awaitable<Result<Expiring<T>>>()>;

    // A key of the configuration's texts, hashed: a secret among them is not kept readable.
    [[nodiscard]] static std::string key_of(std::vector<std::string> const& parts)
    {
        std::string joined;
        for (auto const& part : parts)
            joined += std::to_string(part.size()) + ":" + part;
        auto digest = sha256(joined);
        return hex_lower(digest);
    }

    [[nodiscard]] boost::asio::awaitable<Result<T>> get(std::string key, Fetch fetch)
    {
        std::optional<OneShotReceiver<T>> waiting;
        {
            std::lock_guard lock(mutex_);
            auto& slot = slots_[key];
            if (slot.entry && fresh(*slot.entry))
                co_return slot.entry->value;
            if (slot.fetching) {
                auto [sender, receiver] = make_oneshot<T>(AppError::other("credential fetch was abandoned"));
                slot.waiters.push_back(std::move(sender));
                waiting.emplace(std::move(receiver));
            } else {
                slot.fetching = true;
            }
        }
        if (waiting)
            co_return co_await waiting->receive();
        // A fetch abandoned half-way (its request cancelled) frees the key; its waiters get the
        // drop error of their channel.
        ScopeGuard abandon([this, &key] {
            std::lock_guard lock(mutex_);
            auto& slot = slots_[key];
            slot.fetching = false;
            slot.waiters.clear();
        });
        auto fetched = co_await fetch();
        abandon.release();
        std::vector<OneShotSender<T>> waiters;
        {
            std::lock_guard lock(mutex_);
            auto& slot = slots_[key];
            slot.fetching = false;
            waiters.swap(slot.waiters);
            if (fetched)
                slot.entry = *fetched;
        }
        Result<T> result = fetched ? Result<T>(fetched->value) : Result<T>(std::unexpected(fetched.error()));
        for (auto& waiter : waiters)
            waiter.send(result);
        co_return result;
    }

private:
    struct Slot {
        std::optional<Expiring<T>> entry;
        bool fetching = false;
        std::vector<OneShotSender<T>> waiters;
    };

    static bool fresh(Expiring<T> const& entry)
    {
        return !entry.expiry || std::chrono::system_clock::now() + refresh_margin < *entry.expiry;
    }

    std::mutex mutex_;
    std::map<std::string, Slot, std::less<>> slots_;
};

} // namespace tarvex::llm::chat_client

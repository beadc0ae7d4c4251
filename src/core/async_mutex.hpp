#pragma once
// AsyncMutex: a lock for coroutines on the runtime. Waiters are suspended, never a blocked
// thread, and take the lock in the order they asked for it. A waiter whose await is cancelled
// (a deadline raced with it, a cancelled task) leaves the queue and never holds the lock.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tarvex {

class Runtime;

class AsyncMutex {
    struct Impl;

public:
    // Ownership of the lock; it is freed when the guard is destroyed or released.
    class Guard {
    public:
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(Guard const&) = delete;
        Guard& operator=(Guard const&) = delete;
        ~Guard();
        // Frees the lock now; later calls do nothing.
        void unlock();

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<Impl> owner);
        std::shared_ptr<Impl> owner_;
    };

    explicit AsyncMutex(Runtime& runtime);
    ~AsyncMutex();
    AsyncMutex(AsyncMutex const&) = delete;
    AsyncMutex& operator=(AsyncMutex const&) = delete;

    // Waits for the lock behind every earlier waiter. Fails only when the await is cancelled.
    [[nodiscard]] boost::asio::awaitable<Result<Guard>> lock();
    // The lock when nobody holds it and nobody waits for it.
    [[nodiscard]] std::optional<Guard> try_lock();

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace tarvex

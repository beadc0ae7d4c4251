#pragma once
// AsyncSharedMutex: a reader-writer lock for coroutines on the runtime, held across suspensions.
// Any number of readers or one writer; waiting suspends, never blocks a thread. It is fair: every
// request passes one queue in arrival order, so readers that come after a waiting writer wait
// behind it. A cancelled wait leaves the queue and holds nothing.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/result.hpp"

namespace tarvex {

class Runtime;

class AsyncSharedMutex {
    struct Impl;

public:
    // Shared ownership; freed when destroyed or released.
    class SharedGuard {
    public:
        SharedGuard(SharedGuard&&) noexcept = default;
        SharedGuard& operator=(SharedGuard&& other) noexcept;
        SharedGuard(SharedGuard const&) = delete;
        SharedGuard& operator=(SharedGuard const&) = delete;
        ~SharedGuard();
        void unlock();

    private:
        friend class AsyncSharedMutex;
        explicit SharedGuard(std::shared_ptr<Impl> owner);
        std::shared_ptr<Impl> owner_;
    };

    // Exclusive ownership: the queue's turn, kept until the guard goes.
    class Guard {
    public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) noexcept = default;
        void unlock() { turn_.unlock(); }

    private:
        friend class AsyncSharedMutex;
        explicit Guard(AsyncMutex::Guard turn) : turn_(std::move(turn)) {}
        AsyncMutex::Guard turn_;
    };

    explicit AsyncSharedMutex(Runtime& runtime);
    ~AsyncSharedMutex();
    AsyncSharedMutex(AsyncSharedMutex const&) = delete;
    AsyncSharedMutex& operator=(AsyncSharedMutex const&) = delete;

    // Each fails only when its await is cancelled.
    [[nodiscard]] boost::asio::awaitable<Result<SharedGuard>> lock_shared();
    [[nodiscard]] boost::asio::awaitable<Result<Guard>> lock();

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace tarvex

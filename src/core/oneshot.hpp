#pragma once
// A one-shot channel: one result from one sender to one waiting receiver. The sender may be on
// any thread; the receiver is a coroutine and resumes on its own executor, never inline on the
// sender's thread. A sender dropped without sending gives the receiver the error chosen when the
// channel was made, so no receiver waits forever for an answer that cannot come.
// (1) The value is written before the signal fires, and read only after the receiver saw it
//     fire; the signal's lock orders the two.
// (2) Only the sender writes the value, once: it gives up its state when it sends or drops.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tarvex {

namespace oneshot_detail {

// The wake-up of one channel: fired once, awaited at most once.
class Signal {
public:
    Signal();
    ~Signal();
    Signal(Signal const&) = delete;
    Signal& operator=(Signal const&) = delete;

    // Wakes the waiter (now or when it comes).
    void fire();
    // Resumes once fired (true), at once when it already has; false when the wait was
    // cancelled first (a deadline raced with it won).
    [[nodiscard]] boost::asio::awaitable<bool> wait();

private:
    struct Slot;
    std::unique_ptr<Slot> slot_;
};

template <class T>
struct State {
    explicit State(AppError dropped) : on_drop(std::move(dropped)) {}
    Signal signal;
    std::optional<Result<T>> value;
    AppError on_drop;
    std::atomic<bool> receiver_alive{true};
};

} // namespace oneshot_detail

template <class T>
class OneShotSender {
public:
    // A sender of no channel: sending does nothing.
    OneShotSender() = default;
    explicit OneShotSender(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept
    {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotSender(OneShotSender const&) = delete;
    OneShotSender& operator=(OneShotSender const&) = delete;
    ~OneShotSender() { drop(); }

    // Hands the result over; false when it was sent already or the receiver is gone.
    bool send(Result<T> result)
    {
        auto state = std::move(state_); // (2)
        if (!state)
            return false;
        state->value.emplace(std::move(result)); // (1)
        state->signal.fire();
        return state->receiver_alive.load();
    }

private:
    void drop()
    {
        if (state_)
            (void)send(std::unexpected(state_->on_drop));
    }

    std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
    OneShotReceiver(OneShotReceiver const&) = delete;
    OneShotReceiver& operator=(OneShotReceiver const&) = delete;
    ~OneShotReceiver()
    {
        if (state_)
            state_->receiver_alive = false;
    }

    // The result, the drop error when the sender went without one, or an error when it was
    // taken already. A cancelled wait gives the channel up: its sender then finds nobody.
    [[nodiscard]] boost::asio::awaitable<Result<T>> receive()
    {
        auto state = std::move(state_);
        if (!state)
            co_return std::unexpected(AppError::internal("one-shot value already taken"));
        if (!co_await state->signal.wait()) {
            state->receiver_alive = false;
            co_return std::unexpected(AppError::internal("one-shot wait cancelled"));
        }
        co_return std::move(*state->value); // (1)
    }

private:
    std::shared_ptr<oneshot_detail::State<T>> state_;
};

// A connected sender and receiver; a sender dropped unanswered gives `on_drop`.
template <class T>
[[nodiscard]] std::pair<OneShotSender<T>, OneShotReceiver<T>>
make_oneshot(AppError on_drop = AppError::internal("one-shot sender dropped without a value"))
{
    auto state = std::make_shared<oneshot_detail::State<T>>(std::move(on_drop));
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

} // namespace tarvex

#pragma once
// A one-shot channel: one value from one sender to one waiting receiver. The sender may be on
// any thread; the receiver is a coroutine on the runtime. A sender dropped without sending
// wakes the receiver with an error, so no receiver waits forever for an answer that cannot
// come. Include only in .cpp files: it brings in Asio.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"

namespace tarvex {

namespace oneshot_detail {

template <class T>
using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

} // namespace oneshot_detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
[[nodiscard]] std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(Runtime& runtime);

template <class T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept
    {
        if (this != &other) {
            drop();
            slot_ = std::move(other.slot_);
        }
        return *this;
    }
    OneShotSender(OneShotSender const&) = delete;
    OneShotSender& operator=(OneShotSender const&) = delete;
    ~OneShotSender() { drop(); }

    // Hands the value over; false when the sender was already used or the receiver is gone.
    bool send(T value)
    {
        auto slot = std::move(slot_);
        if (!slot)
            return false;
        // Only the receiver holds the other reference: when it is gone, nobody reads the value.
        bool receiver_alive = slot.use_count() > 1;
        return slot->try_send(boost::system::error_code{}, std::optional<T>(std::move(value))) && receiver_alive;
    }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>(Runtime& runtime);
    explicit OneShotSender(std::shared_ptr<oneshot_detail::Slot<T>> slot) : slot_(std::move(slot)) {}

    void drop()
    {
        if (auto slot = std::move(slot_))
            (void)slot->try_send(asio::error::broken_pipe, std::nullopt);
    }

    std::shared_ptr<oneshot_detail::Slot<T>> slot_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
    OneShotReceiver(OneShotReceiver const&) = delete;
    OneShotReceiver& operator=(OneShotReceiver const&) = delete;

    // The value; an error when the sender was dropped without one, the wait was cancelled, or
    // the value was already taken.
    [[nodiscard]] asio::awaitable<Result<T>> receive()
    {
        auto slot = std::move(slot_);
        if (!slot)
            co_return std::unexpected(AppError::internal("one-shot value already taken"));
        auto [error, value] = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::broken_pipe)
            co_return std::unexpected(AppError::internal("one-shot sender dropped without a value"));
        if (error || !value)
            co_return std::unexpected(AppError::internal("one-shot wait ended: " + error.message()));
        co_return std::move(*value);
    }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>(Runtime& runtime);
    explicit OneShotReceiver(std::shared_ptr<oneshot_detail::Slot<T>> slot) : slot_(std::move(slot)) {}

    std::shared_ptr<oneshot_detail::Slot<T>> slot_;
};

// A connected sender and receiver on the runtime's executor.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(Runtime& runtime)
{
    auto slot = std::make_shared<oneshot_detail::Slot<T>>(runtime.io().get_executor(), 1);
    return {OneShotSender<T>(slot), OneShotReceiver<T>(slot)};
}

} // namespace tarvex

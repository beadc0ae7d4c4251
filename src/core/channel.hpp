#pragma once
// A bounded channel from any number of senders to one receiver, in order. A full channel makes a
// sender wait (so a producer reads nothing more than the receiver can take); a dropped receiver
// makes every later send fail at once. When the last sender is gone the receiver still reads what
// was sent, then learns that the channel ended. A sender that hands over many values at once
// should send them as one value (a batch): each value that finds the receiver waiting costs one
// hand-off to the receiver's executor, and a value that does not costs none.
// Include only in .cpp files: it brings in Asio.
//
// (1) values, receiver_gone, senders and the waiter lists change only under mutex.
// (2) values.size() <= capacity, except that a send never waits for room it could never get.
// (3) A waiter is woken through its own one-slot signal; a wake-up that arrives before its wait
//     is kept in the slot, so none is lost between a check under the lock and the wait after it.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"

namespace tarvex {

namespace channel_detail {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <class T>
struct State {
    State(asio::any_io_executor executor_value, std::size_t capacity_value)
        : executor(std::move(executor_value)), capacity(capacity_value)
    {
    }

    asio::any_io_executor executor;
    std::size_t const capacity;
    std::mutex mutex;
    std::deque<T> values;
    bool receiver_gone = false;
    std::size_t senders = 1;
    std::shared_ptr<Signal> receiver_waiting;              // set while the receiver waits
    std::vector<std::shared_ptr<Signal>> senders_waiting;  // senders that wait for room

    static void wake(std::shared_ptr<Signal>& signal)
    {
        if (signal)
            (void)signal->try_send(boost::system::error_code{}); // (3)
        signal.reset();
    }
    void wake_senders()
    {
        for (auto& signal : senders_waiting)
            wake(signal);
        senders_waiting.clear();
    }
};

} // namespace channel_detail

template <class T>
class ChannelReceiver;

template <class T>
class ChannelSender {
public:
    explicit ChannelSender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
    ChannelSender(ChannelSender const& other) : state_(other.state_)
    {
        if (state_) {
            std::lock_guard lock(state_->mutex); // (1)
            ++state_->senders;
        }
    }
    ChannelSender& operator=(ChannelSender const&) = delete;
    ChannelSender(ChannelSender&&) noexcept = default;
    ChannelSender& operator=(ChannelSender&& other) noexcept
    {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    // The last sender gone ends the channel once the receiver has read what was sent.
    ~ChannelSender() { drop(); }

    // Hands the value over, waiting while the channel is full; false when the receiver is gone.
    [[nodiscard]] asio::awaitable<bool> send(T value)
    {
        auto state = state_; // the frame keeps it alive while it waits
        if (!state)
            co_return false;
        while (true) {
            std::shared_ptr<channel_detail::Signal> room;
            {
                std::lock_guard lock(state->mutex); // (1)
                if (state->receiver_gone)
                    co_return false;
                if (state->values.size() < state->capacity || state->capacity == 0) { // (2)
                    state->values.push_back(std::move(value));
                    channel_detail::State<T>::wake(state->receiver_waiting);
                    co_return true;
                }
                room = std::make_shared<channel_detail::Signal>(state->executor, 1);
                state->senders_waiting.push_back(room);
            }
            auto [error] = co_await room->async_receive(asio::as_tuple(asio::use_awaitable));
            if (error)
                co_return false;
        }
    }

    // Whether the receiver still listens: a producer may stop early when it does not.
    [[nodiscard]] bool receiver_alive() const
    {
        if (!state_)
            return false;
        std::lock_guard lock(state_->mutex); // (1)
        return !state_->receiver_gone;
    }

private:
    void drop()
    {
        auto state = std::move(state_);
        if (!state)
            return;
        std::lock_guard lock(state->mutex); // (1)
        if (--state->senders == 0)
            channel_detail::State<T>::wake(state->receiver_waiting);
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class ChannelReceiver {
public:
    explicit ChannelReceiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
    ChannelReceiver(ChannelReceiver const&) = delete;
    ChannelReceiver& operator=(ChannelReceiver const&) = delete;
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept
    {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    // Senders learn at their next send that nobody listens; values not read are let go.
    ~ChannelReceiver() { drop(); }

    // The next value in sent order; nothing once every sender is gone and every value was read.
    [[nodiscard]] asio::awaitable<std::optional<T>> receive()
    {
        auto state = state_; // the frame keeps it alive while it waits
        if (!state)
            co_return std::nullopt;
        while (true) {
            std::shared_ptr<channel_detail::Signal> arrived;
            {
                std::lock_guard lock(state->mutex); // (1)
                if (!state->values.empty()) {
                    T value = std::move(state->values.front());
                    state->values.pop_front();
                    state->wake_senders();
                    co_return std::optional<T>(std::move(value));
                }
                if (state->senders == 0)
                    co_return std::nullopt;
                arrived = std::make_shared<channel_detail::Signal>(state->executor, 1);
                state->receiver_waiting = arrived;
            }
            auto [error] = co_await arrived->async_receive(asio::as_tuple(asio::use_awaitable));
            if (error)
                co_return std::nullopt;
        }
    }

private:
    void drop()
    {
        auto state = std::move(state_);
        if (!state)
            return;
        std::lock_guard lock(state->mutex); // (1)
        state->receiver_gone = true;
        state->values.clear();
        state->wake_senders();
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

// A channel holding at most `capacity` values (0: no bound); the one sender it starts with can be
// copied for more. The executor is where a waiting side resumes.
template <class T>
[[nodiscard]] std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(asio::any_io_executor executor,
                                                                           std::size_t capacity)
{
    auto state = std::make_shared<channel_detail::State<T>>(std::move(executor), capacity);
    return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

template <class T>
[[nodiscard]] std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(Runtime& runtime, std::size_t capacity)
{
    return make_channel<T>(runtime.io().get_executor(), capacity);
}

} // namespace tarvex

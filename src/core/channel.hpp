#pragma once
// A bounded channel from any number of senders to one receiver, in order. A full channel makes a
// sender wait (so a producer makes nothing more than the receiver can take), and waiting senders
// enter in the order in which they began to wait; a sender that must not wait tries instead. A
// dropped receiver makes every later send fail at once. The channel ends when the last sender is
// gone or one of them closes it: the receiver still reads what was taken, then learns that it
// ended. A sender that hands over many values at once should send them as one value (a batch):
// each value that finds the receiver waiting costs one hand-off to the receiver's executor, and a
// value that does not costs none.
// Nobody resumes inline on the thread that wakes it: a waiting side resumes on its own executor
// (the storage write actor must not run its SQLite work on a sender's thread).
// A waiting receive is released only by a value or by the channel's end: end it before its
// runtime ends. Include only in .cpp files: it brings in Asio.
//
// (1) values, receiver_gone, closed, senders and the waiter lists change only under mutex.
// (2) values.size() <= capacity, except that a send never waits for room it could never get.
// (3) A waiter is woken through its own one-slot signal; a wake-up that arrives before its wait
//     is kept in the slot, so none is lost between a check under the lock and the wait after it.
//     A wake-up during the runtime's teardown does nothing (core/wake_signal.hpp): the frame it
//     would wake is being destroyed.
// (4) Senders wait only while the channel is full: each value the receiver takes lets the
//     longest-waiting sender's value in, so nobody overtakes a waiting sender.
// (5) A waiter whose frame is destroyed unwoken (its runtime ended first) leaves the state, so
//     that a later close or send does not wake a signal whose runtime is gone.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/scope_guard.hpp"
#include "core/wake_signal.hpp"

namespace tarvex {

namespace channel_detail {

using Signal = WakeSignal;

template <class T>
struct State {
    State(asio::any_io_executor executor_value, std::size_t capacity_value)
        : executor(std::move(executor_value)), capacity(capacity_value)
    {
    }

    struct WaitingSend {
        T value;
        std::shared_ptr<Signal> outcome; // no error: taken; an error: refused
    };

    asio::any_io_executor executor;
    std::size_t const capacity;
    std::mutex mutex;
    std::deque<T> values;
    bool receiver_gone = false;
    bool closed = false;
    std::size_t senders = 1;
    std::shared_ptr<Signal> receiver_waiting; // set while the receiver waits
    std::deque<WaitingSend> senders_waiting;  // (4) in the order they began to wait

    [[nodiscard]] bool takes_values() const { return !receiver_gone && !closed; }
    [[nodiscard]] bool has_room() const
    {
        return senders_waiting.empty() && (capacity == 0 || values.size() < capacity); // (2) (4)
    }

    static void wake(std::shared_ptr<Signal>& signal, boost::system::error_code outcome = {})
    {
        if (signal)
            signal->notify(outcome); // (3)
        signal.reset();
    }
    // (5) A waiter's frame can be destroyed without being woken when its runtime ends; its signal
    // ends with that runtime, so the state must not keep it for a later wake-up to reach.
    void forget_waiting_receiver(std::shared_ptr<Signal> const& signal)
    {
        std::lock_guard lock(mutex); // (1)
        if (receiver_waiting == signal)
            receiver_waiting.reset();
    }
    void forget_waiting_sender(std::shared_ptr<Signal> const& signal)
    {
        std::optional<T> let_go; // outside the lock
        {
            std::lock_guard lock(mutex); // (1)
            for (auto waiting = senders_waiting.begin(); waiting != senders_waiting.end(); ++waiting)
                if (waiting->outcome == signal) {
                    let_go.emplace(std::move(waiting->value));
                    senders_waiting.erase(waiting);
                    break;
                }
        }
    }
    // (4) Room for one more: the longest-waiting sender's value moves in.
    void admit_waiting_sender()
    {
        if (senders_waiting.empty())
            return;
        values.push_back(std::move(senders_waiting.front().value));
        wake(senders_waiting.front().outcome);
        senders_waiting.pop_front();
    }
    // Wakes every waiting sender with a refusal; their values are returned so that they are let
    // go outside the lock.
    [[nodiscard]] std::deque<WaitingSend> refuse_waiting_senders()
    {
        auto refused = std::move(senders_waiting);
        senders_waiting.clear();
        for (auto& waiting : refused)
            wake(waiting.outcome, asio::error::operation_aborted);
        return refused;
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

    // Hands the value over, waiting while the channel is full; false (the value let go) when the
    // receiver is gone or the channel was closed, also while waiting.
    [[nodiscard]] asio::awaitable<bool> send(T value)
    {
        auto state = state_; // the frame keeps it alive while it waits
        if (!state)
            co_return false;
        std::shared_ptr<channel_detail::Signal> outcome;
        {
            std::lock_guard lock(state->mutex); // (1)
            if (!state->takes_values())
                co_return false;
            if (state->has_room()) {
                state->values.push_back(std::move(value));
                channel_detail::State<T>::wake(state->receiver_waiting);
                co_return true;
            }
            outcome = std::make_shared<channel_detail::Signal>(state->executor);
            state->senders_waiting.push_back({std::move(value), outcome});
        }
        // (5) A frame destroyed while it waits takes its place out of the queue.
        ScopeGuard forget([&] { state->forget_waiting_sender(outcome); });
        auto error = co_await outcome->wait();
        co_return !error;
    }

    // Never waits: false (the value let go) when the channel is full or a sender waits for room,
    // when the receiver is gone or the channel was closed.
    [[nodiscard]] bool try_send(T value)
    {
        if (!state_)
            return false;
        std::lock_guard lock(state_->mutex); // (1)
        if (!state_->takes_values() || !state_->has_room())
            return false;
        state_->values.push_back(std::move(value));
        channel_detail::State<T>::wake(state_->receiver_waiting);
        return true;
    }

    // Ends the channel for every sender: waiting and later sends answer false and their values
    // are let go; the receiver still reads what was taken, then gets nothing.
    void close()
    {
        if (!state_)
            return;
        std::deque<typename channel_detail::State<T>::WaitingSend> refused;
        {
            std::lock_guard lock(state_->mutex); // (1)
            if (state_->closed)
                return;
            state_->closed = true;
            refused = state_->refuse_waiting_senders();
            channel_detail::State<T>::wake(state_->receiver_waiting);
        }
    }

    // Whether sends are still taken (the receiver is there and nobody closed the channel): a
    // producer may stop early when they are not.
    [[nodiscard]] bool receiver_alive() const
    {
        if (!state_)
            return false;
        std::lock_guard lock(state_->mutex); // (1)
        return state_->takes_values();
    }

    // How many sends wait for room, and whether the receiver waits for a value, at this moment:
    // what a waiter has begun, for one that must wait until another side is waiting.
    [[nodiscard]] std::size_t waiting_senders() const
    {
        if (!state_)
            return 0;
        std::lock_guard lock(state_->mutex); // (1)
        return state_->senders_waiting.size();
    }
    [[nodiscard]] bool receiver_waiting() const
    {
        if (!state_)
            return false;
        std::lock_guard lock(state_->mutex); // (1)
        return state_->receiver_waiting != nullptr;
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
    // Senders, also those that wait, learn that nobody listens; values not read are let go.
    ~ChannelReceiver() { drop(); }

    // The next value in sent order; nothing once the channel ended and every value was read.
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
                    state->admit_waiting_sender();
                    co_return std::optional<T>(std::move(value));
                }
                if (state->closed || state->senders == 0)
                    co_return std::nullopt;
                arrived = std::make_shared<channel_detail::Signal>(state->executor);
                state->receiver_waiting = arrived;
            }
            ScopeGuard forget([&] { state->forget_waiting_receiver(arrived); }); // (5)
            auto error = co_await arrived->wait();
            if (error)
                co_return std::nullopt;
        }
    }

    // The next value when one is there already; never waits. A consumer that takes what is
    // queued at each wake-up handles a run of values at once.
    [[nodiscard]] std::optional<T> try_receive()
    {
        if (!state_)
            return std::nullopt;
        std::lock_guard lock(state_->mutex); // (1)
        if (state_->values.empty())
            return std::nullopt;
        T value = std::move(state_->values.front());
        state_->values.pop_front();
        state_->admit_waiting_sender();
        return std::optional<T>(std::move(value));
    }

private:
    void drop()
    {
        auto state = std::move(state_);
        if (!state)
            return;
        std::deque<T> unread;
        std::deque<typename channel_detail::State<T>::WaitingSend> refused;
        {
            std::lock_guard lock(state->mutex); // (1)
            state->receiver_gone = true;
            unread = std::move(state->values);
            state->values.clear();
            refused = state->refuse_waiting_senders();
        }
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

// A channel holding at most `capacity` values (0: no bound); the one sender it starts with can be
// copied for more. The executor only tracks the waits: each waiting side resumes on its own.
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

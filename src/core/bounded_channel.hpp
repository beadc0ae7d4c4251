#pragma once
// A bounded multi-producer, single-consumer channel. A sender that finds it full waits (as a
// suspended coroutine, not a thread), and waiting senders enter in the order in which they began
// to wait; a sender that must not wait tries instead. Nobody resumes inline on the thread that
// wakes it: each waiter resumes on its own executor.
// (1) All state is guarded by mutex_; completions run outside the lock.
// (2) Once closed, sends fail at once and drop their value; receive still hands out what is
//     queued, then gives none.
// (3) One receiver: at most one receive waits at a time.
// A waiting receive is released only by a value or by close(): close the channel before its
// runtime ends. Include only in .cpp files: it brings in Asio.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex {

namespace bounded_channel_detail {

// Runs a completion handler on its own executor with the given value, never inline.
template <class Handler, class Value>
void complete(Handler handler, Value value)
{
    auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::blocking.never);
    executor.execute([handler = std::move(handler), value = std::move(value)]() mutable {
        std::move(handler)(std::move(value));
    });
}

} // namespace bounded_channel_detail

template <class T>
class BoundedChannel {
public:
    // Holds up to `capacity` values before senders wait.
    explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}
    BoundedChannel(BoundedChannel const&) = delete;
    BoundedChannel& operator=(BoundedChannel const&) = delete;

    // Waits for room while the channel is full. False when it is closed (2).
    [[nodiscard]] boost::asio::awaitable<bool> send(T value)
    {
        co_return co_await boost::asio::async_initiate<boost::asio::use_awaitable_t<> const, void(bool)>(
            [this, &value](auto handler) { start_send(value, SendHandler(std::move(handler))); },
            boost::asio::use_awaitable);
    }

    // Never waits: false, and the value dropped, when the channel is full or closed.
    [[nodiscard]] bool try_send(T value)
    {
        std::unique_lock lock(mutex_); // (1)
        if (closed_)
            return false;
        if (waiting_receive_) {
            auto receiver = std::move(*waiting_receive_);
            waiting_receive_.reset();
            lock.unlock();
            bounded_channel_detail::complete(std::move(receiver), std::optional<T>(std::move(value)));
            return true;
        }
        if (items_.size() >= capacity_ || !waiting_sends_.empty())
            return false;
        items_.push_back(std::move(value));
        return true;
    }

    // The next value, or none once the channel is closed and empty (2).
    [[nodiscard]] boost::asio::awaitable<std::optional<T>> receive()
    {
        co_return co_await boost::asio::async_initiate<boost::asio::use_awaitable_t<> const, void(std::optional<T>)>(
            [this](auto handler) { start_receive(ReceiveHandler(std::move(handler))); }, boost::asio::use_awaitable);
    }

    // Refuses the waiting senders (their values dropped) and every later send; wakes a waiting
    // receive when nothing is queued.
    void close()
    {
        std::unique_lock lock(mutex_); // (1)
        if (closed_)
            return;
        closed_ = true;
        auto refused = std::move(waiting_sends_);
        waiting_sends_.clear();
        std::optional<ReceiveHandler> receiver;
        if (items_.empty() && waiting_receive_) {
            receiver.emplace(std::move(*waiting_receive_));
            waiting_receive_.reset();
        }
        lock.unlock();
        for (auto& waiting : refused) {
            { [[maybe_unused]] T dropped = std::move(waiting.value); }
            bounded_channel_detail::complete(std::move(waiting.handler), false);
        }
        if (receiver)
            bounded_channel_detail::complete(std::move(*receiver), std::optional<T>{});
    }

private:
    using SendHandler = boost::asio::any_completion_handler<void(bool)>;
    using ReceiveHandler = boost::asio::any_completion_handler<void(std::optional<T>)>;
    struct WaitingSend {
        T value;
        SendHandler handler;
    };

    void start_send(T& value, SendHandler handler)
    {
        std::unique_lock lock(mutex_); // (1)
        if (closed_) {
            lock.unlock();
            { [[maybe_unused]] T dropped = std::move(value); } // (2)
            bounded_channel_detail::complete(std::move(handler), false);
            return;
        }
        if (waiting_receive_) {
            auto receiver = std::move(*waiting_receive_);
            waiting_receive_.reset();
            lock.unlock();
            bounded_channel_detail::complete(std::move(receiver), std::optional<T>(std::move(value)));
            bounded_channel_detail::complete(std::move(handler), true);
            return;
        }
        if (items_.size() < capacity_ && waiting_sends_.empty()) {
            items_.push_back(std::move(value));
            lock.unlock();
            bounded_channel_detail::complete(std::move(handler), true);
            return;
        }
        waiting_sends_.push_back(WaitingSend{std::move(value), std::move(handler)});
    }

    void start_receive(ReceiveHandler handler)
    {
        std::unique_lock lock(mutex_); // (1)
        if (!items_.empty()) {
            std::optional<T> next(std::move(items_.front()));
            items_.pop_front();
            // Room again: the longest-waiting sender moves in.
            std::optional<SendHandler> admitted;
            if (!waiting_sends_.empty()) {
                items_.push_back(std::move(waiting_sends_.front().value));
                admitted.emplace(std::move(waiting_sends_.front().handler));
                waiting_sends_.pop_front();
            }
            lock.unlock();
            if (admitted)
                bounded_channel_detail::complete(std::move(*admitted), true);
            bounded_channel_detail::complete(std::move(handler), std::move(next));
            return;
        }
        if (closed_) {
            lock.unlock();
            bounded_channel_detail::complete(std::move(handler), std::optional<T>{});
            return;
        }
        waiting_receive_.emplace(std::move(handler)); // (3)
    }

    std::mutex mutex_;
    std::size_t const capacity_;
    std::deque<T> items_;
    std::deque<WaitingSend> waiting_sends_;
    std::optional<ReceiveHandler> waiting_receive_;
    bool closed_ = false;
};

} // namespace tarvex

#pragma once
// A bounded broadcast channel: every receiver sees every value sent after it subscribed, in
// order, through its own cursor. The channel keeps the last `capacity` values; a receiver that
// falls further behind is told how many it missed ("lagged by N") and goes on from the oldest
// value still kept, so a slow receiver never holds the sender back. A value that every receiver
// has read, or that was sent while nobody was subscribed, is let go at once: nobody can read it
// any more, and values may be large. Closing wakes every receiver; each still reads the values
// it had not read, then learns that the channel closed. A close or send that comes during the
// runtime's teardown wakes nobody (core/wake_signal.hpp): the frames it would wake are being
// destroyed.
// Include only in .cpp files: it brings in Asio.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/wake_signal.hpp"

namespace tarvex {

// Why a receive gave no value.
struct BroadcastLagged {
    std::uint64_t missed = 0; // values dropped before this receiver read them
};
struct BroadcastClosed {};
struct BroadcastCancelled {};
using BroadcastMiss = std::variant<BroadcastLagged, BroadcastClosed, BroadcastCancelled>;

template <class T>
class BroadcastChannel {
    // A receiver's wake-up signal and its cursor (the number of the next value it reads). The
    // signal has one slot, so wake-ups that arrive while the receiver is busy fold into one and
    // none is lost between its check and its wait.
    struct Slot {
        Slot(asio::any_io_executor const& executor, std::uint64_t first) : signal(executor), cursor(first) {}
        WakeSignal signal;
        std::uint64_t cursor;
    };

    // (1) values, first_sequence, closed, slots and every slot's cursor change only under mutex.
    // (2) values holds the values numbered first_sequence .. first_sequence + values.size() - 1.
    // (3) first_sequence <= the cursor of every live receiver, so letting values below the
    //     lowest cursor go never makes a receiver lag.
    struct State {
        State(Runtime& runtime_ref, std::size_t capacity_value) : runtime(runtime_ref), capacity(capacity_value) {}
        Runtime& runtime;
        std::size_t const capacity;
        std::mutex mutex;
        std::deque<T> values;
        std::uint64_t first_sequence = 0;
        bool closed = false;
        std::vector<std::weak_ptr<Slot>> slots;

        std::uint64_t next_sequence() const { return first_sequence + values.size(); }

        void wake_all()
        {
            std::erase_if(slots, [](std::weak_ptr<Slot> const& weak) {
                auto slot = weak.lock();
                if (!slot)
                    return true;
                slot->signal.notify();
                return false;
            });
        }

        // Lets go of the values that every live receiver has read (all of them when none is
        // left). Called under mutex.
        void release_read()
        {
            auto lowest = next_sequence();
            std::erase_if(slots, [&lowest](std::weak_ptr<Slot> const& weak) {
                auto slot = weak.lock();
                if (!slot)
                    return true;
                lowest = std::min(lowest, slot->cursor);
                return false;
            });
            while (first_sequence < lowest) { // (3)
                values.pop_front();
                ++first_sequence;
            }
        }
    };

public:
    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        Receiver(Receiver const&) = delete;
        Receiver& operator=(Receiver const&) = delete;

        // The next value, or why there is none: lagged (the cursor moves to the oldest kept
        // value; receive again), closed (every value was read), or the wait was cancelled.
        [[nodiscard]] asio::awaitable<std::expected<T, BroadcastMiss>> receive()
        {
            // The frame keeps both alive while it waits.
            auto state = state_;
            auto slot = slot_;
            while (true) {
                if (auto ready = try_receive())
                    co_return std::move(*ready);
                auto error = co_await slot->signal.wait();
                if (error)
                    co_return std::unexpected(BroadcastMiss{BroadcastCancelled{}});
            }
        }

        // What receive() would give without waiting; none when it would have to wait.
        [[nodiscard]] std::optional<std::expected<T, BroadcastMiss>> try_receive()
        {
            std::lock_guard lock(state_->mutex); // (1)
            auto& cursor = slot_->cursor;
            if (cursor < state_->first_sequence) {
                auto missed = state_->first_sequence - cursor;
                cursor = state_->first_sequence;
                return std::unexpected(BroadcastMiss{BroadcastLagged{missed}});
            }
            if (cursor < state_->next_sequence()) {
                T value = state_->values[static_cast<std::size_t>(cursor - state_->first_sequence)]; // (2)
                ++cursor;
                state_->release_read();
                return value;
            }
            if (state_->closed)
                return std::unexpected(BroadcastMiss{BroadcastClosed{}});
            return std::nullopt;
        }

    private:
        friend class BroadcastChannel;
        Receiver(std::shared_ptr<State> state, std::shared_ptr<Slot> slot) : state_(std::move(state)), slot_(std::move(slot)) {}
        std::shared_ptr<State> state_;
        std::shared_ptr<Slot> slot_;
    };

    // Keeps the last `capacity` values (at least one).
    BroadcastChannel(Runtime& runtime, std::size_t capacity)
        : state_(std::make_shared<State>(runtime, capacity == 0 ? 1 : capacity))
    {
    }
    BroadcastChannel(BroadcastChannel const&) = delete;
    BroadcastChannel& operator=(BroadcastChannel const&) = delete;
    // Dropping the channel closes it.
    ~BroadcastChannel() { close(); }

    // A receiver that sees the values sent from now on.
    [[nodiscard]] Receiver subscribe()
    {
        std::lock_guard lock(state_->mutex); // (1)
        auto slot = std::make_shared<Slot>(state_->runtime.io().get_executor(), state_->next_sequence());
        state_->slots.push_back(slot);
        return Receiver(state_, std::move(slot));
    }

    // Whether anyone is subscribed now: a sender may skip making a value nobody would read.
    [[nodiscard]] bool has_receivers() const
    {
        std::lock_guard lock(state_->mutex); // (1)
        return std::ranges::any_of(state_->slots, [](std::weak_ptr<Slot> const& slot) { return !slot.expired(); });
    }

    // Never waits: a full channel drops its oldest value. False once the channel is closed.
    bool send(T value)
    {
        std::lock_guard lock(state_->mutex); // (1)
        if (state_->closed)
            return false;
        state_->values.push_back(std::move(value));
        if (state_->values.size() > state_->capacity) {
            state_->values.pop_front();
            ++state_->first_sequence; // (2)
        }
        state_->release_read();
        state_->wake_all();
        return true;
    }

    // Wakes every receiver; later sends are refused.
    void close()
    {
        std::lock_guard lock(state_->mutex); // (1)
        if (state_->closed)
            return;
        state_->closed = true;
        state_->wake_all();
    }

private:
    std::shared_ptr<State> state_;
};

} // namespace tarvex

#pragma once
// A one-slot wake-up on an io_context, the signal that core's channels, broadcast and shared
// lock wake their waiters through. notify() from any thread wakes the waiter, or the next wait at
// once when nobody waits yet; wake-ups that arrive meanwhile fold into one.
//
// It stays harmless at the io_context's teardown. The teardown destroys the waits still
// suspended, and with them their frames, whose destructors may close what other suspended frames
// wait on; the channel service has by then let go of those waits but still counts them as
// waiting. So:
// (1) once the teardown has begun, notify() does nothing (the waiter's frame is being destroyed);
// (2) a signal destroyed after its io_context is gone is left alone, since its service went with
//     the io_context.

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tarvex {

class WakeSignal {
public:
    explicit WakeSignal(boost::asio::any_io_executor const& executor);
    ~WakeSignal();
    WakeSignal(WakeSignal const&) = delete;
    WakeSignal& operator=(WakeSignal const&) = delete;

    // Wakes the waiter with `outcome` (none: woken; an error: refused), now or when it comes.
    void notify(boost::system::error_code outcome = {});
    // Drops a wake-up that came while nobody waited.
    void forget();
    // The outcome it was woken with; operation_aborted when the wait was cancelled.
    [[nodiscard]] boost::asio::awaitable<boost::system::error_code> wait();

    // How many signals of the process were destroyed after their io_context and left alone (2):
    // each is kept to the process end.
    [[nodiscard]] static std::size_t kept_past_their_context();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tarvex

#pragma once
// A test that waits for an event another thread or process brings about (a child ended, a log
// line written, a connection closed) polls until it holds. The bound only ends the wait for an
// event that never comes: it is long enough for the busiest machine the suite runs on, since a
// passing test never waits it out, and a failing one fails all the same.

#include <chrono>
#include <thread>

namespace tarvex::testing {

inline constexpr std::chrono::seconds event_patience{30};

// Whether `holds()` came true within event_patience, asked every `poll`.
template <class Predicate>
bool eventually(Predicate holds, std::chrono::milliseconds poll = std::chrono::milliseconds(10))
{
    auto const until = std::chrono::steady_clock::now() + event_patience;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= until)
            return holds();
        std::this_thread::sleep_for(poll);
    }
    return true;
}

} // namespace tarvex::testing

#pragma once
// A test that waits for an event another thread or process brings about (a child ended, a log
// line written, a connection closed) polls until it holds. The bound only ends the wait for an
// event that never comes: it is long enough for the busiest machine the suite runs on, since a
// passing test never waits it out, and a failing one fails all the same.

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "support/time_net.hpp"

namespace tarvex::testing {

inline constexpr std::chrono::seconds event_patience{30};

// Whether `holds()` came true within `bound` (stretched by the time scale), asked every `poll`.
// A bound is a net for an event that never comes, so a wait shorter than event_patience is
// given event_patience: a passing test ends its wait when the event comes, however busy the
// machine.
template <class Predicate>
bool eventually_within(std::chrono::milliseconds bound, Predicate holds,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(10))
{
    auto const until = std::chrono::steady_clock::now() + test::time_net(std::max<std::chrono::milliseconds>(bound, event_patience));
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= until)
            return holds();
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// Whether `holds()` came true within event_patience (stretched by the time scale), asked every
// `poll`.
template <class Predicate>
bool eventually(Predicate holds, std::chrono::milliseconds poll = std::chrono::milliseconds(10))
{
    return eventually_within(event_patience, std::move(holds), poll);
}

} // namespace tarvex::testing

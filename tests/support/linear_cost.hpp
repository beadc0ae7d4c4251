#pragma once
// Timing for tests of cost that grows with the input. The two sides are timed in turn, round
// after round, and each keeps its best round, so that a burst of other work on the machine lands
// on both sides alike and the quietest round of each is compared. The sizes lie 30x apart: a
// linear cost takes about 30x, a quadratic one about 900x, and the bound of 150x between them
// leaves room on both sides. Work that stays on the calling thread is timed by that thread's CPU
// clock, which the machine's other work does not advance.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <utility>

#include "support/time_net.hpp"

namespace tarvex::test {

// How much larger the large input is than the small one.
inline constexpr std::size_t cost_scale = 30;
// A linear cost takes about cost_scale for cost_scale times the input; a quadratic one its square.
inline constexpr double linear_ratio_bound = 150;
// A page read through an index costs about the same from cost_scale times the table, where a
// walk of the table for it costs about cost_scale times as much.
inline constexpr double page_ratio_bound = 6;

enum class CostClock {
    Thread, // the calling thread's CPU time: for work that stays on this thread
    Wall,   // for work handed to other threads or processes
};

[[nodiscard]] inline double clock_seconds(CostClock clock)
{
    if (clock == CostClock::Wall)
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The seconds one run of `work` takes.
template <class Work>
[[nodiscard]] double seconds_of(Work&& work, CostClock clock = CostClock::Thread)
{
    double const started = clock_seconds(clock);
    work();
    return clock_seconds(clock) - started;
}

struct BestTimes {
    double small = 0; // seconds of one run, the best round's
    double large = 0;
    [[nodiscard]] double ratio() const { return large / small; }
};

// Times `small` and `large` in turn, round after round (which side goes first changes every
// round), and keeps each side's best. A side too quick for the clock to tell runs several times
// a round, so that a round of it lasts a few milliseconds.
template <class Small, class Large>
[[nodiscard]] BestTimes alternate_best(Small&& small, Large&& large, CostClock clock = CostClock::Thread)
{
    constexpr double round_floor = 2e-3;
    constexpr int rounds = 9;
    // Enough runs to last a round_floor, from a first run that also warms the caches.
    auto const repeats = [&](auto& work) {
        double const once = std::max(seconds_of(work, clock), 1e-7);
        return std::max(1, static_cast<int>(std::ceil(round_floor / once)));
    };
    int const small_runs = repeats(small);
    int const large_runs = repeats(large);
    auto const round_of = [&](auto& work, int runs) {
        return seconds_of(
                   [&] {
                       for (int run = 0; run < runs; ++run)
                           work();
                   },
                   clock) /
               runs;
    };
    BestTimes best{round_of(small, small_runs), round_of(large, large_runs)};
    // A quadratic side takes long: its test fails on fewer rounds all the same.
    double const budget_end = clock_seconds(CostClock::Wall) + 60 * time_scale();
    for (int round = 1; round < rounds && clock_seconds(CostClock::Wall) < budget_end; ++round) {
        if (round % 2 == 1) {
            best.large = std::min(best.large, round_of(large, large_runs));
            best.small = std::min(best.small, round_of(small, small_runs));
        } else {
            best.small = std::min(best.small, round_of(small, small_runs));
            best.large = std::min(best.large, round_of(large, large_runs));
        }
    }
    best.small = std::max(best.small, 1e-9);
    return best;
}

// How much longer `work` took on build(cost_scale * units) than on build(units); the inputs are
// built before the timing. Compare with linear_ratio_bound.
template <class Build, class Work>
[[nodiscard]] double cost_ratio(std::size_t units, Build&& build, Work&& work, CostClock clock = CostClock::Thread)
{
    auto const small = build(units);
    auto const large = build(units * cost_scale);
    return alternate_best([&] { work(small); }, [&] { work(large); }, clock).ratio();
}

} // namespace tarvex::test

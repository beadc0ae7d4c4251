#pragma once
// Timing for tests of cost that grows with the input: the same work at 1x and 10x its input, in
// one run, so that a loaded machine slows both alike. Each is the best of a few runs, the one
// least disturbed by other work.

#include <algorithm>
#include <chrono>

namespace tarvex::test {

template <class Work>
[[nodiscard]] double best_seconds(Work&& work, int runs = 3)
{
    double best = 0;
    for (int run = 0; run < runs; ++run) {
        auto const started = std::chrono::steady_clock::now();
        work();
        double const took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        best = run == 0 ? took : std::min(best, took);
    }
    return best;
}

// How much longer the 10x input took than the 1x input; the 1x time counts as at least a
// millisecond, where the clock and the scheduler decide more than the work.
template <class Small, class Large>
[[nodiscard]] double cost_ratio(Small&& small, Large&& large)
{
    double const one = std::max(best_seconds(small), 1e-3);
    return best_seconds(large) / one;
}

// A linear cost takes about 10x for 10x the input; a quadratic one 100x.
inline constexpr double linear_ratio_bound = 30;

} // namespace tarvex::test

// The cost tests' own timing (tests/support/linear_cost.hpp): its two works run in turns whose
// order changes every round, and a burst of other work on some rounds leaves each side's best.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/linear_cost.hpp"

namespace tarvex::test {
namespace {

// Spins until this thread's CPU clock has gone on `seconds`: a work of a known cost that the
// machine's other work does not change.
void spin(double seconds)
{
    double const end = clock_seconds(CostClock::Thread) + seconds;
    while (clock_seconds(CostClock::Thread) < end) {
    }
}

// Each run of either side lasts past the helper's shortest round, so every call is one round's
// run of its side, and the calls after the first of each side (which the helper times alone, to
// count its runs) come in rounds of two.
constexpr double small_seconds = 3e-3;
constexpr double large_seconds = 6e-3;
constexpr int rounds = 9;

struct Call {
    char side;    // 's' or 'l'
    int round;    // -1 for the first of each side
    int position; // 0 or 1 within its round
};

// Times the two sides through alternate_best, `extra` seconds added to the calls it names; gives
// the best times and the sides in the order they were called.
BestTimes timed(std::function<double(Call const&)> const& extra, std::string& order)
{
    int calls = 0;
    auto const side = [&](char name, double seconds) {
        return [&, name, seconds] {
            int const index = calls++;
            Call const call{name, index < 2 ? -1 : (index - 2) / 2, index < 2 ? index : (index - 2) % 2};
            order.push_back(name);
            spin(seconds + (call.round < 0 ? 0 : extra(call)));
        };
    };
    return alternate_best(side('s', small_seconds), side('l', large_seconds));
}

TEST(LinearCostTest, TheSideThatGoesFirstChangesEveryRound)
{
    std::string order;
    (void)timed([](Call const&) { return 0.0; }, order);
    std::string expected = "sl";
    for (int round = 0; round < rounds; ++round)
        expected += round % 2 == 0 ? "sl" : "ls";
    EXPECT_EQ(order, expected);
}

TEST(LinearCostTest, ABurstOnSomeRoundsLeavesTheBestRatio)
{
    constexpr double burst = 12e-3;
    struct Case {
        char const* name;
        std::function<double(Call const&)> extra;
    };
    std::vector<Case> const cases{
        {"no burst", [](Call const&) { return 0.0; }},
        {"the first rounds on both sides", [](Call const& c) { return c.round < rounds / 2 ? burst : 0.0; }},
        // Work that the first of two calls pays for (a cold cache, a burst that the second outlasts).
        {"whichever side runs first in its round", [](Call const& c) { return c.position == 0 ? burst : 0.0; }},
        {"every large round but the last", [](Call const& c) { return c.side == 'l' && c.round < rounds - 1 ? burst : 0.0; }},
        {"every small round but one between", [](Call const& c) { return c.side == 's' && c.round != rounds / 2 ? burst : 0.0; }},
    };
    double const quiet = large_seconds / small_seconds;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string order;
        auto const best = timed(c.extra, order);
        EXPECT_NEAR(best.ratio(), quiet, 0.1 * quiet) << "small " << best.small << " s, large " << best.large << " s";
    }
}

} // namespace
} // namespace tarvex::test

#pragma once
// How a function's cost grows with its input: the time for an input ten times larger over the
// time for the input itself, each the quickest of a few runs taken in the same process, so that a
// busy machine slows both alike. Linear work gives about 10; work that rescans gives 100 or more.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

namespace tarvex::testing {

// `make(n)` builds the input of size n; `work` runs over it.
inline double tenfold_cost_ratio(std::function<std::string(std::size_t)> const& make, std::size_t n,
                                 std::function<void(std::string const&)> const& work, int runs = 5)
{
    auto quickest = [&](std::string const& input) {
        auto best = std::chrono::steady_clock::duration::max();
        for (int i = 0; i < runs; ++i) {
            auto const started = std::chrono::steady_clock::now();
            work(input);
            best = std::min(best, std::chrono::steady_clock::now() - started);
        }
        return std::chrono::duration<double>(std::max(best, std::chrono::steady_clock::duration(1))).count();
    };
    auto const small = make(n);
    auto const large = make(10 * n);
    return quickest(large) / quickest(small);
}

} // namespace tarvex::testing

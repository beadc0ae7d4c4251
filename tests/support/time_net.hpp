#pragma once
// A time limit in a test is a net far above the work it guards, never the assertion: a passing
// run stays far below it on a loaded machine. TARVEX_TEST_TIME_SCALE (a number, 1 by default)
// stretches every net, for a machine slower or busier than any the suite was measured on; read
// when the build is configured, it stretches ctest's time limits too (cmake/TarvexTargets.cmake).

#include <chrono>
#include <cstdlib>
#include <string>

namespace tarvex::test {

[[nodiscard]] inline double time_scale()
{
    static double const scale = [] {
        char const* text = std::getenv("TARVEX_TEST_TIME_SCALE");
        if (text == nullptr)
            return 1.0;
        char* end = nullptr;
        double const value = std::strtod(text, &end);
        return end != text && value >= 1 ? value : 1.0;
    }();
    return scale;
}

// `limit` stretched by the suite's time scale.
template <class Rep, class Period>
[[nodiscard]] std::chrono::milliseconds time_net(std::chrono::duration<Rep, Period> limit)
{
    auto const ms = std::chrono::duration<double, std::milli>(limit).count() * time_scale();
    return std::chrono::milliseconds(static_cast<long long>(ms));
}

// The same for a limit in seconds.
[[nodiscard]] inline double time_net_seconds(double seconds) { return seconds * time_scale(); }

} // namespace tarvex::test

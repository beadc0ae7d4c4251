#pragma once
// Benchmarks measured in pairs: each iteration's time is kept by name, and after the run the
// median of each measured side is printed beside its reference's with their speed ratio
// (reference time over measured time: 1 is as fast as the reference). The two sides run in
// turns (in_turns.hpp).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "in_turns.hpp"

namespace tarvex::benchmarks {

using SampleClock = std::chrono::steady_clock;

// Seconds of each iteration, by name.
inline std::map<std::string, std::vector<double>>& paired_samples()
{
    static std::map<std::string, std::vector<double>> samples;
    return samples;
}

// Keeps the seconds under `name` only: the other side of a pair timed within the same iteration,
// or a figure a reference reports of itself.
inline double keep_sample(std::string const& name, double seconds)
{
    paired_samples()[name].push_back(seconds);
    return seconds;
}

inline double keep_sample(std::string const& name, SampleClock::time_point started)
{
    return keep_sample(name, std::chrono::duration<double>(SampleClock::now() - started).count());
}

// Keeps the seconds under `name` and makes them the iteration's manual time.
inline double record_sample(benchmark::State& state, std::string const& name, double seconds)
{
    state.SetIterationTime(keep_sample(name, seconds));
    return seconds;
}

inline double record_sample(benchmark::State& state, std::string const& name, SampleClock::time_point started)
{
    return record_sample(state, name, std::chrono::duration<double>(SampleClock::now() - started).count());
}

inline double sample_median(std::vector<double> values)
{
    std::ranges::sort(values);
    return values[values.size() / 2];
}

enum class SampleUnit { Milliseconds, Microseconds };

inline void print_speed_ratio(std::string const& measured, std::string const& reference, SampleUnit unit)
{
    auto const& samples = paired_samples();
    auto one = samples.find(measured);
    auto other = samples.find(reference);
    if (one == samples.end() || other == samples.end() || one->second.empty() || other->second.empty())
        return;
    double const ours = sample_median(one->second);
    double const base = sample_median(other->second);
    double const scale = unit == SampleUnit::Milliseconds ? 1e3 : 1e6;
    char const* suffix = unit == SampleUnit::Milliseconds ? "ms" : "us";
    // A side far slower than its reference would read as "0.00x": small ratios keep two digits.
    double const ratio = base / ours;
    std::printf(ratio < 0.1 ? "%s: median %.1f %s; %s: median %.1f %s; speed ratio %.2gx\n"
                            : "%s: median %.1f %s; %s: median %.1f %s; speed ratio %.2fx\n",
                measured.c_str(), ours * scale, suffix, reference.c_str(), base * scale, suffix, ratio);
}

struct SamplePair {
    std::string measured;
    std::string reference;
};

// The whole main of a paired benchmark program.
inline int run_paired_benchmarks(int argc, char** argv, SampleUnit unit, std::initializer_list<SamplePair> pairs)
{
    if (auto const status = run_benchmarks_in_turns(argc, argv); status != 0)
        return status;
    for (auto const& pair : pairs)
        print_speed_ratio(pair.measured, pair.reference, unit);
    return 0;
}

} // namespace tarvex::benchmarks

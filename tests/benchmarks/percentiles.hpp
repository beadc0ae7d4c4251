#pragma once
// Latency percentiles of a benchmark's samples, reported as counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

inline void report_percentiles(benchmark::State& state, std::vector<double>& micros)
{
    if (micros.empty())
        return;
    std::ranges::sort(micros);
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

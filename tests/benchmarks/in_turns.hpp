#pragma once
// A benchmark and its reference run in turns, not as two blocks: each benchmark runs as several
// repetitions, and the library runs the repetitions of all benchmarks interleaved, so that a
// spell of other work on the machine falls on both sides of a pair alike. The command line may
// choose otherwise.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace tarvex::benchmarks {

// Reads the command line with the turns added where it chose none; `args` keeps the text.
inline void initialize_in_turns(int& argc, char**& argv, std::vector<char*>& args)
{
    args.assign(argv, argv + argc);
    auto const given = [&](std::string_view flag) {
        return std::ranges::any_of(args, [&](char const* arg) { return std::string_view(arg).starts_with(flag); });
    };
    static char interleaved[] = "--benchmark_enable_random_interleaving=true";
    static char repetitions[] = "--benchmark_repetitions=5";
    if (!given("--benchmark_enable_random_interleaving"))
        args.push_back(interleaved);
    if (!given("--benchmark_repetitions"))
        args.push_back(repetitions);
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
}

// The main of a benchmark program whose benchmarks run in turns.
inline int run_benchmarks_in_turns(int argc, char** argv)
{
    std::vector<char*> args;
    initialize_in_turns(argc, argv, args);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace tarvex::benchmarks

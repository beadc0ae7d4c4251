// Spawn-to-exit of /bin/true through the child frame, beside posix_spawn and waitpid directly, in
// the same run. The medians of the pair and their ratio (reference time over ours: 1 is as fast as
// the reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "platform/child_process.hpp"

namespace {

using Clock = tarvex::benchmarks::SampleClock;

void BM_FrameSpawnTrue(benchmark::State& state)
{
    boost::asio::io_context io;
    tarvex::child::ChildSpec child_spec;
    child_spec.program = "/bin/true";
    for (auto _ : state) {
        auto const began = Clock::now();
        auto started = tarvex::platform::start_child(io.get_executor(), child_spec);
        if (!started) {
            state.SkipWithError("start failed");
            break;
        }
        auto done = boost::asio::co_spawn(io, (*started)->wait(), boost::asio::use_future);
        io.restart();
        io.run();
        benchmark::DoNotOptimize(done.get());
        tarvex::benchmarks::record_sample(state, "child frame", began);
    }
}

void BM_PosixSpawnTrue(benchmark::State& state)
{
    char const* argv[] = {"/bin/true", nullptr};
    char const* envp[] = {nullptr};
    for (auto _ : state) {
        auto const started = Clock::now();
        pid_t pid = 0;
        if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, const_cast<char* const*>(argv),
                          const_cast<char* const*>(envp)) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        tarvex::benchmarks::record_sample(state, "posix_spawn + waitpid", started);
        benchmark::DoNotOptimize(status);
    }
}

} // namespace

BENCHMARK(BM_FrameSpawnTrue)->UseManualTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_PosixSpawnTrue)->UseManualTime()->Repetitions(7)->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"child frame", "posix_spawn + waitpid"}});
}

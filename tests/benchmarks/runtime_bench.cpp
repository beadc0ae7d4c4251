// The blocking pool's round trip: a job run through run_blocking, which ends every job by asking
// whether the process grew enough to give freed pages back, beside the same post to the pool and
// resumption on the io threads without that question. The ratio shows what the question costs a
// job that allocates nothing, the cheapest a blocking job gets.

#include <benchmark/benchmark.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/async.hpp"

namespace {

using namespace tarvex;
using Clock = benchmarks::SampleClock;

constexpr int repetitions = 10;
constexpr int jobs_per_iteration = 200;

Runtime& shared_runtime()
{
    static Runtime runtime(2, 4);
    return runtime;
}

asio::awaitable<int> jobs_through_run_blocking(Runtime& runtime)
{
    int total = 0;
    for (int i = 0; i < jobs_per_iteration; ++i) {
        auto value = co_await run_blocking(runtime, [i] { return i; });
        total += value;
    }
    co_return total;
}

// run_blocking's own post and resumption, without the question at the job's end.
asio::awaitable<int> jobs_posted_plainly(Runtime& runtime)
{
    int total = 0;
    for (int i = 0; i < jobs_per_iteration; ++i) {
        auto value = co_await asio::async_initiate<decltype(asio::use_awaitable), void(int)>(
            [&runtime, i](auto handler) {
                asio::post(runtime.blocking_pool(), [handler = std::move(handler), i]() mutable {
                    auto executor = asio::get_associated_executor(handler);
                    asio::post(executor, [handler = std::move(handler), result = i]() mutable {
                        std::move(handler)(result);
                    });
                });
            },
            asio::use_awaitable);
        total += value;
    }
    co_return total;
}

void BM_RunBlockingEmptyJobs(benchmark::State& state)
{
    auto& runtime = shared_runtime();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto total = asio::co_spawn(runtime.io(), jobs_through_run_blocking(runtime), asio::use_future).get();
        benchmarks::record_sample(state, "run_blocking", started);
        benchmark::DoNotOptimize(total);
    }
}

void BM_ReferencePostToThePoolAndBack(benchmark::State& state)
{
    auto& runtime = shared_runtime();
    for (auto _ : state) {
        auto const started = Clock::now();
        auto total = asio::co_spawn(runtime.io(), jobs_posted_plainly(runtime), asio::use_future).get();
        benchmarks::record_sample(state, "posted to the pool and back", started);
        benchmark::DoNotOptimize(total);
    }
}

} // namespace

BENCHMARK(BM_RunBlockingEmptyJobs)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(repetitions);
BENCHMARK(BM_ReferencePostToThePoolAndBack)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(repetitions);

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"run_blocking", "posted to the pool and back"}});
}

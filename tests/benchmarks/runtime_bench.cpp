// What giving freed memory back costs the jobs that reach it. Each pair runs in turns:
// - A blocking job that parses a document of small values (a JSON text of about 4 MiB, some 30 MB
//   of nodes) and drops it, as a job that reads a store does: through run_blocking, whose end
//   asks the process's resident size and gives the free pages back (each job grew past the
//   rule's bound, so each one is a return, and the next job faults its pages in again), beside the
//   same job posted to the pool and resumed without the rule.
// - A job of 1 ms that allocates nothing: the rule's question alone (one read of /proc/self/statm).
// - The same document parsed and dropped on the bench's own thread under the allocator thresholds
//   the runtime fixes (blocks of 1 MiB mapped apart, 128 KiB kept at an arena's top, no fast bins),
//   beside glibc's own as they stand once large blocks were freed (32 MiB and 64 MiB, fast bins).
//   Then a document of one large value, a text result of 30 MiB, parsed, written again and
//   dropped: its blocks are the ones the first threshold maps apart, every one afresh.

#include <benchmark/benchmark.h>

#include <array>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/async.hpp"
#include "core/freed_memory.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"

namespace {

using namespace tarvex;
using Clock = benchmarks::SampleClock;

constexpr int repetitions = 10;
constexpr int parse_jobs_per_iteration = 4;
constexpr int short_jobs_per_iteration = 50;
constexpr auto short_job_time = std::chrono::milliseconds(1);

Runtime& shared_runtime()
{
    static Runtime runtime(2, 4);
    return runtime;
}

std::string const& document_text()
{
    static std::string const text = [] {
        auto document = nlohmann::json::array();
        for (int i = 0; i < 60'000; ++i)
            document.push_back({{"id", i}, {"name", "item " + std::to_string(i)}, {"tags", {"a", "bb"}}, {"v", i * 0.5}});
        return document.dump();
    }();
    return text;
}

// A tool's text result of 30 MiB, as a runtime host hands it over.
std::string const& large_text_document()
{
    static std::string const text = [] {
        std::string line;
        for (int i = 0; line.size() < (30 << 20); ++i)
            line += "row " + std::to_string(i) + "\tvalue \"quoted\"\tend of the row\n";
        return nlohmann::json{{"content", {{{"type", "text"}, {"text", line}}}}}.dump();
    }();
    return text;
}

// What outlives the jobs of an iteration: a small piece each makes after its document, as a
// program's other data would. It keeps the document's memory from merging into its arena's top,
// which a large free gives back by itself, so that it stays among the free chunks for the rule.
std::mutex kept_mutex;
std::vector<std::unique_ptr<std::array<char, 64>>> kept_pieces;

std::size_t parse_and_drop()
{
    std::size_t size = 0;
    {
        auto const parsed = nlohmann::json::parse(document_text());
        size = parsed.size();
        std::lock_guard lock(kept_mutex);
        kept_pieces.push_back(std::make_unique<std::array<char, 64>>());
    }
    return size;
}

std::size_t parse_write_and_drop_large_text()
{
    auto const parsed = nlohmann::json::parse(large_text_document());
    return write_json_text(parsed).size();
}

void drop_kept_pieces()
{
    std::lock_guard lock(kept_mutex);
    kept_pieces.clear();
}

std::size_t spin_for_a_while()
{
    std::size_t turns = 0;
    auto const until = Clock::now() + short_job_time;
    while (Clock::now() < until)
        ++turns;
    return turns;
}

template <class F>
asio::awaitable<std::size_t> jobs_through_run_blocking(Runtime& runtime, int jobs, F work)
{
    std::size_t total = 0;
    for (int i = 0; i < jobs; ++i) {
        auto value = co_await run_blocking(runtime, work);
        total += value;
    }
    co_return total;
}

// run_blocking's own post and resumption, without the rule at the job's end.
template <class F>
asio::awaitable<std::size_t> jobs_posted_plainly(Runtime& runtime, int jobs, F work)
{
    std::size_t total = 0;
    for (int i = 0; i < jobs; ++i) {
        auto value = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::size_t)>(
            [&runtime, work](auto handler) {
                asio::post(runtime.blocking_pool(), [handler = std::move(handler), work]() mutable {
                    auto executor = asio::get_associated_executor(handler);
                    asio::post(executor, [handler = std::move(handler), result = work()]() mutable {
                        std::move(handler)(result);
                    });
                });
            },
            asio::use_awaitable);
        total += value;
    }
    co_return total;
}

template <class Jobs>
void time_jobs(benchmark::State& state, std::string const& name, Jobs jobs, bool must_return)
{
    auto& runtime = shared_runtime();
    (void)document_text();
    for (auto _ : state) {
        auto const returns = freed_memory_returns();
        auto const started = Clock::now();
        auto total = asio::co_spawn(runtime.io(), jobs(runtime), asio::use_future).get();
        benchmarks::record_sample(state, name, started);
        benchmark::DoNotOptimize(total);
        drop_kept_pieces();
        // A measured side whose jobs never reached a return would time a clock read.
        if (must_return && freed_memory_returns() == returns) {
            state.SkipWithError("the jobs did not reach a return");
            return;
        }
    }
}

void BM_ParseJobsThroughRunBlocking(benchmark::State& state)
{
    time_jobs(state, "parse jobs, rule", [](Runtime& runtime) {
        return jobs_through_run_blocking(runtime, parse_jobs_per_iteration, parse_and_drop);
    }, true);
}

void BM_ReferenceParseJobsPostedPlainly(benchmark::State& state)
{
    time_jobs(state, "parse jobs, no rule", [](Runtime& runtime) {
        return jobs_posted_plainly(runtime, parse_jobs_per_iteration, parse_and_drop);
    }, false);
}

void BM_ShortJobsThroughRunBlocking(benchmark::State& state)
{
    time_jobs(state, "1 ms jobs, rule", [](Runtime& runtime) {
        return jobs_through_run_blocking(runtime, short_jobs_per_iteration, spin_for_a_while);
    }, false);
}

void BM_ReferenceShortJobsPostedPlainly(benchmark::State& state)
{
    time_jobs(state, "1 ms jobs, no rule", [](Runtime& runtime) {
        return jobs_posted_plainly(runtime, short_jobs_per_iteration, spin_for_a_while);
    }, false);
}

// The thresholds are the process's: each iteration sets its side's before it runs.
void parse_under_thresholds(benchmark::State& state, std::string const& name, int mapped, int kept_top, int fast,
                            std::size_t (*parse)() = parse_and_drop)
{
    (void)shared_runtime(); // the runtime fixed its thresholds once; the sides set their own
    (void)document_text();
    (void)large_text_document();
    for (auto _ : state) {
        ::mallopt(M_MMAP_THRESHOLD, mapped);
        ::mallopt(M_TRIM_THRESHOLD, kept_top);
        ::mallopt(M_MXFAST, fast);
        auto const started = Clock::now();
        std::size_t total = 0;
        for (int i = 0; i < parse_jobs_per_iteration; ++i)
            total += parse();
        benchmarks::record_sample(state, name, started);
        benchmark::DoNotOptimize(total);
        drop_kept_pieces();
    }
    ::mallopt(M_MMAP_THRESHOLD, allocator_mapped_block_bytes);
    ::mallopt(M_TRIM_THRESHOLD, allocator_kept_top_bytes);
    ::mallopt(M_MXFAST, 0);
}

void BM_ParseUnderTheRuntimesThresholds(benchmark::State& state)
{
    parse_under_thresholds(state, "parse, runtime's thresholds", allocator_mapped_block_bytes, allocator_kept_top_bytes, 0);
}

void BM_ReferenceParseUnderGlibcsGrownThresholds(benchmark::State& state)
{
    parse_under_thresholds(state, "parse, glibc's grown thresholds", 32 << 20, 64 << 20, 128);
}

void BM_LargeTextUnderTheRuntimesThresholds(benchmark::State& state)
{
    parse_under_thresholds(state, "large text, runtime's thresholds", allocator_mapped_block_bytes,
                           allocator_kept_top_bytes, 0, parse_write_and_drop_large_text);
}

void BM_ReferenceLargeTextUnderGlibcsGrownThresholds(benchmark::State& state)
{
    parse_under_thresholds(state, "large text, glibc's grown thresholds", 32 << 20, 64 << 20, 128,
                           parse_write_and_drop_large_text);
}

} // namespace

BENCHMARK(BM_ParseJobsThroughRunBlocking)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ReferenceParseJobsPostedPlainly)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ShortJobsThroughRunBlocking)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ReferenceShortJobsPostedPlainly)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ParseUnderTheRuntimesThresholds)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ReferenceParseUnderGlibcsGrownThresholds)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_LargeTextUnderTheRuntimesThresholds)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
BENCHMARK(BM_ReferenceLargeTextUnderGlibcsGrownThresholds)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);

int main(int argc, char** argv)
{
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Milliseconds,
                                                     {{"parse jobs, rule", "parse jobs, no rule"},
                                                      {"1 ms jobs, rule", "1 ms jobs, no rule"},
                                                      {"parse, runtime's thresholds", "parse, glibc's grown thresholds"},
                                                      {"large text, runtime's thresholds", "large text, glibc's grown thresholds"}});
}

// Spawn-to-exit of /bin/true through the child frame, beside posix_spawn and waitpid directly, in
// the same run; and 8 MiB of a child's output collected under a bound, beside the same child read
// to its end with read(2); and 8 MiB of short lines read a line at a time, beside read(2) split at
// each line break. The medians of each pair and their ratio (reference time over ours: 1
// is as fast as the reference) are printed at the end.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "benchmarks/paired_samples.hpp"
#include "core/child_process.hpp"
#include "platform/child_process.hpp"
#include "support/time_net.hpp"

namespace {

using Clock = tarvex::benchmarks::SampleClock;

// One child through the frame, started and awaited by `work` on `io`; none (the benchmark then
// marked skipped) when it cannot start.
template <class Work>
auto run_child(benchmark::State& state, boost::asio::io_context& io, tarvex::child::ChildSpec const& child_spec,
               Work work)
{
    using Task = std::invoke_result_t<Work, tarvex::child::Child&>;
    // Takes the result type from the awaitable that `work` returns, so one helper serves an exit
    // status, collected output and a line count alike.
    std::optional<typename Task::value_type> outcome;
    auto started = tarvex::platform::start_child(io.get_executor(), child_spec);
    if (!started) {
        state.SkipWithError("start failed");
        return outcome;
    }
    // Only queues the coroutine: nothing runs until io.run() below. The child is passed by
    // reference and stays alive because `started` lives until this function returns, after the
    // work is over.
    auto done = boost::asio::co_spawn(io, work(**started), boost::asio::use_future);
    // A context that ran out of work in an earlier pass is stopped, and run() would then return at
    // once, leaving the future below waiting forever. restart() clears that state.
    io.restart();
    // Drives the child's work on this thread and returns once nothing is left to do, so get()
    // finds the result ready.
    io.run();
    outcome.emplace(done.get());
    return outcome;
}

void BM_FrameSpawnTrue(benchmark::State& state)
{
    // One context serves all passes, so creating it is not part of a sample.
    boost::asio::io_context io;
    tarvex::child::ChildSpec child_spec;
    child_spec.program = "/bin/true";
    for (auto _ : state) {
        auto const began = Clock::now();
        auto status = run_child(state, io, child_spec, [](tarvex::child::Child& child) { return child.wait(); });
        // The helper has already marked the benchmark as skipped; leaving here keeps a failed
        // start out of the samples.
        if (!status)
            break;
        benchmark::DoNotOptimize(*status);
        tarvex::benchmarks::record_sample(state, "child frame", began);
    }
}

// The same start with a scratch folder of the child's own, made before and removed at the
// reaping, alternated with the plain start in one loop so that both meet the same load.
void BM_FrameSpawnTrueOwnScratch(benchmark::State& state)
{
    boost::asio::io_context io;
    tarvex::child::ChildSpec plain;
    plain.program = "/bin/true";
    // A copy that differs in the scratch folder alone, so the gap between the two samples is the
    // cost of that folder.
    auto own = plain;
    own.scratch = tarvex::child::Scratch::OwnFolder;
    auto wait = [](tarvex::child::Child& child) { return child.wait(); };
    for (auto _ : state) {
        auto began = Clock::now();
        auto status = run_child(state, io, own, wait);
        if (!status)
            break;
        benchmark::DoNotOptimize(*status);
        tarvex::benchmarks::record_sample(state, "child frame, own scratch", began);
        began = Clock::now();
        status = run_child(state, io, plain, wait);
        if (!status)
            break;
        benchmark::DoNotOptimize(*status);
        // The library takes one time per iteration, and the start with its own scratch has already
        // given it. This second span is therefore only kept for the printed pair; the call does
        // not even take the state.
        tarvex::benchmarks::keep_sample("child frame, alternated", began);
    }
}

void BM_PosixSpawnTrue(benchmark::State& state)
{
    char const* argv[] = {"/bin/true", nullptr};
    // The child gets an empty environment, which is enough since the program is named by its full
    // path.
    char const* envp[] = {nullptr};
    for (auto _ : state) {
        auto const started = Clock::now();
        pid_t pid = 0;
        if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, const_cast<char* const*>(argv),
                          const_cast<char* const*>(envp)) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        // Waiting is part of what is measured, and it also reaps the child, so no zombies pile up
        // over the passes.
        int status = 0;
        ::waitpid(pid, &status, 0);
        tarvex::benchmarks::record_sample(state, "posix_spawn + waitpid", started);
        benchmark::DoNotOptimize(status);
    }
}

// `argv` started with posix_spawn, its standard output into a pipe: its pid and the pipe's reading
// end, or none when it did not start.
std::optional<std::pair<pid_t, int>> spawn_into_pipe(char const* const* argv, char const* const* envp)
{
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        return std::nullopt;
    // The actions run in the child in the order they were added: the pipe's writing end becomes
    // standard output, then the reading end is closed, which only the parent uses.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    ::posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    pid_t pid = 0;
    // posix_spawn returns its error number directly. It is held in a variable so that the actions
    // and the parent's writing end are released on both paths before it is looked at.
    int const spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv),
                                      const_cast<char* const*>(envp));
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    // The parent's writing end is closed by now. If it stayed open, a reader would never see the
    // end of the output, even after the child had exited.
    if (spawned != 0) {
        ::close(pipe_ends[0]);
        return std::nullopt;
    }
    // Both now belong to the caller, who has to close the descriptor and reap the process.
    return std::pair{pid, pipe_ends[0]};
}

// 8 * 1024 * 1024 as text, because head takes it as an argument; the size check in the collecting
// benchmark repeats it as a number.
constexpr char const* output_bytes = "8388608";

void BM_FrameCollectOutput(benchmark::State& state)
{
    boost::asio::io_context io;
    tarvex::child::ChildSpec child_spec;
    child_spec.program = "/usr/bin/head";
    child_spec.arguments = {"-c", output_bytes, "/dev/zero"};
    child_spec.standard_output = tarvex::child::StreamMode::Pipe;
    child_spec.standard_error = tarvex::child::StreamMode::Pipe;
    // The output cap is 16777216 bytes, twice the 8388608 the child writes, so the bound is in
    // force but is not reached.
    tarvex::child::CollectLimits const limits{.time = tarvex::test::time_net(std::chrono::seconds(60)),
                                              .output_cap = 16 << 20,
                                              .error_cap = 1 << 20,
                                              .end_bound = std::chrono::seconds(5)};
    for (auto _ : state) {
        auto const began = Clock::now();
        // Capturing the limits by reference is sound because run_child returns only after the
        // collection is over.
        auto collected = run_child(state, io, child_spec, [&limits](tarvex::child::Child& child) {
            return tarvex::child::collect_to_end(child, limits);
        });
        if (!collected)
            break;
        // Tested before the sample is recorded: output that is missing or short would make the
        // collection look faster than it is.
        if (!collected->output || collected->output->bytes.size() != 8388608) {
            state.SkipWithError("short output");
            break;
        }
        tarvex::benchmarks::record_sample(state, "bounded collection", began);
    }
}

void BM_PipeReadOutput(benchmark::State& state)
{
    char const* argv[] = {"/usr/bin/head", "-c", output_bytes, "/dev/zero", nullptr};
    char const* envp[] = {nullptr};
    for (auto _ : state) {
        auto const started = Clock::now();
        auto const spawned = spawn_into_pipe(argv, envp);
        if (!spawned) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        auto const [pid, read_end] = *spawned;
        std::string bytes;
        std::array<char, 64 * 1024> buffer{};
        // Reads until 0, the end of the output, or an error. This has to come before waitpid: a
        // child that fills the pipe blocks in its write, and waiting for its exit first would hang
        // both. With a buffer of 65536 bytes, 8388608 bytes take at least 128 reads.
        for (ssize_t got; (got = ::read(read_end, buffer.data(), buffer.size())) > 0;)
            bytes.append(buffer.data(), static_cast<std::size_t>(got));
        ::close(read_end);
        int status = 0;
        ::waitpid(pid, &status, 0);
        tarvex::benchmarks::record_sample(state, "read(2) to the end", started);
        benchmark::DoNotOptimize(bytes.size());
    }
}

// 8 MiB of eight-byte lines read a line at a time through the frame, alternated in one loop with
// the same output read with read(2) and split at each line break.
void BM_FrameReadShortLines(benchmark::State& state)
{
    boost::asio::io_context io;
    tarvex::child::ChildSpec child_spec;
    child_spec.program = "/bin/sh";
    // Each line is seven digits and a line break, 8 bytes, so 8388608 bytes make 1048576 lines,
    // the count checked below.
    child_spec.arguments = {"-c", std::string("yes 1234567 | head -c ") + output_bytes};
    // The shell finds yes and head through this path; the reference below is given the same one.
    child_spec.environment = {"PATH=/usr/bin:/bin"};
    child_spec.standard_output = tarvex::child::StreamMode::Pipe;
    for (auto _ : state) {
        auto began = Clock::now();
        auto lines = run_child(state, io, child_spec, [](tarvex::child::Child& child) -> boost::asio::awaitable<std::size_t> {
            std::size_t count = 0;
            while (true) {
                auto line = co_await child.read_line(tarvex::child::OutputStream::Standard);
                // Ends on a failed read as well as at the end of the output. An early failure
                // still shows, because the count then falls short of 1048576.
                if (!line || !*line)
                    break;
                benchmark::DoNotOptimize((*line)->data());
                ++count;
            }
            (void)co_await child.wait();
            co_return count;
        });
        if (!lines || *lines != 1048576) {
            state.SkipWithError("short output");
            break;
        }
        tarvex::benchmarks::record_sample(state, "lines through read_line", began);

        // The clock starts again for the reference, so its span includes building the script and
        // starting the shell, just as the span above includes its own start.
        began = Clock::now();
        std::string const script = std::string("yes 1234567 | head -c ") + output_bytes;
        char const* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        char const* envp[] = {"PATH=/usr/bin:/bin", nullptr};
        auto const spawned = spawn_into_pipe(argv, envp);
        if (!spawned) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        auto const [pid, read_end] = *spawned;
        // Carries an unfinished line from one read to the next. When a read ends after "123",
        // those bytes stay here and the next read completes them.
        std::string held;
        std::size_t count = 0;
        std::array<char, 64 * 1024> buffer{};
        for (ssize_t got; (got = ::read(read_end, buffer.data(), buffer.size())) > 0;) {
            held.append(buffer.data(), static_cast<std::size_t>(got));
            std::size_t start = 0;
            // With "1234567", a line break and "123" held, end is 7, the line is taken and start
            // becomes 8. The next search finds nothing, and "123" is left over.
            for (auto end = held.find('\n'); end != std::string::npos; end = held.find('\n', start)) {
                // A string of its own for each line, so the reference also pays for handing lines
                // out one by one.
                std::string line = held.substr(start, end - start);
                benchmark::DoNotOptimize(line.data());
                ++count;
                start = end + 1;
            }
            // Removes the finished lines once per read; erasing after each line would move the
            // remaining bytes thousands of times per buffer.
            held.erase(0, start);
        }
        ::close(read_end);
        int status = 0;
        ::waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(count);
        // read_line has already given this iteration its time, so the reference span goes only to
        // the printed pair.
        tarvex::benchmarks::keep_sample("lines split from read(2)", began);
    }
}

} // namespace

// Seven repetitions give the medians an odd number of runs to rest on, and only the aggregates are
// reported.
BENCHMARK(BM_FrameSpawnTrue)->UseManualTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_FrameSpawnTrueOwnScratch)->UseManualTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_PosixSpawnTrue)->UseManualTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_FrameCollectOutput)->UseManualTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_PipeReadOutput)->UseManualTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_FrameReadShortLines)->UseManualTime()->Repetitions(7)->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
    // The names must be those used in the loops above. The second pair compares with the plain
    // start from its own loop, not with the separate "child frame" samples, so both sides met the
    // same load.
    return tarvex::benchmarks::run_paired_benchmarks(argc, argv, tarvex::benchmarks::SampleUnit::Microseconds,
                                                     {{"child frame", "posix_spawn + waitpid"},
                                                      {"child frame, own scratch", "child frame, alternated"},
                                                      {"bounded collection", "read(2) to the end"},
                                                      {"lines through read_line", "lines split from read(2)"}});
}

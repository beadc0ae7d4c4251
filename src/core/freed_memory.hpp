#pragma once
// Giving freed memory back to the system. malloc keeps what a program frees for reuse, in the
// arena the memory came from: every thread that once built a large value of small pieces (a whole
// store read by a blocking job, an answer's tree) would keep its peak for ever, whichever thread
// freed it. Two things give it back:
// (1) The allocator's thresholds, fixed before the runtime's threads start: a block of
//     allocator_mapped_block_bytes or more is mapped apart and unmapped when freed (an answer's
//     text, a file read whole), and a large free leaves at most allocator_kept_top_bytes at the
//     top of its arena. glibc would raise both as large blocks are freed, to 32 MiB and 64 MiB
//     per arena, and malloc_trim never trims the top of a thread's arena.
// (2) The rule, which gives back the free memory inside every arena (malloc_trim) once the process
//     grew by return_freed_memory_after_bytes since the last return. Growth is the process's
//     resident size, which counts what every thread grew and a transparent huge page as the
//     2 MiB it holds (a thread's page faults count it as one page). The rule is asked where large
//     values are freed: at the end of every blocking job
//     (run_as_blocking_job, which post_blocking and run_blocking in async.hpp and each write of the
//     write actor go through), and at the end of the work whose answer was built elsewhere (a
//     command once its answer is written, a control request once its reply is: WorkMemory).

#include <chrono>
#include <cstdint>
#include <utility>

#include "core/scope_guard.hpp"

namespace tarvex {

inline constexpr int allocator_mapped_block_bytes = 1 << 20;
inline constexpr int allocator_kept_top_bytes = 128 << 10;
// A return costs a walk of the free lists (about 0.2 ms) and a few ms when it has tens of MB to
// give, far below what faulting this much in cost.
inline constexpr std::int64_t return_freed_memory_after_bytes = 16 << 20;
// Faulting in that much takes milliseconds: shorter work is not asked about it (the question is a
// system call, a large share of the shortest jobs), and its growth counts at the next long one.
inline constexpr std::chrono::microseconds return_freed_memory_after_work_time{500};

// The process's resident size in bytes, or -1 when it cannot be read (one read of a file kept
// open).
[[nodiscard]] std::int64_t process_resident_bytes();

// Fixes the allocator's thresholds (1); once per process, by the runtime.
void fix_allocator_thresholds();

// Whether the free memory is worth giving back: the process's resident size grew by
// return_freed_memory_after_bytes since the last return, or the asking thread faulted in that
// much since it last returned. A resident size below the last return's lowers the mark (a large
// block went back by itself), but only once a question sees it: a thread's own faults still count
// what a job built and freed on a process that had shrunk by itself meanwhile. They never count
// more than the resident size, and a huge page as one page.
[[nodiscard]] constexpr bool freed_memory_worth_returning(std::int64_t resident, std::int64_t resident_after_return,
                                                          std::int64_t thread_faulted_bytes)
{
    return resident - resident_after_return >= return_freed_memory_after_bytes ||
           thread_faulted_bytes >= return_freed_memory_after_bytes;
}

// Asks the rule now, and gives the free memory back when it says so. One return runs at a time: a
// caller that meets one under way leaves it to that one.
void return_freed_memory_when_grown();

// Gives the free memory back now (after set-up, whose working memory is gone) and counts the
// growth from here.
void return_freed_memory();

// How many times the memory was given back since the process started: for the tests and
// benchmarks that must know the rule was reached.
[[nodiscard]] std::uint64_t freed_memory_returns();

// A piece of work whose large values are freed where it ends, away from the job that built them: a
// command, whose answer's value and text go once the text is written, a control request once its
// reply is. A return the growth rule made while the work ran (at the end of its own blocking job,
// say) saw those values still held and counted them as the mark, so it is made once more at the
// end; otherwise the growth decides. A return made once more at another work's end is not one:
// it saw nothing grow. Work shorter than return_freed_memory_after_work_time costs a clock read.
class WorkMemory {
public:
    WorkMemory();
    // Call once the work's values are freed.
    void ended() const;

private:
    std::chrono::steady_clock::time_point started_;
    std::uint64_t growth_returns_at_start_;
};

namespace detail {
void end_blocking_job(std::chrono::steady_clock::time_point started);
} // namespace detail

// Runs `job` as one job of the blocking pool: the job, what it captured included, is gone before
// the rule is asked, so that what it held counts as freed. Gives what the job returns.
template <class F>
auto run_as_blocking_job(F&& job)
{
    ScopeGuard const ended([started = std::chrono::steady_clock::now()] { detail::end_blocking_job(started); });
    auto running = std::forward<F>(job); // destroyed before `ended` asks the rule
    return running();
}

} // namespace tarvex

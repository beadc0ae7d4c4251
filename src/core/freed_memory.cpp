#include "core/freed_memory.hpp"

#include <atomic>
#include <charconv>
#include <mutex>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tarvex {

namespace {

std::int64_t page_bytes()
{
    static std::int64_t const page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
    return page;
}

} // namespace

// The second figure of /proc/self/statm, in pages. The file is opened at the first question that
// can open it (a process out of descriptors asks again later) and stays open.
std::int64_t process_resident_bytes()
{
    static std::atomic<int> statm{-1};
    int descriptor = statm.load(std::memory_order_acquire);
    if (descriptor < 0) {
        descriptor = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
        if (descriptor < 0)
            return -1;
        int none = -1;
        if (!statm.compare_exchange_strong(none, descriptor, std::memory_order_acq_rel)) {
            ::close(descriptor);
            descriptor = none;
        }
    }
    char text[160];
    auto const got = ::pread(descriptor, text, sizeof text, 0);
    if (got <= 0)
        return -1;
    char const* const end = text + got;
    char const* at = text;
    while (at < end && *at != ' ')
        ++at; // past the whole size
    std::int64_t pages = 0;
    if (at == end || std::from_chars(at + 1, end, pages).ec != std::errc())
        return -1;
    return pages * page_bytes();
}

namespace {

// The resident size measured after the last return (the first question counts from an empty
// process), how many returns were made, and how many of them the growth rule made.
std::atomic<std::int64_t> resident_after_return{0};
std::atomic<std::uint64_t> returns{0};
std::atomic<std::uint64_t> growth_returns{0};
std::mutex returning; // held by the one return under way

// The page faults of the calling thread (one short call), and their count when the memory last
// went back from this thread.
std::int64_t thread_page_faults()
{
    struct rusage usage {};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0)
        return 0;
    return usage.ru_minflt + usage.ru_majflt;
}
thread_local std::int64_t faults_at_last_return = 0;

void give_back()
{
    ::malloc_trim(0);
    resident_after_return.store(process_resident_bytes(), std::memory_order_relaxed);
    returns.fetch_add(1, std::memory_order_relaxed);
    faults_at_last_return = thread_page_faults(); // the return's own faults are not growth
}

// Why a return is made: only one the growth rule made can have seen a piece of work's values
// still held. A return made again at another work's end saw nothing grow; counted, it would make
// the end of every work that overlaps it a return of its own, and so on while work overlaps.
enum class Because : std::uint8_t { Grown, MadeAgain };

void give_back_unless_under_way(Because because)
{
    std::unique_lock const lock(returning, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    give_back();
    if (because == Because::Grown)
        growth_returns.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

void fix_allocator_thresholds()
{
    static std::once_flag fixed;
    std::call_once(fixed, [] {
        ::mallopt(M_MMAP_THRESHOLD, allocator_mapped_block_bytes);
        ::mallopt(M_TRIM_THRESHOLD, allocator_kept_top_bytes);
        ::mallopt(M_MXFAST, 0);
    });
}

void return_freed_memory_when_grown()
{
    auto const resident = process_resident_bytes();
    if (resident < 0)
        return;
    auto mark = resident_after_return.load(std::memory_order_relaxed);
    if (resident < mark) {
        resident_after_return.store(resident, std::memory_order_relaxed);
        mark = resident;
    }
    auto const faulted = (thread_page_faults() - faults_at_last_return) * page_bytes();
    if (freed_memory_worth_returning(resident, mark, faulted))
        give_back_unless_under_way(Because::Grown);
}

void return_freed_memory()
{
    std::lock_guard const lock(returning);
    give_back();
}

std::uint64_t freed_memory_returns() { return returns.load(std::memory_order_relaxed); }

WorkMemory::WorkMemory()
    : started_(std::chrono::steady_clock::now()),
      growth_returns_at_start_(growth_returns.load(std::memory_order_relaxed))
{
}

void WorkMemory::ended() const
{
    if (std::chrono::steady_clock::now() - started_ < return_freed_memory_after_work_time)
        return;
    if (growth_returns.load(std::memory_order_relaxed) != growth_returns_at_start_)
        give_back_unless_under_way(Because::MadeAgain);
    else
        return_freed_memory_when_grown();
}

namespace detail {

void end_blocking_job(std::chrono::steady_clock::time_point started)
{
    if (std::chrono::steady_clock::now() - started >= return_freed_memory_after_work_time)
        return_freed_memory_when_grown();
}

} // namespace detail

} // namespace tarvex

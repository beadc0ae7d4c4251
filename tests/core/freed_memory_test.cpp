#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include <thread>

#include <sys/mman.h>

#include <boost/asio/use_future.hpp>

#include "core/async.hpp"
#include "core/freed_memory.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"

namespace tarvex {
namespace {

constexpr std::size_t piece_bytes = 64;
using Piece = std::unique_ptr<std::array<char, piece_bytes>>;

// A value of small pieces, as a parsed document is, and a piece made after it that outlives it:
// freed, the value cannot merge into its arena's top (which a large free gives back by itself)
// and stays among the arena's free chunks, as a value freed under a program's other data does.
struct Value {
    std::vector<Piece> pieces;
    Piece after;
};

Value value_of(std::size_t bytes)
{
    Value value;
    value.pieces.resize(bytes / piece_bytes);
    for (auto& piece : value.pieces) {
        piece = std::make_unique<std::array<char, piece_bytes>>();
        piece->fill('x');
    }
    value.after = std::make_unique<std::array<char, piece_bytes>>();
    return value;
}

// A region of transparent huge pages, touched: each fault makes 2 MiB resident where the machine
// gives huge pages (always, or on request as here).
class HugePages {
public:
    explicit HugePages(std::size_t bytes) : bytes_(bytes + huge_page)
    {
        mapped_ = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped_ == MAP_FAILED)
            return;
        auto const aligned = (reinterpret_cast<std::uintptr_t>(mapped_) + huge_page - 1) & ~(huge_page - 1);
        auto* start = reinterpret_cast<char*>(aligned);
        (void)::madvise(start, bytes, MADV_HUGEPAGE);
        for (std::size_t at = 0; at < bytes; at += 4096)
            start[at] = 'x';
    }
    ~HugePages()
    {
        if (mapped_ != MAP_FAILED)
            ::munmap(mapped_, bytes_);
    }
    HugePages(HugePages const&) = delete;
    HugePages& operator=(HugePages const&) = delete;

private:
    static constexpr std::size_t huge_page = 2 << 20;
    std::size_t bytes_;
    void* mapped_ = MAP_FAILED;
};

// The huge pages the process holds, from /proc/self/smaps_rollup.
std::size_t huge_page_bytes()
{
    auto const rollup = tarvex::testing::read_file("/proc/self/smaps_rollup");
    auto const at = rollup.find("\nAnonHugePages:");
    return at == std::string::npos ? 0 : std::strtoull(rollup.c_str() + at + 15, nullptr, 10) * 1024;
}

// The rule's rows: what a blocking job or a piece of work did, and whether its end gave the free
// memory back. The rule asks the process how much it grew, whichever thread grew it and however
// the kernel made the pages resident; a piece of work whose values a return saw still held is
// returned again once it ends.
TEST(FreedMemoryTest, WhatGrewSinceTheLastReturnGoesBackAtTheEndOfTheJobOrWork)
{
    if (!tarvex::testing::malloc_is_the_c_librarys)
        GTEST_SKIP() << "the sanitizer's allocator, not malloc, holds what is freed";
    Runtime runtime(2, 2);
    auto const blocking = [&](std::function<void()> job) {
        asio::co_spawn(runtime.io(), run_blocking(runtime, std::move(job)), asio::use_future).get();
    };
    std::size_t huge_pages_seen = 0;
    struct Row {
        char const* what;
        std::function<void()> run;
        bool returned;
        std::size_t held_at_mark = 0; // a block held when the mark is set, which the row frees
    };
    // What a row keeps to its end: the pieces made after its values.
    std::vector<Piece> kept;
    std::vector<char> held_at_mark;
    auto const sleeping_job = [&] {
        blocking([] { std::this_thread::sleep_for(return_freed_memory_after_work_time * 2); });
    };
    auto const freed_value = [&](std::size_t bytes) {
        auto value = value_of(bytes);
        kept.push_back(std::move(value.after));
    };
    Row const rows[] = {
        {"a job that built 32 MiB of small pieces and freed them", [&] { blocking([&] { freed_value(32 << 20); }); }, true},
        {"a job that grew by 4 MiB", [&] { blocking([&] { kept = std::move(value_of(4 << 20).pieces); }); }, false},
        // One fault a huge page: the job's thread faulted 16 times for these 32 MiB.
        {"a job whose 32 MiB of huge pages are still held at its end", [&] {
             std::unique_ptr<HugePages> held;
             blocking([&] {
                 held = std::make_unique<HugePages>(32 << 20);
                 huge_pages_seen = huge_page_bytes();
             });
         }, true},
        // The job is as long as one the rule asks about.
        {"a job after 32 MiB was built and freed on a thread outside the pool", [&] {
             freed_value(32 << 20);
             sleeping_job();
         }, true},
        // A block mapped apart goes back by itself when freed, and a question sees the process
        // smaller than at the last return: what grows after counts from there.
        {"a job after the process shrank by 64 MiB, then 32 MiB was built and freed outside the pool", [&] {
             std::vector<char>().swap(held_at_mark);
             sleeping_job();
             freed_value(32 << 20);
             sleeping_job();
         }, true, 64 << 20},
        // A command: its job's end returned what was free while its value was still held; the
        // value is freed where the answer is written, and the command's end returns it.
        {"work whose value a return saw held, freed before the work ended", [&] {
             WorkMemory const work;
             Value value;
             blocking([&] { value = value_of(32 << 20); });
             kept.push_back(std::move(value.after));
             value.pieces.clear();
             work.ended();
         }, true},
        {"work during which nothing was returned and the process did not grow", [&] {
             WorkMemory const work;
             sleeping_job();
             work.ended();
         }, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        held_at_mark.assign(row.held_at_mark, 'x');
        return_freed_memory(); // the mark is where the process stands now
        auto const before = tarvex::testing::resident_bytes();
        auto const returns = freed_memory_returns();
        row.run();
        auto const after = tarvex::testing::resident_bytes();
        // Where the kernel gives no huge pages, the huge-page row holds small pages, which the rule
        // counts the same.
        EXPECT_EQ(freed_memory_returns() > returns, row.returned)
            << "returns " << returns << " -> " << freed_memory_returns() << "; huge pages held " << huge_pages_seen;
        if (row.returned) {
            EXPECT_LT(after, before + (8 << 20)) << "resident " << before << " -> " << after;
        }
        kept.clear();
    }
}

// Commands that overlap: each one's end, made again for a return its work saw, falls inside the
// next one's work. Only a return the growth rule made saw a work's values held; one made again
// saw nothing grow, and counting it would make every end of the stream a return of its own.
TEST(FreedMemoryTest, AReturnMadeAgainAtTheEndOfOneWorkIsNoGrowthForTheWorkBesideIt)
{
    if (!tarvex::testing::malloc_is_the_c_librarys)
        GTEST_SKIP() << "the sanitizer's allocator, not malloc, holds what is freed";
    Runtime runtime(2, 2);
    std::vector<Piece> kept;
    return_freed_memory();
    auto earlier = std::make_unique<WorkMemory>();
    auto const before_growth = freed_memory_returns();
    // The first work's blocking job builds and frees a value: the growth rule gives it back.
    asio::co_spawn(runtime.io(), run_blocking(runtime, [&] { kept.push_back(value_of(32 << 20).after); }),
                   asio::use_future)
        .get();
    ASSERT_GT(freed_memory_returns(), before_growth) << "the growth rule made no return";
    for (int end = 0; end < 6; ++end) {
        SCOPED_TRACE("the end of work " + std::to_string(end));
        auto later = std::make_unique<WorkMemory>();
        std::this_thread::sleep_for(return_freed_memory_after_work_time * 2);
        auto const returns = freed_memory_returns();
        earlier->ended();
        // Only the first work saw the growth rule's return.
        EXPECT_EQ(freed_memory_returns() > returns, end == 0)
            << "returns " << returns << " -> " << freed_memory_returns();
        earlier = std::move(later);
    }
}

} // namespace
} // namespace tarvex

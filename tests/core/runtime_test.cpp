#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <array>
#include <memory>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "core/async.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"

namespace tarvex {
namespace {

asio::awaitable<Result<int>> halve(int value)
{
    if (value % 2 != 0)
        co_return std::unexpected(AppError::invalid_input("odd"));
    co_return value / 2;
}

asio::awaitable<Result<int>> quarter(Runtime& runtime, int value)
{
    auto on_pool = co_await run_blocking(runtime, [] { return std::this_thread::get_id(); });
    EXPECT_NE(on_pool, std::this_thread::get_id());
    auto first = co_await halve(value);
    auto half = CO_TRY(first);
    auto second = co_await halve(half);
    co_return CO_TRY(second);
}

// A job on the blocking pool that held much in small pieces (a parsed document's nodes) and freed
// it gives the pages back when it ends: malloc would keep them in the thread's arena, and each of
// the pool's threads would hold its own peak. Each round runs where the last left off.
TEST(RuntimeTest, WhatABlockingJobFreedGoesBackWhenItEnds)
{
    if (!tarvex::testing::malloc_is_the_c_librarys)
        GTEST_SKIP() << "the sanitizer's allocator, not malloc, holds what a job frees";
    Runtime runtime(2, 4);
    constexpr std::size_t pieces = 1 << 19; // 64 bytes each: 32 MiB in chunks malloc never merges
    auto const job = [] {
        std::vector<std::unique_ptr<std::array<char, 64>>> held(pieces);
        for (auto& piece : held) {
            piece = std::make_unique<std::array<char, 64>>();
            piece->fill('x');
        }
        return tarvex::testing::resident_bytes();
    };
    auto const run_job = [&] {
        return asio::co_spawn(runtime.io(), run_blocking(runtime, job), asio::use_future).get();
    };
    (void)run_job();
    for (int round = 0; round < 8; ++round) {
        auto const before = tarvex::testing::resident_bytes();
        auto const during = run_job();
        auto const after = tarvex::testing::resident_bytes();
        EXPECT_GT(during, before + (16 << 20)) << round;
        EXPECT_LT(after, before + (8 << 20)) << "round " << round << ": " << before << " -> " << during << " -> " << after;
    }
}

TEST(RuntimeTest, CoroutinesPropagateAndBlockingWorkRunsElsewhere)
{
    Runtime runtime(2, 2);
    for (auto [input, expected_ok] : {std::pair{8, true}, std::pair{6, false}}) {
        std::promise<Result<int>> done;
        asio::co_spawn(runtime.io(), quarter(runtime, input),
                       [&](std::exception_ptr, Result<int> result) { done.set_value(std::move(result)); });
        auto result = done.get_future().get();
        EXPECT_EQ(result.has_value(), expected_ok);
        if (expected_ok) {
            EXPECT_EQ(*result, 2);
        }
    }
}

// Twelve blocking jobs that each wait for all twelve to have started: they can only finish once
// every thread of the pool runs, and a pool that started with eight gets the other four from
// start_all_threads. The io threads held back serve the io_context as the first ones do.
TEST(RuntimeTest, ThreadsHeldBackAtStartServeOnceStarted)
{
    constexpr int jobs = 12;
    Runtime runtime(4, jobs, ThreadStart::TwoCoreUntilStarted);
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    std::atomic<int> finished = 0;
    for (int job = 0; job < jobs; ++job)
        asio::post(runtime.blocking_pool(), [&] {
            std::unique_lock lock(mutex);
            ++started;
            changed.notify_all();
            if (changed.wait_for(lock, tarvex::test::time_net(tarvex::testing::event_patience),
                                 [&] { return started == jobs; }))
                ++finished;
        });
    {
        // The two-core machine's blocking threads, all waiting; a ninth, were the held-back ones
        // running already, would start within moments.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, tarvex::test::time_net(tarvex::testing::event_patience), [&] { return started >= 8; });
        changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return started > 8; });
        EXPECT_EQ(started, 8);
    }
    runtime.start_all_threads();
    runtime.start_all_threads(); // once is enough; a second call adds nothing
    std::set<std::thread::id> io_threads;
    for (int i = 0; i < 64; ++i) {
        std::promise<std::thread::id> ran;
        asio::post(runtime.io(), [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ran.set_value(std::this_thread::get_id());
        });
        io_threads.insert(ran.get_future().get());
    }
    runtime.shutdown();
    EXPECT_EQ(finished.load(), jobs);
    EXPECT_LE(io_threads.size(), 4u);
    runtime.start_all_threads(); // after shutdown: nothing starts, nothing is left to join
}

// A handler that computes and never awaits holds its thread; the process's exit must not wait for
// it. Each row holds one pool's thread until the test lets it go, after the shutdown has answered.
// Let go, the handler ends as a late job does, posting to both pools through the runtime, which
// must still be there (what it posts never runs); the state it runs on outlives the runtime's
// object.
TEST(RuntimeTest, AShutdownWithABoundLeavesAComputingHandlerBehind)
{
    struct Row {
        char const* where;
        bool on_blocking_pool;
        bool computing;
    };
    Row const rows[] = {
        {"a worker thread", false, true},
        {"the blocking pool", true, true},
        {"nothing", false, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.where);
        auto release = std::make_shared<std::atomic<int>>(0);
        auto entered = std::make_shared<std::promise<void>>();
        auto posted = std::make_shared<std::promise<void>>();
        auto ended = std::make_shared<std::promise<void>>();
        auto ran_after = std::make_shared<std::atomic<int>>(0);
        bool stopped = false;
        {
            Runtime runtime(2, 2);
            auto compute = [&runtime, release, entered, posted, ended, ran_after] {
                entered->set_value();
                while (release->load() < 1)
                    std::this_thread::yield();
                asio::post(runtime.io(), [ran_after] { ++*ran_after; });
                asio::post(runtime.blocking_pool(), [ran_after] { ++*ran_after; });
                posted->set_value();
                while (release->load() < 2)
                    std::this_thread::yield();
                ended->set_value();
            };
            if (row.computing) {
                if (row.on_blocking_pool)
                    asio::post(runtime.blocking_pool(), compute);
                else
                    asio::post(runtime.io(), compute);
                entered->get_future().wait();
            }
            // A bound the idle threads keep on a busy machine; the computing rows run into it.
            stopped = runtime.shutdown(row.computing ? std::chrono::milliseconds(300) : std::chrono::milliseconds(30'000));
            if (row.computing) {
                EXPECT_FALSE(runtime.shutdown(std::chrono::milliseconds(0))) << "asked again, the handler still runs";
                release->store(1);
                posted->get_future().wait();
            }
        }
        EXPECT_EQ(stopped, !row.computing);
        if (row.computing) {
            release->store(2);
            ended->get_future().wait(); // the runtime's state outlived its object
            EXPECT_EQ(ran_after->load(), 0);
        }
    }
}

} // namespace
} // namespace tarvex

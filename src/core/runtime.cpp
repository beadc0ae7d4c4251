#include "core/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/freed_memory.hpp"

namespace tarvex {

namespace asio = boost::asio;

struct Runtime::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::thread_pool blocking;
    std::mutex threads_mutex; // guards the members below
    std::condition_variable thread_ended;
    std::vector<std::thread> workers;
    std::vector<std::thread> added_blocking; // attached to `blocking` after it was built
    unsigned workers_held_back = 0;
    unsigned blocking_held_back = 0;
    unsigned workers_ended = 0;
    bool blocking_ended = false;
    bool stopped = false;
    // A bounded shutdown left a handler running: the state is never destroyed (see ~Runtime).
    bool abandoned = false;

    explicit Impl(unsigned blocking_threads) : blocking(blocking_threads) {}

    void start_workers(unsigned count)
    {
        for (unsigned i = 0; i < count; ++i)
            workers.emplace_back([this] {
                io.run();
                std::lock_guard lock(threads_mutex);
                ++workers_ended;
                thread_ended.notify_all();
            });
    }
};

namespace {

unsigned threads_or_default(unsigned requested)
{
    return requested != 0 ? requested : std::max(2u, std::thread::hardware_concurrency());
}

// Blocking work waits on disks, networks, dialogs and the write actor's queue, so the pool is
// larger than the machine: on two cores, a held dialog must not stall every database read.
unsigned blocking_threads_or_default(unsigned requested)
{
    return requested != 0 ? requested : std::max(8u, 2 * std::thread::hardware_concurrency());
}

} // namespace

// What a two-core machine has by default.
constexpr unsigned two_core_workers = 2;
constexpr unsigned two_core_blocking = 8;

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads, ThreadStart start)
{
    fix_allocator_thresholds();
    auto workers = threads_or_default(worker_threads);
    auto blocking = blocking_threads_or_default(blocking_threads);
    unsigned first_workers = workers;
    unsigned first_blocking = blocking;
    if (start == ThreadStart::TwoCoreUntilStarted) {
        first_workers = std::min(workers, two_core_workers);
        first_blocking = std::min(blocking, two_core_blocking);
    }
    impl_ = std::make_unique<Impl>(first_blocking);
    impl_->workers_held_back = workers - first_workers;
    impl_->blocking_held_back = blocking - first_blocking;
    impl_->start_workers(first_workers);
}

void Runtime::start_all_threads()
{
    std::lock_guard lock(impl_->threads_mutex);
    if (impl_->stopped)
        return;
    impl_->start_workers(std::exchange(impl_->workers_held_back, 0));
    for (unsigned i = std::exchange(impl_->blocking_held_back, 0); i > 0; --i)
        impl_->added_blocking.emplace_back([impl = impl_.get()] { impl->blocking.attach(); });
}

Runtime::~Runtime()
{
    shutdown();
    bool abandoned = false;
    {
        std::lock_guard lock(impl_->threads_mutex);
        abandoned = impl_->abandoned;
    }
    if (abandoned) {
        // The handler left behind still runs on this state: it stays to the process end, in a
        // list that stays reachable, so that a leak check does not count what is kept on purpose.
        static auto* const kept = new std::vector<std::unique_ptr<Impl>>();
        static std::mutex kept_mutex;
        std::lock_guard keep(kept_mutex);
        kept->push_back(std::move(impl_));
    }
}

asio::io_context& Runtime::io() { return impl_->io; }

asio::thread_pool& Runtime::blocking_pool() { return impl_->blocking; }

void Runtime::shutdown()
{
    {
        std::lock_guard lock(impl_->threads_mutex);
        if (impl_->stopped)
            return;
        impl_->stopped = true; // no thread is added from here on
    }
    impl_->work.reset();
    impl_->io.stop();
    for (auto& worker : impl_->workers)
        if (worker.joinable())
            worker.join();
    impl_->blocking.stop();
    for (auto& thread : impl_->added_blocking)
        if (thread.joinable())
            thread.join();
    impl_->blocking.join();
}

bool Runtime::shutdown(std::chrono::milliseconds bound)
{
    auto const deadline = std::chrono::steady_clock::now() + bound;
    {
        std::lock_guard lock(impl_->threads_mutex);
        if (impl_->stopped)
            return !impl_->abandoned;
        impl_->stopped = true; // no thread is added from here on
    }
    impl_->work.reset();
    impl_->io.stop();
    impl_->blocking.stop();
    // The pool has no join with a bound: a thread of its own joins it and says when it has.
    std::thread blocking_joiner([impl = impl_.get()] {
        for (auto& thread : impl->added_blocking)
            thread.join();
        impl->blocking.join();
        std::lock_guard lock(impl->threads_mutex);
        impl->blocking_ended = true;
        impl->thread_ended.notify_all();
    });
    std::unique_lock lock(impl_->threads_mutex);
    bool const ended = impl_->thread_ended.wait_until(lock, deadline, [this] {
        return impl_->workers_ended == impl_->workers.size() && impl_->blocking_ended;
    });
    if (!ended) {
        // A handler still runs on the state: it stays, and so do the threads, to the process end.
        // This object keeps pointing at it, because the handler may still reach the pools through
        // it as it ends (a job posting its answer); what it posts then never runs.
        impl_->abandoned = true;
        lock.unlock();
        blocking_joiner.detach();
        for (auto& worker : impl_->workers)
            worker.detach();
        return false;
    }
    lock.unlock();
    blocking_joiner.join();
    for (auto& worker : impl_->workers)
        worker.join();
    return true;
}

} // namespace tarvex

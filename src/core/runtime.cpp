#include "core/runtime.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tarvex {

namespace asio = boost::asio;

struct Runtime::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::thread_pool blocking;
    std::vector<std::thread> workers;
    bool stopped = false;

    explicit Impl(unsigned blocking_threads) : blocking(blocking_threads) {}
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

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(blocking_threads_or_default(blocking_threads)))
{
    auto count = threads_or_default(worker_threads);
    for (unsigned i = 0; i < count; ++i)
        impl_->workers.emplace_back([this] { impl_->io.run(); });
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::io() { return impl_->io; }

asio::thread_pool& Runtime::blocking_pool() { return impl_->blocking; }

void Runtime::shutdown()
{
    if (impl_->stopped)
        return;
    impl_->stopped = true;
    impl_->work.reset();
    impl_->io.stop();
    for (auto& worker : impl_->workers)
        if (worker.joinable())
            worker.join();
    impl_->blocking.stop();
    impl_->blocking.join();
}

} // namespace tarvex

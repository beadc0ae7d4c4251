#include "core/async_shared_mutex.hpp"

// Every request first takes the turn (an AsyncMutex, first come first served). A reader counts
// itself in and gives the turn back at once; a writer keeps the turn, so later requests queue
// behind it, and waits until the readers already in have left. The last reader out signals the
// waiting writer through a one-slot channel; a writer re-checks the count after every signal, so
// a signal left over from a cancelled writer does no harm.

#include <mutex>

#include "core/async.hpp"
#include "core/wake_signal.hpp"

namespace tarvex {

struct AsyncSharedMutex::Impl {
    explicit Impl(Runtime& runtime) : turn(runtime), drained(runtime.io().get_executor()) {}

    AsyncMutex turn;
    std::mutex count_lock;
    std::size_t readers = 0;
    bool writer_waiting = false;
    WakeSignal drained;

    void leave()
    {
        std::lock_guard lock(count_lock);
        if (--readers == 0 && writer_waiting)
            drained.notify();
    }
};

AsyncSharedMutex::SharedGuard::SharedGuard(std::shared_ptr<Impl> owner) : owner_(std::move(owner)) {}

AsyncSharedMutex::SharedGuard& AsyncSharedMutex::SharedGuard::operator=(SharedGuard&& other) noexcept
{
    if (this != &other) {
        unlock();
        owner_ = std::move(other.owner_);
    }
    return *this;
}

AsyncSharedMutex::SharedGuard::~SharedGuard() { unlock(); }

void AsyncSharedMutex::SharedGuard::unlock()
{
    if (auto owner = std::move(owner_))
        owner->leave();
}

AsyncSharedMutex::AsyncSharedMutex(Runtime& runtime) : impl_(std::make_shared<Impl>(runtime)) {}

AsyncSharedMutex::~AsyncSharedMutex() = default;

asio::awaitable<Result<AsyncSharedMutex::SharedGuard>> AsyncSharedMutex::lock_shared()
{
    auto impl = impl_;
    auto turn = co_await impl->turn.lock();
    if (!turn)
        co_return std::unexpected(std::move(turn).error());
    {
        std::lock_guard lock(impl->count_lock);
        ++impl->readers;
    }
    co_return SharedGuard(std::move(impl));
}

asio::awaitable<Result<AsyncSharedMutex::Guard>> AsyncSharedMutex::lock()
{
    auto impl = impl_;
    auto turn = co_await impl->turn.lock();
    if (!turn)
        co_return std::unexpected(std::move(turn).error());
    for (;;) {
        {
            std::lock_guard lock(impl->count_lock);
            if (impl->readers == 0) {
                impl->writer_waiting = false;
                impl->drained.forget(); // a stale signal
                break;
            }
            impl->writer_waiting = true;
        }
        auto error = co_await impl->drained.wait();
        if (error) {
            std::lock_guard lock(impl->count_lock);
            impl->writer_waiting = false;
            co_return std::unexpected(AppError::internal("lock wait cancelled: " + error.message()));
        }
    }
    co_return Guard(std::move(*turn));
}

} // namespace tarvex

#include "core/async_mutex.hpp"

// The lock is a one-slot channel: sending takes the slot, receiving frees it. The channel keeps
// its waiting senders in arrival order and moves the first of them into the slot as soon as it
// is freed, so a newcomer can never overtake a waiter. A cancelled send is removed from the
// queue by the channel itself.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"

namespace tarvex {

struct AsyncMutex::Impl {
    explicit Impl(Runtime& runtime) : slot(runtime.io().get_executor(), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> slot;
};

AsyncMutex::Guard::Guard(std::shared_ptr<Impl> owner) : owner_(std::move(owner)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept
{
    if (this != &other) {
        unlock();
        owner_ = std::move(other.owner_);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock()
{
    if (auto owner = std::move(owner_))
        (void)owner->slot.try_receive([](boost::system::error_code) {});
}

AsyncMutex::AsyncMutex(Runtime& runtime) : impl_(std::make_shared<Impl>(runtime)) {}

AsyncMutex::~AsyncMutex() = default;

asio::awaitable<Result<AsyncMutex::Guard>> AsyncMutex::lock()
{
    // The frame keeps the channel alive while it waits, even if the mutex is dropped meanwhile.
    auto impl = impl_;
    auto [error] = co_await impl->slot.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
    if (error)
        co_return std::unexpected(AppError::internal("lock wait cancelled: " + error.message()));
    co_return Guard(std::move(impl));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock()
{
    if (!impl_->slot.try_send(boost::system::error_code{}))
        return std::nullopt;
    return Guard(impl_);
}

} // namespace tarvex

#include "core/oneshot.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::oneshot_detail {

namespace asio = boost::asio;

struct Signal::Waiter {
    asio::any_completion_handler<void()> handler;
};

namespace {

// Never inline: the waiter resumes on its own executor, not on the thread that fires.
void resume(asio::any_completion_handler<void()> handler)
{
    auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::blocking.never);
    executor.execute([handler = std::move(handler)]() mutable { std::move(handler)(); });
}

} // namespace

Signal::Signal() = default;
Signal::~Signal() = default;

void Signal::fire()
{
    std::unique_lock lock(mutex_);
    fired_ = true;
    auto waiter = std::move(waiter_);
    lock.unlock();
    if (waiter)
        resume(std::move(waiter->handler));
}

asio::awaitable<void> Signal::wait()
{
    co_await asio::async_initiate<asio::use_awaitable_t<> const, void()>(
        [this](auto handler) {
            std::unique_lock lock(mutex_);
            if (fired_) {
                lock.unlock();
                resume(std::move(handler));
                return;
            }
            waiter_ = std::make_unique<Waiter>(Waiter{std::move(handler)});
        },
        asio::use_awaitable);
}

} // namespace tarvex::oneshot_detail

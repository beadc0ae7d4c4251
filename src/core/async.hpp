#pragma once
// Coroutine helpers on the shared runtime. Include only in .cpp files: it brings in Asio.

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace tarvex {

namespace asio = boost::asio;

// Runs a blocking function on the blocking pool and resumes the caller on its own executor.
// Not a coroutine itself: g++ 12 mishandles closures taken by value as coroutine parameters.
// Callers: g++ 12 also destroys temporaries inside a co_await expression twice, so a closure
// that owns values is built into a named local first, or captures the caller's locals by
// reference (the caller's frame outlives the call).
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(Runtime& runtime, F function)
{
    using R = std::invoke_result_t<F>;
    auto& pool = runtime.blocking_pool();
    if constexpr (std::is_void_v<R>) {
        return asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [&pool](auto handler, F work) {
                asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
                    work();
                    auto executor = asio::get_associated_executor(handler);
                    asio::post(executor, std::move(handler));
                });
            },
            asio::use_awaitable, std::move(function));
    } else {
        return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
            [&pool](auto handler, F work) {
                asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
                    auto executor = asio::get_associated_executor(handler);
                    asio::post(executor, [handler = std::move(handler), result = work()]() mutable {
                        std::move(handler)(std::move(result));
                    });
                });
            },
            asio::use_awaitable, std::move(function));
    }
}

// Spawns a task whose failure is reported in one place: a WARN event naming the task.
inline void spawn_reported(Runtime& runtime, std::string task_name, asio::awaitable<Result<void>> task)
{
    asio::co_spawn(runtime.io(), std::move(task),
                   [name = std::move(task_name)](std::exception_ptr thrown, Result<void> result) {
                       if (thrown) {
                           log::error("tarvex::runtime", "background task threw", {{"task", name}});
                           return;
                       }
                       if (!result)
                           log::warn("tarvex::runtime", "background task failed",
                                     {{"task", name},
                                      {"kind", app_error_kind_name(result.error())},
                                      {"error", log::Formatted{format_app_error(result.error())}}});
                   });
}

// A deadline for a wait that cannot be cancelled through Asio (an HTTP stream's next piece):
// when it passes, the stop source is requested, which ends the wait (the transfer was opened with
// its token). The handler holds only shared state, so it may run after the waiter moved on.
class StopTimer {
public:
    StopTimer(asio::any_io_executor executor, std::shared_ptr<std::stop_source> stop, std::chrono::steady_clock::duration limit)
        : timer_(std::move(executor), limit), fired_(std::make_shared<std::atomic<bool>>(false))
    {
        timer_.async_wait([stop = std::move(stop), fired = fired_](boost::system::error_code error) {
            if (error)
                return;
            fired->store(true);
            stop->request_stop();
        });
    }
    ~StopTimer() { timer_.cancel(); }
    StopTimer(StopTimer const&) = delete;
    StopTimer& operator=(StopTimer const&) = delete;

    // Whether the deadline passed (and the stop was requested).
    [[nodiscard]] bool fired() const { return fired_->load(); }

private:
    asio::steady_timer timer_;
    std::shared_ptr<std::atomic<bool>> fired_;
};

} // namespace tarvex

#pragma once
// Coroutine helpers on the shared runtime. Include only in .cpp files: it brings in Asio.

#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/freed_memory.hpp"
#include "core/log.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace tarvex {

namespace asio = boost::asio;

// Posts `job` to the blocking pool as one of its jobs (run_as_blocking_job): the freed-memory
// rule is asked once the job and what it captured are gone. Every job of the pool goes through
// here or run_blocking.
template <class F>
void post_blocking(Runtime& runtime, F job)
{
    asio::post(runtime.blocking_pool(), [job = std::move(job)]() mutable { run_as_blocking_job(std::move(job)); });
}

// Runs a blocking function on the blocking pool as one of its jobs and resumes the caller on its
// own executor. Not a coroutine itself: g++ 12 mishandles closures taken by value as coroutine
// parameters. Callers: g++ 12 also destroys temporaries inside a co_await expression twice, so a
// closure that owns values is built into a named local first, or captures the caller's locals by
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
                    run_as_blocking_job(std::move(work));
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
                    auto result = run_as_blocking_job(std::move(work));
                    asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                    });
                });
            },
            asio::use_awaitable, std::move(function));
    }
}

// Awaitable operators (`a || b`, `a && b`) start their branches on the awaiting coroutine's
// executor and cancel the branches that lost from the thread the winner finished on. On the
// runtime's several io threads that races with a losing branch's own completion (Asio's parallel
// groups assume a strand): a freed cancellation slot is written. Awaiting a group through
// `serialized` runs it, its branches and their cancellation on one strand.
//
// A coroutine already on a strand awaits the group where it is: hopping to a second strand would
// put a posted cancellation between the two, which Asio 1.81 can deliver after the hop's own
// state is gone.
inline bool runs_on_strand(asio::any_io_executor const& executor)
{
    return executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
           executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

namespace detail {

// co_spawn keeps a spawned task's value in a default-constructed slot, which a group's variant
// of results may not have.
template <class T>
asio::awaitable<std::optional<T>> in_optional(asio::awaitable<T> task)
{
    auto value = co_await std::move(task);
    co_return std::optional<T>(std::move(value));
}

} // namespace detail

template <class T>
asio::awaitable<T> serialized(asio::awaitable<T> group)
{
    auto executor = co_await asio::this_coro::executor;
    if constexpr (std::is_void_v<T>) {
        if (runs_on_strand(executor))
            co_await std::move(group);
        else
            co_await asio::co_spawn(asio::make_strand(executor), std::move(group), asio::use_awaitable);
    } else {
        if (runs_on_strand(executor)) {
            auto value = co_await std::move(group);
            co_return value;
        }
        auto value = co_await asio::co_spawn(asio::make_strand(executor), detail::in_optional(std::move(group)),
                                             asio::use_awaitable);
        co_return std::move(*value);
    }
}

// What an exception that ended a task says of itself ("unknown fault" when it is no
// std::exception), for the failure text of a task that ended abnormally.
inline std::string exception_text(std::exception_ptr const& thrown)
{
    try {
        std::rethrow_exception(thrown);
    } catch (std::exception const& error) {
        return error.what();
    } catch (...) {
        return "unknown fault";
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

// A stall watchdog for waits that cannot be cancelled through Asio (an HTTP stream's next piece):
// when no restart() came for `limit`, the stop source is requested, which ends the wait (the
// transfer was opened with its token). Restarting is one atomic store, so a stream of many small
// pieces costs no timer work; the timer wakes at most once a limit. pause() holds it while the
// caller does something that must not count (waiting for its reader).
// (1) The timer is touched only on its strand; the handlers hold the shared state, so they may run
//     after the watchdog is gone.
class StallWatchdog {
public:
    StallWatchdog(asio::any_io_executor executor, std::shared_ptr<std::stop_source> stop,
                  std::chrono::steady_clock::duration limit)
        : shared_(std::make_shared<Shared>(std::move(executor), std::move(stop), limit))
    {
        restart();
        asio::post(shared_->strand, [shared = shared_] { arm(shared); });
    }
    ~StallWatchdog()
    {
        shared_->ended.store(true);
        asio::post(shared_->strand, [shared = shared_] { shared->timer.cancel(); }); // (1)
    }
    StallWatchdog(StallWatchdog const&) = delete;
    StallWatchdog& operator=(StallWatchdog const&) = delete;

    // The limit counts from now.
    void restart() { shared_->deadline.store(now_ns() + shared_->limit); }
    // Nothing counts until the next restart().
    void pause() { shared_->deadline.store(std::numeric_limits<std::int64_t>::max()); }
    // Whether the limit passed (and the stop was requested).
    [[nodiscard]] bool fired() const { return shared_->fired.load(); }

private:
    struct Shared {
        Shared(asio::any_io_executor executor, std::shared_ptr<std::stop_source> stop_, std::chrono::steady_clock::duration limit_)
            : strand(asio::make_strand(std::move(executor))), timer(strand), stop(std::move(stop_)),
              limit(std::chrono::duration_cast<std::chrono::nanoseconds>(limit_).count())
        {
        }
        asio::strand<asio::any_io_executor> strand;
        asio::steady_timer timer;
        std::shared_ptr<std::stop_source> stop;
        std::int64_t const limit;
        std::atomic<std::int64_t> deadline{0};
        std::atomic<bool> fired{false};
        std::atomic<bool> ended{false};
    };

    static std::int64_t now_ns()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // On the strand: fire when the deadline has passed, else sleep until it (or a limit, while paused).
    static void arm(std::shared_ptr<Shared> const& shared)
    {
        if (shared->ended.load())
            return;
        auto now = now_ns();
        auto deadline = shared->deadline.load();
        if (deadline <= now) {
            shared->fired.store(true);
            shared->stop->request_stop();
            return;
        }
        auto wait = std::min(deadline - now, shared->limit);
        shared->timer.expires_after(std::chrono::nanoseconds(wait));
        shared->timer.async_wait(asio::bind_executor(shared->strand, [shared](boost::system::error_code error) {
            if (!error)
                arm(shared);
        }));
    }

    std::shared_ptr<Shared> shared_;
};

} // namespace tarvex

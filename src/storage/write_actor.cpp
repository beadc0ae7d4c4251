// The write actor: one task that owns the only write connection and runs the commands one at a
// time, in the order in which they entered the queue.
// (1) Only the actor task touches the write connection.
// (2) A command runs to its end (reply sent) before the next one is taken.
// (3) Every command starts outside a transaction: a command that leaves one open (a refused
//     COMMIT) is rolled back before the next one runs (see execute_command).

#include "storage/write_actor.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/freed_memory.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tarvex::storage {

namespace asio = boost::asio;

namespace detail {

namespace {

constexpr std::string_view actor_target = "tarvex::storage::write_actor";

// Signals the end of the actor task when the coroutine frame that owns it is destroyed,
// whether the loop ended or the runtime dropped the task.
struct ExitSignal {
    std::shared_ptr<std::promise<void>> promise;
    ExitSignal(std::shared_ptr<std::promise<void>> p) : promise(std::move(p)) {}
    ExitSignal(ExitSignal&& other) noexcept = default;
    ExitSignal(ExitSignal const&) = delete;
    ~ExitSignal()
    {
        if (promise)
            promise->set_value();
    }
};

asio::awaitable<void> run_write_actor(WriteReceiver queue, Connection connection,
                                     [[maybe_unused]] ExitSignal signal)
{
    log::info(actor_target, "write-actor 启动");
    for (;;) {
        auto received = co_await queue.receive();
        if (!received)
            break;
        // Each command is a job of the blocking pool like any other, and it goes with its job: a
        // large write gives back what it held.
        run_as_blocking_job([&connection, command = std::move(*received)]() mutable { execute_command(connection, command); });
    }
    log::info(actor_target, "write-actor 退出");
    // Close the connection before the end is signalled, so a reopen sees a released file.
    { auto closing = std::move(connection); }
}

} // namespace

std::shared_future<void> spawn_write_actor(Runtime& runtime, WriteReceiver queue, Connection connection)
{
    auto promise = std::make_shared<std::promise<void>>();
    std::shared_future<void> ended = promise->get_future().share();
    // The receiving side lives in the task's frame: a throw drops it, and later writers learn that
    // the actor is gone instead of waiting for it.
    asio::co_spawn(runtime.blocking_pool().get_executor(),
                   run_write_actor(std::move(queue), std::move(connection), ExitSignal(std::move(promise))),
                   [](std::exception_ptr thrown) {
                       if (thrown)
                           log::error(actor_target, "write-actor 异常退出");
                   });
    return ended;
}

} // namespace detail

} // namespace tarvex::storage

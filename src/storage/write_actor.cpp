// The write actor: one task that owns the only write connection and runs the commands one at a
// time, in the order in which they entered the queue.
// (1) Only the actor task touches the write connection.
// (2) A command runs to its end (reply sent) before the next one is taken.
// (3) Every command starts outside a transaction: a command that leaves one open (a refused
//     COMMIT) is rolled back before the next one runs (see execute_command).

#include "storage/write_actor.hpp"

#include <exception>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tarvex::storage {

namespace asio = boost::asio;

namespace {

constexpr std::string_view actor_target = "tarvex::storage::write_actor";

// Runs a completion handler on its own executor with the given value.
template <class Handler, class Value>
void complete(Handler handler, Value value)
{
    // Never inline: the waiter resumes on its own executor, not on the thread that completes it.
    auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::blocking.never);
    executor.execute([handler = std::move(handler), value = std::move(value)]() mutable {
        std::move(handler)(std::move(value));
    });
}

} // namespace

// ---- The queue ----

namespace detail {

asio::awaitable<bool> WriteQueue::push(WriteCommand command)
{
    co_return co_await asio::async_initiate<asio::use_awaitable_t<> const, void(bool)>(
        [this, &command](auto handler) { start_push(command, PushHandler(std::move(handler))); },
        asio::use_awaitable);
}

void WriteQueue::start_push(WriteCommand& command, PushHandler handler)
{
    std::unique_lock lock(mutex_);
    if (closed_) {
        lock.unlock();
        // Dropping the command drops its reply sender, which closes the reply channel.
        { auto dropped = std::move(command); }
        complete(std::move(handler), false);
        return;
    }
    if (waiting_pop_) {
        auto receiver = std::move(*waiting_pop_);
        waiting_pop_.reset();
        lock.unlock();
        complete(std::move(receiver), std::optional<WriteCommand>(std::move(command)));
        complete(std::move(handler), true);
        return;
    }
    if (items_.size() < capacity_ && waiting_pushes_.empty()) {
        items_.push_back(std::move(command));
        lock.unlock();
        complete(std::move(handler), true);
        return;
    }
    waiting_pushes_.push_back(WaitingPush{std::move(command), std::move(handler)});
}

asio::awaitable<std::optional<WriteCommand>> WriteQueue::pop()
{
    co_return co_await asio::async_initiate<asio::use_awaitable_t<> const, void(std::optional<WriteCommand>)>(
        [this](auto handler) { start_pop(PopHandler(std::move(handler))); }, asio::use_awaitable);
}

void WriteQueue::start_pop(PopHandler handler)
{
    std::unique_lock lock(mutex_);
    if (!items_.empty()) {
        std::optional<WriteCommand> next(std::move(items_.front()));
        items_.pop_front();
        // Room again: the longest-waiting writer moves into the queue.
        std::optional<PushHandler> admitted;
        if (!waiting_pushes_.empty()) {
            items_.push_back(std::move(waiting_pushes_.front().command));
            admitted.emplace(std::move(waiting_pushes_.front().handler));
            waiting_pushes_.pop_front();
        }
        lock.unlock();
        if (admitted)
            complete(std::move(*admitted), true);
        complete(std::move(handler), std::move(next));
        return;
    }
    if (closed_) {
        lock.unlock();
        complete(std::move(handler), std::optional<WriteCommand>{});
        return;
    }
    waiting_pop_.emplace(std::move(handler));
}

void WriteQueue::close()
{
    std::unique_lock lock(mutex_);
    if (closed_)
        return;
    closed_ = true;
    auto refused = std::move(waiting_pushes_);
    waiting_pushes_.clear();
    std::optional<PopHandler> receiver;
    if (items_.empty() && waiting_pop_) {
        receiver.emplace(std::move(*waiting_pop_));
        waiting_pop_.reset();
    }
    lock.unlock();
    for (auto& waiting : refused) {
        { auto dropped = std::move(waiting.command); }
        complete(std::move(waiting.handler), false);
    }
    if (receiver)
        complete(std::move(*receiver), std::optional<WriteCommand>{});
}

// ---- The actor ----

namespace {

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

asio::awaitable<void> run_write_actor(std::shared_ptr<WriteQueue> queue, Connection connection,
                                     [[maybe_unused]] ExitSignal signal)
{
    log::info(actor_target, "write-actor 启动");
    for (;;) {
        auto command = co_await queue->pop();
        if (!command)
            break;
        execute_command(connection, *command);
    }
    log::info(actor_target, "write-actor 退出");
    // Close the connection before the end is signalled, so a reopen sees a released file.
    { auto closing = std::move(connection); }
}

} // namespace

std::shared_future<void> spawn_write_actor(Runtime& runtime, std::shared_ptr<WriteQueue> queue, Connection connection)
{
    auto promise = std::make_shared<std::promise<void>>();
    std::shared_future<void> ended = promise->get_future().share();
    auto held = queue;
    asio::co_spawn(runtime.blocking_pool().get_executor(),
                   run_write_actor(std::move(queue), std::move(connection), ExitSignal(std::move(promise))),
                   [held](std::exception_ptr thrown) {
                       if (!thrown)
                           return;
                       log::error(actor_target, "write-actor 异常退出");
                       // Later writers learn that the actor is gone instead of waiting for it.
                       held->close();
                   });
    return ended;
}

} // namespace detail

} // namespace tarvex::storage

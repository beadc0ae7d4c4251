/*
 * Ends the process tree of a stdio server, and runs tasks that can be aborted or awaited for a
 * bounded time. The kill paths that mind `killed_` set it with an atomic exchange, so of several
 * callers one spawns the tree end on the strand and the others return at once. A BackgroundTask
 * shares its state with the completion handler of the spawned coroutine, which sets `done` and
 * wakes whoever waits in wait_for.
 */
#include "mcp/client/process_tree_guard.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/child_process.hpp"

namespace tarvex::mcp::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The child comes by value: the coroutine's frame owns a share of it, so a tree end can finish
// after the guard that spawned it is destroyed.
asio::awaitable<Result<void>> end_tree(std::shared_ptr<child::Child> child)
{
    auto ended = co_await child->end_tree(tree_end_bound);
    if (!ended)
        co_return std::unexpected(ended.error());
    co_return Result<void>{};
}

} // namespace

ProcessTreeGuard::ProcessTreeGuard(std::shared_ptr<child::Child> child, asio::any_io_executor strand)
    : child_(std::move(child)), strand_(std::move(strand)), pid_(child_->pid())
{
}

ProcessTreeGuard::~ProcessTreeGuard() { kill_detached(); }

asio::awaitable<Result<void>> ProcessTreeGuard::kill_process_tree()
{
    co_return co_await asio::co_spawn(strand_, end_tree(child_), asio::use_awaitable);
}

asio::awaitable<Result<void>> ProcessTreeGuard::terminate()
{
    if (killed_.exchange(true))
        co_return Result<void>{};
    auto ended = co_await kill_process_tree();
    if (!ended)
        killed_.store(false);
    co_return ended;
}

asio::awaitable<void> ProcessTreeGuard::terminate_quietly()
{
    if (killed_.exchange(true))
        co_return;
    (void)co_await kill_process_tree();
}

void ProcessTreeGuard::kill_detached()
{
    if (!killed_.exchange(true))
        asio::co_spawn(strand_, end_tree(child_), asio::detached);
}

struct BackgroundTask::State {
    explicit State(asio::any_io_executor executor) : strand(executor), ended(std::move(executor)) {}
    asio::any_io_executor strand;
    asio::cancellation_signal signal; // on the strand
    asio::steady_timer ended;         // cancelled when the task ends
    bool done = false;                // on the strand
};

std::shared_ptr<BackgroundTask> BackgroundTask::spawn(asio::any_io_executor strand, asio::awaitable<void> task)
{
    auto state = std::make_shared<State>(strand);
    // Never due by itself, so a wait on it ends through the completion handler's cancel or the
    // waiter's own cancellation.
    state->ended.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                       state->done = true;
                       state->ended.cancel();
                   }));
    return std::shared_ptr<BackgroundTask>(new BackgroundTask(state));
}

BackgroundTask::~BackgroundTask() = default;

void BackgroundTask::abort()
{
    // The signal is used on the strand only, and `done` is read there too, so a task that has
    // ended is not signalled.
    asio::post(state_->strand, [state = state_] {
        if (!state->done)
            state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool BackgroundTask::done() const { return state_->done; }

asio::awaitable<bool> BackgroundTask::wait_for(std::chrono::milliseconds bound)
{
    auto state = state_;
    // Needed before the wait: the cancel came when the task ended and would not wake a wait begun
    // later, which would last the whole bound.
    if (state->done)
        co_return true;
    asio::steady_timer timer(state->strand, bound);
    (void)co_await serialized(state->ended.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return state->done;
}

} // namespace tarvex::mcp::client

#pragma once
// The guard of a stdio MCP server's process tree, shared by the stdio transport and the
// connection object. Of the terminations that go through it only the first runs the tree end
// (core's end_tree: the group, then every descendant under /proc); a failed one clears the flag
// so that a later request tries again. A tree that is gone already counts as ended.

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tarvex::child {
class Child;
}

namespace tarvex::mcp::client {

// How long the tree end waits for each process it killed.
inline constexpr std::chrono::milliseconds tree_end_bound{5000};

class ProcessTreeGuard {
public:
    // `strand` is the connection's: the child's handle is used from it only.
    ProcessTreeGuard(std::shared_ptr<child::Child> child, boost::asio::any_io_executor strand);
    // Ends the tree without waiting unless a termination already ran.
    ~ProcessTreeGuard();
    ProcessTreeGuard(ProcessTreeGuard const&) = delete;
    ProcessTreeGuard& operator=(ProcessTreeGuard const&) = delete;

    [[nodiscard]] int pid() const { return pid_; }
    [[nodiscard]] bool killed() const { return killed_.load(); }

    // Ends the tree once; clears `killed` again when that fails.
    [[nodiscard]] boost::asio::awaitable<Result<void>> terminate();
    // Ends the tree once; `killed` stays set whatever the outcome.
    [[nodiscard]] boost::asio::awaitable<void> terminate_quietly();
    // Starts the tree end without waiting for it.
    void kill_detached();
    // The child was seen to end in close's last stage.
    void mark_killed() { killed_.store(true); }
    // The tree end itself, without looking at or changing `killed`.
    [[nodiscard]] boost::asio::awaitable<Result<void>> kill_process_tree();

private:
    std::shared_ptr<child::Child> child_;
    boost::asio::any_io_executor strand_;
    int pid_;
    std::atomic<bool> killed_{false};
};

// A task spawned on a strand that can be aborted, or awaited for a bounded time.
class BackgroundTask {
public:
    [[nodiscard]] static std::shared_ptr<BackgroundTask> spawn(boost::asio::any_io_executor strand,
                                                               boost::asio::awaitable<void> task);
    ~BackgroundTask();
    // Asks the task to stop at its next wait; it ends soon after.
    void abort();
    // True when the task ended within `bound`. Call it on the strand.
    [[nodiscard]] boost::asio::awaitable<bool> wait_for(std::chrono::milliseconds bound);
    [[nodiscard]] bool done() const;

    struct State;

private:
    explicit BackgroundTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

} // namespace tarvex::mcp::client

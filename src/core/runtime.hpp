#pragma once
// The shared asynchronous runtime: one io_context run by a pool of threads for tasks, timers
// and sockets, and a separate blocking pool for SQLite, file work and HTTP transfers.

#include <chrono>
#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
} // namespace boost::asio

namespace tarvex {

// How many of their threads the pools start with. A new process that starts dozens of idle
// threads gets a smaller share of a busy machine for a while (the scheduler counts a new thread
// as busy until it has slept some time), so the program starts on the threads a two-core
// machine would have and adds the rest once it has started.
enum class ThreadStart { All, TwoCoreUntilStarted };

class Runtime {
public:
    // Zero means "as many as the machine has cores" (at least two).
    explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 0, ThreadStart start = ThreadStart::All);
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    [[nodiscard]] boost::asio::io_context& io();
    [[nodiscard]] boost::asio::thread_pool& blocking_pool();

    // Starts the threads that ThreadStart::TwoCoreUntilStarted held back; once, and never after
    // shutdown.
    void start_all_threads();

    // Stops both pools and joins their threads; queued work that has not started is dropped.
    void shutdown();
    // The same, waiting at most `bound` for the threads to end. False when one is still in a
    // handler (a command that computes and never awaits): the threads are left to run and the
    // runtime's state to the process end, which the caller then brings about. While this object
    // lives, that handler may still reach both pools through it (what it posts never runs); its
    // end leaves the state to the process end.
    [[nodiscard]] bool shutdown(std::chrono::milliseconds bound);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tarvex

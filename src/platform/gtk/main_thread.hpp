#pragma once
// Work handed to the GTK thread from any thread. GTK and WebKit may only be touched on the
// thread that runs the GTK loop; every other thread posts there and, if it needs an answer,
// waits for it with a deadline, so that a stopped or blocked loop cannot hang a runtime thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace tarvex::gtk {

// How long a runtime thread waits for the GTK thread before giving up on a window operation.
inline constexpr std::chrono::seconds main_thread_answer_timeout{10};

class MainThread {
public:
    // The calling thread becomes the GTK thread.
    MainThread();

    [[nodiscard]] bool is_current() const { return std::this_thread::get_id() == state_->thread; }
    [[nodiscard]] bool stopped() const { return state_->stopped.load(); }
    // After stop, posted work is dropped and calls answer none at once.
    void stop() const { state_->stopped.store(true); }

    // Runs the task on the GTK thread later, in posting order. Dropped once stopped.
    void post(std::function<void()> task) const;

    // Runs the task on the GTK thread (directly when already there) and gives its value; none
    // when the loop has stopped or the deadline (none: no deadline) passed first.
    template <class T>
    [[nodiscard]] std::optional<T> call(std::function<T()> task,
                                        std::optional<std::chrono::milliseconds> deadline = main_thread_answer_timeout) const
    {
        if (is_current())
            return task();
        if (stopped())
            return std::nullopt;
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        post([promise, task = std::move(task)] { promise->set_value(task()); });
        if (deadline) {
            auto const until = std::chrono::steady_clock::now() + *deadline;
            while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
                if (stopped() || std::chrono::steady_clock::now() >= until)
                    return std::nullopt;
            }
        } else {
            while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
                if (stopped())
                    return std::nullopt;
        }
        return future.get();
    }

private:
    struct State {
        std::thread::id thread;
        std::atomic<bool> stopped{false};
    };
    std::shared_ptr<State> state_;
};

} // namespace tarvex::gtk

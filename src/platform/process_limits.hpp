#pragma once
// Limits of the program's own process.

#include <cstdint>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>

#include "core/result.hpp"

namespace tarvex::platform {

// Raises the soft limit on open descriptors to the hard limit and gives the new soft limit. The
// program holds a socket per control connection and pipes per child, and the usual soft limit
// of 1024 is far below what the system grants when asked.
[[nodiscard]] Result<std::uint64_t> raise_descriptor_limit();

// The soft limit the program started with, once raise_descriptor_limit has raised it; 0 before.
// Children get it back: a program of theirs that uses select() breaks past 1024 descriptors.
[[nodiscard]] std::uint64_t original_descriptor_limit() noexcept;

// The nice value of the threads that run_at_low_priority starts.
inline constexpr int low_priority_nice = 10;

// Gives the calling thread the nice value low_priority_nice (never a higher priority than it
// has); false when the system refused.
bool lower_this_thread_priority() noexcept;

// Runs `work` on a thread of its own at low priority, waits for it and gives its result; what it
// throws is thrown here. For seconds of CPU-bound work that must not take the CPU from what the
// user waits for: a thread's priority cannot be raised back without privilege, so the work gets
// a thread that ends with it.
template <class F>
std::invoke_result_t<F&> run_at_low_priority(F& work)
{
    using R = std::invoke_result_t<F&>;
    std::exception_ptr thrown;
    if constexpr (std::is_void_v<R>) {
        std::thread([&] {
            (void)lower_this_thread_priority();
            try {
                work();
            } catch (...) {
                thrown = std::current_exception();
            }
        }).join();
        if (thrown)
            std::rethrow_exception(thrown);
    } else {
        std::optional<R> result;
        std::thread([&] {
            (void)lower_this_thread_priority();
            try {
                result.emplace(work());
            } catch (...) {
                thrown = std::current_exception();
            }
        }).join();
        if (thrown)
            std::rethrow_exception(thrown);
        return std::move(*result);
    }
}

} // namespace tarvex::platform

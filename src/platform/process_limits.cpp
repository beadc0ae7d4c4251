#include "platform/process_limits.hpp"

#include <atomic>
#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

namespace tarvex::platform {
namespace {

std::atomic<std::uint64_t> started_with{0};

} // namespace

std::uint64_t original_descriptor_limit() noexcept { return started_with.load(std::memory_order_relaxed); }

Result<std::uint64_t> raise_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    if (limit.rlim_cur != limit.rlim_max) {
        auto const original = static_cast<std::uint64_t>(limit.rlim_cur);
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return std::unexpected(AppError::io_from_errno(errno));
        std::uint64_t none = 0;
        started_with.compare_exchange_strong(none, original, std::memory_order_relaxed);
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

bool lower_this_thread_priority() noexcept
{
    // On Linux a thread's nice value is its own: the thread id names it.
    auto const thread = static_cast<id_t>(::gettid());
    errno = 0;
    int const current = ::getpriority(PRIO_PROCESS, thread);
    if (current == -1 && errno != 0)
        return false;
    if (current >= low_priority_nice)
        return true;
    return ::setpriority(PRIO_PROCESS, thread, low_priority_nice) == 0;
}

} // namespace tarvex::platform

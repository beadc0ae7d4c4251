#include "platform/process_limits.hpp"

#include <atomic>
#include <cerrno>
#include <sys/resource.h>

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

} // namespace tarvex::platform

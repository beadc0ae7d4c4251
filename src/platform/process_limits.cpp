#include "platform/process_limits.hpp"

#include <cerrno>
#include <sys/resource.h>

namespace tarvex::platform {

Result<std::uint64_t> raise_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return std::unexpected(AppError::io_from_errno(errno));
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

} // namespace tarvex::platform

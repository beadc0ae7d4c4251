#include "app/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/file_io.hpp"

namespace tarvex::app {

InstanceLock::~InstanceLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

namespace {

LockFailure os_failure(int error_number)
{
    return LockFailure{fmt::format("{} (os error {})", std::strerror(error_number), error_number)};
}

} // namespace

LockOutcome acquire_instance_lock(std::optional<std::filesystem::path> const& diagnostics_log_file)
{
    if (!diagnostics_log_file)
        return LockFailure{"无法定位桌面实例锁目录"};
    auto directory = diagnostics_log_file->parent_path();
    if (directory.empty())
        return LockFailure{"桌面实例锁目录无效"};
    // The lock lives in the log directory, which this creates first: owner-only.
    if (auto created = ensure_private_directory(directory); !created)
        return LockFailure{created.error().message()};

    auto path = directory / std::string(instance_lock_name);
    auto opened = open_private_file(path, O_RDWR);
    if (!opened)
        return LockFailure{opened.error().message()};
    int fd = *opened;
    // Lock before truncating, so a second instance never wipes the first one's pid.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error_number = errno;
        ::close(fd);
        return error_number == EWOULDBLOCK ? LockOutcome(AlreadyRunning{}) : LockOutcome(os_failure(error_number));
    }
    auto content = fmt::format("pid={}\n", ::getpid());
    if (::ftruncate(fd, 0) != 0) {
        int error_number = errno;
        ::close(fd);
        return os_failure(error_number);
    }
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written != static_cast<ssize_t>(content.size())) {
        // A short write sets no errno of its own.
        int error_number = written < 0 ? errno : EIO;
        ::close(fd);
        return os_failure(error_number);
    }
    return InstanceLock(fd, path);
}

} // namespace tarvex::app

#pragma once
// Only one desktop instance runs per diagnostics-log directory: ".tarvex-desktop.lock" there
// holds an exclusive flock for the life of the process and the text "pid=<id>\n".

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/store_files.hpp"

namespace tarvex::app {

inline constexpr std::string_view instance_lock_name = ".tarvex-desktop.lock";

class InstanceLock {
public:
    InstanceLock(int fd, std::filesystem::path const& file) : fd_(fd), kept_({file}) {}
    InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), kept_(std::move(other.kept_)) {}
    InstanceLock& operator=(InstanceLock&&) = delete;
    ~InstanceLock();

private:
    int fd_;
    // A write that replaced the file would leave the lock on a name no second instance opens.
    KeptStoreFiles kept_;
};

struct AlreadyRunning {};
// The reason after "Tarvex 无法建立桌面实例保护：".
struct LockFailure {
    std::string reason;
};

using LockOutcome = std::variant<InstanceLock, AlreadyRunning, LockFailure>;

// diagnostics_log_file: the diagnostics log file path, when one is known.
[[nodiscard]] LockOutcome acquire_instance_lock(std::optional<std::filesystem::path> const& diagnostics_log_file);

inline constexpr std::string_view already_running_line =
    "Tarvex 已在运行；为保护会话、运行时和诊断日志，本次启动已停止。";
inline constexpr std::string_view lock_failure_prefix = "Tarvex 无法建立桌面实例保护：";

} // namespace tarvex::app

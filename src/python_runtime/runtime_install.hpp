#pragma once
// The dedicated Python on Linux: no embedded build can be fetched for this platform, so the
// runtime wraps the system's python3 once it passes the full check. An installation is a folder
// "python-<version>-linux-x86_64" holding bin/python3, a link to the interpreter's canonical
// path, and runtime.json; it becomes current through the pointer files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/result.hpp"
#include "python_runtime/runtime_probe.hpp"

namespace tarvex::python_runtime {

// The two locks of this area, made by its start-up as managed state. python_runtime_lock
// serialises every download and installation of the dedicated Python (and the status
// computations that may lead to one); component_install_lock every pack installation. No code
// holds both; neither is re-entrant.
struct PythonRuntimeLocks {
    explicit PythonRuntimeLocks(Runtime& runtime) : python_runtime_lock(runtime), component_install_lock(runtime) {}
    AsyncMutex python_runtime_lock;
    AsyncMutex component_install_lock;
};

// The executable inside an installation.
inline constexpr std::string_view wrapped_executable = "bin/python3";

// The steps of an installation, for the tests' failure seam.
enum class RuntimeInstallStep : std::uint8_t { Staging, Metadata, Pointer, Backup, Rename, Switch };

struct RuntimeInstallSettings {
    std::filesystem::path system_interpreter = "/usr/bin/python3";
    ProbeSettings probe;
    // Called before each step; an error fails the installation there (tests only).
    std::function<Result<void>(RuntimeInstallStep)> before_step;
};

// "python-<version>-linux-x86_64".
[[nodiscard]] std::string python_installation_name(std::string_view version);

// Installs the wrap of `interpreter` (absolute, canonical) as `version` and switches to it. A
// failure keeps the runtime that was current: the live folder of the same version is moved to
// "<name>.backup" and back. Blocking file work.
[[nodiscard]] Result<void> install_python_runtime(std::filesystem::path const& data_dir, std::string const& version,
                                                  std::filesystem::path const& interpreter,
                                                  RuntimeInstallSettings const& settings = {});

// The full check of the system interpreter, then the installation. A failed check is
// runtimeDownload with the probe's text. The caller holds python_runtime_lock.
[[nodiscard]] boost::asio::awaitable<Result<void>> download_python_runtime(std::filesystem::path data_dir,
                                                                         RuntimeInstallSettings settings = {});

} // namespace tarvex::python_runtime

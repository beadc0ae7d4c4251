#pragma once
// The dedicated Python and its two sources on Linux. When the update hosts' runtime manifest
// offers a "linux-x86_64" build that this version may install, that build is downloaded,
// verified (size, SHA-256, minisign signature) and unpacked; when they offer none (no manifest
// could be read, the manifest asks for a newer program, or it lists no such platform), the
// machine's python3 is wrapped once it passes the full check: the folder holds bin/python3, a
// link to the interpreter's canonical path. Either way an installation is a folder
// "python-<version>-linux-x86_64" with runtime.json, made under a staging name and switched in
// through the pointer files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/install_download.hpp"
#include "core/result.hpp"
#include "python_runtime/runtime_manifest.hpp"
#include "python_runtime/runtime_probe.hpp"

namespace tarvex {
class Runtime;
}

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

// The executable inside a wrap of the machine's python3.
inline constexpr std::string_view wrapped_executable = "bin/python3";

// The steps of an installation, for the tests' failure seam.
enum class RuntimeInstallStep : std::uint8_t { Staging, Metadata, Pointer, Backup, Rename, Switch };

struct RuntimeInstallSettings {
    std::filesystem::path system_interpreter = "/usr/bin/python3";
    ProbeSettings probe;
    std::string app_version;      // the program's own unless a test says otherwise
    std::string signing_key;      // the built-in key unless a test says otherwise
    install::UpdateHosts hosts = install::built_in_update_hosts();
    // Each manifest request and each download attempt, from its start to its body's end.
    std::chrono::milliseconds request_timeout{30'000};
    // Called before each step; an error fails the installation there (tests only).
    std::function<Result<void>(RuntimeInstallStep)> before_step;
};

// The installation's path with its extension replaced by "staging" (".staging" appended when it
// has none): python-3.12.7-linux-x86_64 stages in python-3.12.staging.
[[nodiscard]] std::filesystem::path python_staging_dir(std::filesystem::path const& installation);

// Installs a downloaded runtime archive as `version` for `target` and switches to it: size,
// SHA-256 and (when required) the signature are checked against the received digests, then the
// executable's path, before anything is written; the archive is unpacked into the staging folder
// with runtime.json. A failure keeps the runtime that was current. Blocking file work.
[[nodiscard]] Result<void> install_python_runtime(std::filesystem::path const& data_dir, std::string const& version,
                                                  std::string_view target, PythonRuntimePlatform const& platform,
                                                  std::filesystem::path const& archive,
                                                  install::FileDigests const& received, bool require_signature,
                                                  RuntimeInstallSettings const& settings = {});

// Installs the wrap of `interpreter` (absolute, canonical) as `version` and switches to it. A
// failure keeps the runtime that was current. Blocking file work.
[[nodiscard]] Result<void> install_system_python_runtime(std::filesystem::path const& data_dir, std::string const& version,
                                                         std::filesystem::path const& interpreter,
                                                         RuntimeInstallSettings const& settings = {});

// Sets right what a killed reinstall left: an installation folder moved aside to "<name>.backup"
// and not replaced comes back under its name, a backup beside its folder goes, and so do partial
// downloads and the unfinished writes of "pending.json". The pointer files settle themselves on
// a read. Run where no installation is under way: at start, and before a status read when
// python_runtime_lock is free. A failed restore is the error.
[[nodiscard]] Result<void> repair_python_runtime_switch(std::filesystem::path const& data_dir);

// The manifest from the update hosts, tried in turn; the failure is worded by how the candidates
// failed: runtimeIntegrity when some body was no manifest, timeout when every one timed out,
// runtimeDownload otherwise.
[[nodiscard]] boost::asio::awaitable<Result<PythonRuntimeManifest>>
fetch_python_runtime_manifest(Runtime& runtime, RuntimeInstallSettings settings);

// The update hosts' runtime for this platform when they offer one, otherwise the wrap of the
// machine's python3. When that python3 fails its check too, the error is the one that kept the
// download from starting. The caller holds python_runtime_lock.
[[nodiscard]] boost::asio::awaitable<Result<void>> download_python_runtime(Runtime& runtime, std::filesystem::path data_dir,
                                                                         RuntimeInstallSettings settings);
// The same with settings at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<void>>
download_python_runtime(Runtime& runtime, std::filesystem::path data_dir)
{
    return download_python_runtime(runtime, std::move(data_dir), {});
}

} // namespace tarvex::python_runtime

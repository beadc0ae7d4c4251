#pragma once
// Which Python the document tools can rely on: the dedicated runtime when its pointer exists
// (then only that one), else the first good system Python. Good: it starts, reports a version
// of at least the minimum and runs pip. Every call probes anew; nothing is cached.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/version.hpp"

namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::python_runtime {

// The platform key of the dedicated Python and the packs.
inline constexpr std::string_view python_target = platform_text;

// The lowest usable version on this platform: Debian 12's python3 is 3.11.
inline constexpr std::uint64_t minimum_python_major = 3;
inline constexpr std::uint64_t minimum_python_minor = 11;

// A program (absolute, or a bare name looked up on PATH) and its leading arguments.
struct PythonCandidate {
    std::string program;
    std::vector<std::string> arguments;
};

// "python3", then "python", looked up on PATH.
[[nodiscard]] std::vector<PythonCandidate> default_system_candidates();

// How interpreters are probed; tests give fake ones and shorter limits.
struct ProbeSettings {
    std::vector<PythonCandidate> system_candidates = default_system_candidates();
    std::chrono::milliseconds limit{60'000}; // each process: the version probe, the pip check
};

// "managed", "system", "user", "none".
struct PythonProbeOutcome {
    std::optional<std::uint64_t> startup_ms;
    std::optional<std::string> python_path;
    std::optional<std::string> version;
    std::optional<std::string> error;
    bool version_ok = false;
    bool pip_ok = false;
    std::string source;
};

// status: "ready", "managed_ready", "checking", "needs_download", "download_failed",
// "broken_managed", "blocked"; source as above.
struct PythonRuntimeStatus {
    std::string status;
    std::string source;
    std::string message;
    std::optional<std::string> detail;
    std::optional<std::string> python_path;
    std::optional<std::string> version;
    bool version_ok = false;
    bool pip_ok = false;
    std::optional<std::uint64_t> startup_ms;
    std::string checked_at; // RFC 3339 UTC with "+00:00"
    std::string target;
};

// The eleven keys in their order.
[[nodiscard]] nlohmann::ordered_json to_json(PythonRuntimeStatus const& status);

// Trimmed, exactly three "."-separated unsigned numbers (a leading "+" allowed each); good when
// at least the platform's minimum (the micro part is not looked at).
[[nodiscard]] std::optional<bool> python_version_good(std::string_view version);

// The version probe alone: pip_ok false.
[[nodiscard]] boost::asio::awaitable<PythonProbeOutcome>
probe_python_version(PythonCandidate candidate, std::string source, ProbeSettings settings);

// The version probe, then (when it reported a version) the pip check.
[[nodiscard]] boost::asio::awaitable<PythonProbeOutcome>
check_python_candidate(PythonCandidate candidate, std::string source, ProbeSettings settings);

// The decision over the outcomes; never fails.
[[nodiscard]] PythonRuntimeStatus build_python_runtime_status(std::optional<PythonProbeOutcome> const& dedicated,
                                                              std::vector<PythonProbeOutcome> const& system,
                                                              std::string_view target);

// Never fails: problems are rows of the record.
[[nodiscard]] boost::asio::awaitable<PythonRuntimeStatus> probe_python_runtimes(std::filesystem::path data_dir,
                                                                                ProbeSettings settings);
// The same with settings at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<PythonRuntimeStatus> probe_python_runtimes(std::filesystem::path data_dir)
{
    return probe_python_runtimes(std::move(data_dir), {});
}

// runtimeUnavailable "无法获取运行时目录: ..." when the data directory is unknown.
[[nodiscard]] boost::asio::awaitable<Result<PythonRuntimeStatus>> get_python_runtime_status(shell::AppHandle& app);

} // namespace tarvex::python_runtime

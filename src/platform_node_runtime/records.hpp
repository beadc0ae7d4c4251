#pragma once
// The records of the managed Node runtime: its failure record, the built-in manifest, an
// installation with its origin, the step report and the prepared runtime handed to callers.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace tarvex::platform_node_runtime {

inline constexpr std::string_view log_target = "tarvex::platform_node_runtime";

// The one failure record of the subsystem: the check that failed, a snake_case code and a
// Chinese message (its display text) that may end with ": " and a cause.
struct PlatformNodeRuntimeError {
    std::string step;
    std::string code;
    std::string message;

    friend bool operator==(PlatformNodeRuntimeError const&, PlatformNodeRuntimeError const&) = default;
};

[[nodiscard]] PlatformNodeRuntimeError node_runtime_failure(std::string_view code, std::string_view step,
                                                            std::string message);
// The context, ": " and the cause's description.
[[nodiscard]] PlatformNodeRuntimeError node_runtime_failure(std::string_view code, std::string_view step,
                                                            std::string_view context, std::string_view cause);
// The context, ": " and the system's text for the error with " (os error N)".
[[nodiscard]] PlatformNodeRuntimeError node_runtime_io_failure(std::string_view code, std::string_view step,
                                                               std::string_view context, std::error_code error);
// The system's text for an errno value with " (os error N)".
[[nodiscard]] std::string os_error_description(std::error_code error);

// A runtime version as the manifest writes it: text, or an unsigned whole number.
using RuntimeVersion = std::variant<std::string, std::uint64_t>;

// The text form: trimmed text, or the number's decimal digits.
[[nodiscard]] std::string runtime_version_text(RuntimeVersion const& version);

// The packages every installation carries, in the order they are checked.
inline constexpr std::string_view required_node_dependencies[] = {"pptxgenjs", "react", "react-dom", "react-icons",
                                                                  "sharp"};

struct PlatformNodeRuntimeManifest {
    std::uint32_t schema_version = 0;
    RuntimeVersion runtime_version;
    std::string target;
    std::string node_version;
    std::string archive;
    std::string archive_sha256;
    std::uint64_t archive_size = 0;
    std::string node_executable;
    std::string node_modules_path;
    std::string npm_cli_path;
    std::string ready_marker;
    std::map<std::string, std::string> dependencies; // ascending byte order of the names
};

enum class NodeInstallationOrigin : std::uint8_t { CurrentPointer, Extracted, Existing };

// "existing_current", "installing", "ready_needs_activation".
[[nodiscard]] std::string_view candidate_state(NodeInstallationOrigin origin);

struct NodeRuntimeInstallation {
    PlatformNodeRuntimeManifest manifest;
    std::string runtime_version;
    std::filesystem::path directory;
    NodeInstallationOrigin origin = NodeInstallationOrigin::Extracted;
};

struct PlatformNodeRuntimeStep {
    std::string id;
    std::string label;
};

struct PlatformNodeRuntimeReport {
    std::string target;
    std::optional<std::string> runtime_version;
    std::optional<std::string> node_version;
    std::optional<std::string> npm_version;
    std::string checked_at;
    std::vector<PlatformNodeRuntimeStep> steps;
    std::string summary;
};

// The prepared runtime: a plain value that callers copy and keep.
struct PlatformNodeRuntime {
    std::filesystem::path runtime_dir;
    std::filesystem::path node_executable;
    std::filesystem::path npm_cli_path;
    std::filesystem::path node_modules_path;
    std::map<std::string, std::string> env;
    PlatformNodeRuntimeReport report;
};

} // namespace tarvex::platform_node_runtime

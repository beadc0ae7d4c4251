#pragma once
// One run of `node package-bridge.mjs`: the runtime package's own package manager lists,
// installs, updates, removes, enables or disables packages. The program writes one compact JSON
// request line, reads exactly one JSON result line and checks the exit code; the whole exchange
// is bounded by the launch's time-out, past which the bridge's tree is ended.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::agent_runtime {

inline constexpr std::size_t package_bridge_stdout_limit = 4 * 1024 * 1024;
inline constexpr std::size_t package_bridge_stderr_limit = 64 * 1024;
inline constexpr std::size_t package_control_token_min = 32;
inline constexpr std::string_view default_package_failure_code = "package_operation_failed";
inline constexpr std::chrono::seconds package_bridge_timeout{600};

enum class PackageScope { User, Project };
[[nodiscard]] std::string_view package_scope_name(PackageScope scope);
[[nodiscard]] std::optional<PackageScope> package_scope_of(std::string_view text);

struct PackageListRequest {
    std::optional<PackageScope> scope;
};
struct PackageInstallRequest {
    std::string source;
    PackageScope scope = PackageScope::User;
};
struct PackageUpdateRequest {
    std::optional<std::string> source;
    std::optional<PackageScope> scope;
};
struct PackageRemoveRequest {
    std::string source;
    PackageScope scope = PackageScope::User;
};
struct PackageSetEnabledRequest {
    std::string source;
    PackageScope scope = PackageScope::User;
    bool enabled = true;
};
using PackageBridgeRequest = std::variant<PackageListRequest, PackageInstallRequest, PackageUpdateRequest,
                                          PackageRemoveRequest, PackageSetEnabledRequest>;

struct PackageBridgeLaunch {
    std::filesystem::path node_executable;
    std::filesystem::path bridge_script;
    std::filesystem::path agent_dir;
    std::filesystem::path working_dir;
    std::optional<std::string> control_endpoint;
    std::optional<std::string> control_token;
    std::chrono::nanoseconds timeout = package_bridge_timeout;
    // Told the bridge's pid right after the start, so that the control server serves only it.
    std::function<void(int)> on_started;
};

struct PackageBridgeError {
    enum class Kind { Invalid, Io, TimedOut, InvalidResult, Failed };
    Kind kind = Kind::InvalidResult;
    std::string text;            // the message of Invalid, the code of Failed
    std::optional<AppError> io;  // the error of Io
};

using PackageBridgeResult = std::expected<nlohmann::json, PackageBridgeError>;

[[nodiscard]] std::optional<PackageBridgeError> validate_package_bridge_launch(PackageBridgeLaunch const& launch);
// {"action": ..., fields}: absent optional fields are left out.
[[nodiscard]] nlohmann::ordered_json write_package_bridge_request(PackageBridgeRequest const& request);
// One line of UTF-8 ended by a single LF, no CR, holding one object; none otherwise.
[[nodiscard]] std::optional<nlohmann::json> parse_package_bridge_result(std::string_view output);
// The first standard-error line that is JSON with a string "code".
[[nodiscard]] std::optional<std::string> find_stderr_error_code(std::string_view error_output);
[[nodiscard]] AppError package_bridge_error_to_app_error(PackageBridgeError const& error);

[[nodiscard]] boost::asio::awaitable<PackageBridgeResult> run_package_bridge(PackageBridgeLaunch launch,
                                                                            PackageBridgeRequest request);

} // namespace tarvex::agent_runtime

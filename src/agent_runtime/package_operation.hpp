#pragma once
// One runtime package operation: the bridge on the managed Node runtime, in the session's
// workspace or the shared package workspace, with a control channel of its own that offers no
// host tools and no credentials, only the project-trust prompt.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/package_bridge.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::agent_runtime {

class AgentRuntimeService;

inline constexpr std::string_view package_bridge_script = "package-bridge.mjs";
inline constexpr std::string_view package_workspace_dir = "package-workspace";
inline constexpr std::string_view package_trust_label = "__packages__";

// The bridge's result object, or the application error of the first failing step. The control
// channel is shut down on every path that started it; a failed shutdown is logged and the
// bridge's outcome returned.
[[nodiscard]] boost::asio::awaitable<Result<nlohmann::json>>
run_package_operation(AgentRuntimeService& service, PackageBridgeRequest request, std::optional<std::string> session_id,
                      std::chrono::nanoseconds timeout);
// The same with timeout at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<Result<nlohmann::json>>
run_package_operation(AgentRuntimeService& service, PackageBridgeRequest request, std::optional<std::string> session_id)
{
    return run_package_operation(service, std::move(request), std::move(session_id), package_bridge_timeout);
}

} // namespace tarvex::agent_runtime

#include "agent_runtime/package_operation.hpp"

#include "agent_control/control_server.hpp"
#include "agent_control/credential_adapter.hpp"
#include "agent_control/refusing_tool_adapter.hpp"
#include "agent_runtime/agent_runtime_service.hpp"
#include "agent_runtime/binding_flow.hpp"
#include "agent_runtime/binding_prerequisites.hpp"
#include "agent_runtime/run_trust.hpp"
#include "core/log.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::agent_runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view package_target = "tarvex::agent_runtime::packages";

Result<void> make_directories(fs::path const& path)
{
    std::error_code error;
    fs::create_directories(path, error);
    if (error)
        return std::unexpected(AppError::io(io_error_kind_from_errno(error.value()),
                                            "cannot create " + path.string() + ": " + error.message()));
    return {};
}

} // namespace

asio::awaitable<Result<nlohmann::json>> run_package_operation(AgentRuntimeService& service, PackageBridgeRequest request,
                                                              std::optional<std::string> session_id,
                                                              std::chrono::nanoseconds timeout)
{
    // 1-3
    auto prepared = co_await service.ensure_platform_node_runtime();
    auto node = CO_TRY(std::move(prepared));
    auto resource_dir = CO_TRY(resolve_agent_runtime_resource_dir(service.app().resource_dir()));
    auto agent_dir = agent_runtime_data_dir(service.data_dir());
    // 4-5
    CO_TRY(make_directories(agent_dir));
    fs::path working_dir;
    if (session_id) {
        auto resolved = co_await resolve_session_workspace(service, *session_id);
        working_dir = CO_TRY(std::move(resolved));
    } else {
        working_dir = agent_dir / package_workspace_dir;
        CO_TRY(make_directories(working_dir));
    }

    // 6-8: the bridge runs downloaded code, so its channel serves no credential and no host tool.
    auto token = agent_control::generate_control_token();
    auto credentials = std::make_shared<agent_control::ProviderCredentialAdapter>(
        service.app().runtime(), service.parts().providers ? *service.parts().providers : llm::provider::LlmProviderService{},
        nullptr, agent_control::CredentialAdapterOptions{});
    auto trust = std::make_shared<RunProjectTrustPrompter>(service.run_side(),
                                                           session_id.value_or(std::string(package_trust_label)));
    agent_control::ControlServerConfig config{agent_control::new_control_pipe_name(), token,
                                              agent_control::control_frame_limit};
    auto started = agent_control::start_control_server(
        service.app().runtime(), std::move(config),
        {std::move(credentials), std::make_shared<agent_control::RefusingToolAdapter>(), std::move(trust)});
    auto channel = CO_TRY(std::move(started));

    // 9-10
    PackageBridgeLaunch launch;
    launch.node_executable = node.node_executable;
    launch.bridge_script = resource_dir / package_bridge_script;
    launch.agent_dir = agent_dir;
    launch.working_dir = working_dir;
    launch.control_endpoint = channel.endpoint();
    launch.control_token = std::move(token);
    launch.timeout = timeout;
    launch.on_started = [&channel](int pid) { channel.set_client_pid(pid); };
    auto outcome = co_await run_package_bridge(std::move(launch), std::move(request));

    // 11: a change the bridge applied stays reported as applied.
    auto shut = co_await agent_control::shutdown_control_server(std::move(channel));
    if (!shut)
        log::warn(package_target, "Pi package control channel shutdown failed",
                  {{"operation", "agent.package.control_shutdown"}, {"error", format_app_error(shut.error())}});
    // 12
    if (!outcome)
        co_return std::unexpected(package_bridge_error_to_app_error(outcome.error()));
    co_return std::move(*outcome);
}

} // namespace tarvex::agent_runtime

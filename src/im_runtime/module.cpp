#include "im_runtime/module.hpp"

#include "agent_runtime/agent_runtime_service.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "im_runtime/bridge/im_agent_bridge.hpp"
#include "im_runtime/manager_module.hpp"
#include "llm/provider/service.hpp"
#include "platform/shell/app_handle.hpp"
#include "storage/storage.hpp"

namespace tarvex::im_runtime {

namespace {

constexpr std::string_view startup_target = "tarvex";

// Fatal: without the bridge the connector would have nothing to call. The handle goes to the
// manager's phase, which comes next, and from the hand-over on to the exit handling.
asio::awaitable<Result<void>> im_agent_bridge(dispatch::StartupContext& context)
{
    auto& app = *context.app;
    ImBridgeParts parts{app.state().get<agent_runtime::AgentRuntimeService>(), context.storage,
                        app.state().get<llm::provider::LlmProviderService>(),
                        context.data_dir / "im-runtime" / "data"};
    auto started = start_im_agent_bridge(app.runtime(), std::move(parts));
    auto bridge = CO_TRY(started);
    if (!context.handover.manage(std::move(bridge)))
        log::error(startup_target, "managed state registered twice", {{"state", "ImAgentBridge"}});
    co_return Result<void>{};
}

// The connector is stopped first, by the manager's half of this hook; the listener last, also
// when the manager was never built.
void shutdown_at_exit(shell::AppHandle& app)
{
    auto const manager_built = stop_manager_at_exit(app);
    if (auto bridge = app.state().get<ImAgentBridge>())
        stop_im_agent_bridge(*bridge);
    if (manager_built)
        log::info(startup_target, "本地 IM Runtime 与通道进程已停止", {{"operation", "desktop.shutdown.im_runtime"}});
}

constexpr dispatch::StartupPhase phases[] = {
    {"im_agent_bridge", &im_agent_bridge},
    {"im_runtime", &im_runtime_phase},
};

} // namespace

// The connector's configuration.
constexpr std::string_view written_folders[] = {"im-runtime"};

dispatch::AreaModule module()
{
    return {.name = "im_runtime",
            .commands = manager_commands(),
            .phases = phases,
            .at_exit = &shutdown_at_exit,
            .written_folders = written_folders};
}

} // namespace tarvex::im_runtime

#include "app/startup/setup_sequence.hpp"

// The documented steps, in this order (dispatch::StartupStep):
//   1 storage_init (fatal)          2 claimed_session_cleanup      3 config_load (fatal)
//   4 capability_catalog            5 agent_runtime                6 im_agent_bridge (fatal)
//   7 im_runtime (fatal)            8 runtime_self_check           9 llm_gateway (fatal)
//  10 memory_v2                    11 MCP manager                 12 builtin_tools
//  13 MCP credential clean-up      14 mcp_install_tools           15 goal_tools
//  16 procedural_memory_tools      17 memory_tools                18 project_context_tools
//  19 tool_plugins                 20 hand-over to the shell
// Each area's module names the steps it takes part in; this frame only orders and runs them.

#include <algorithm>
#include <vector>

#include "app/startup/startup_dialogs.hpp"
#include "core/async.hpp"
#include "platform/shell/app_handle.hpp"
#include "storage/storage.hpp"

namespace tarvex::app {

namespace {

constexpr std::string_view startup_target = "tarvex";

std::vector<dispatch::StartupPhase> ordered_phases(std::span<dispatch::AreaModule const> modules)
{
    std::vector<dispatch::StartupPhase> phases;
    for (auto const& module : modules)
        phases.insert(phases.end(), module.phases.begin(), module.phases.end());
    std::stable_sort(phases.begin(), phases.end(), [](auto const& left, auto const& right) {
        return std::pair(left.step, left.within_step) < std::pair(right.step, right.within_step);
    });
    return phases;
}

} // namespace

asio::awaitable<bool> setup_app(SetupSequenceInputs inputs, std::span<dispatch::AreaModule const> modules)
{
    auto& app = *inputs.app;
    dispatch::StartupContext context{inputs.app, std::move(inputs.data_dir), std::move(inputs.self_check_output), {}, {}};

    for (auto const& phase : ordered_phases(modules)) {
        auto ran = co_await phase.run(context);
        if (ran && context.process_ending)
            break;
        if (ran)
            continue;
        auto operation = std::string("desktop.startup.") + std::string(phase.name);
        // Without the LLM client no model feature could work: the model-service dialog says so.
        if (phase.step == dispatch::StartupStep::LlmGateway)
            show_model_service_failure_dialog(app, app_error_kind_name(ran.error()));
        else
            show_storage_failure_dialog(app, operation, app_error_kind_name(ran.error()));
        // Queued writes end and the database closes before the failure dialog ends the program.
        if (context.storage)
            context.storage->close();
        co_return false;
    }

    // 20. Hand-over: what the phases kept for each other, then the storage, registered last, so no command finds it before start-up
    // has built everything that uses it.
    if (context.handover.hand_over_to(app.state()) != 0)
        log::error(startup_target, "managed state registered twice", {{"state", "hand-over"}});
    if (context.storage && !app.state().manage(context.storage))
        log::error(startup_target, "managed state registered twice", {{"state", "StorageEngine"}});
    if (context.process_ending)
        co_return false;
    log::info(startup_target, "StorageEngine + ConfigService 已注入 AppState");
    co_return true;
}

} // namespace tarvex::app

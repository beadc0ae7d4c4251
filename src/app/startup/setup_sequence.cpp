#include "app/startup/setup_sequence.hpp"

// Each area's module names the phases it runs; the start-up table orders them and this frame
// runs them.

#include <algorithm>
#include <vector>

#include "app/startup/startup_dialogs.hpp"
#include "core/async.hpp"
#include "platform/shell/app_handle.hpp"
#include "storage/storage.hpp"

namespace tarvex::app {

namespace {

constexpr std::string_view startup_target = "tarvex";

} // namespace

std::expected<std::vector<ScheduledPhase>, MisplacedPhase>
schedule_startup_phases(std::span<dispatch::AreaModule const> modules)
{
    std::vector<dispatch::StartupPhase const*> registrants(std::size(dispatch::startup_slots), nullptr);
    for (auto const& module : modules) {
        for (auto const& phase : module.phases) {
            auto const* slot = dispatch::find_startup_slot(phase.name);
            if (!slot)
                return std::unexpected(MisplacedPhase{phase.name, module.name, "not in the start-up table"});
            if (slot->area != module.name)
                return std::unexpected(MisplacedPhase{phase.name, module.name, "another area's row"});
            auto& registrant = registrants[slot - dispatch::startup_slots];
            if (registrant)
                return std::unexpected(MisplacedPhase{phase.name, module.name, "registered twice"});
            registrant = &phase;
        }
    }
    std::vector<ScheduledPhase> scheduled;
    for (std::size_t row = 0; row < registrants.size(); ++row) {
        auto const& slot = dispatch::startup_slots[row];
        if (registrants[row]) {
            scheduled.push_back({&slot, registrants[row]->run});
            continue;
        }
        bool area_is_built = std::ranges::any_of(modules, [&](auto const& module) { return module.name == slot.area; });
        if (area_is_built)
            return std::unexpected(MisplacedPhase{slot.name, slot.area, "not registered by its area"});
    }
    return scheduled;
}

asio::awaitable<bool> setup_app(SetupSequenceInputs inputs, std::span<dispatch::AreaModule const> modules)
{
    auto& app = *inputs.app;
    dispatch::StartupContext context{inputs.app, std::move(inputs.data_dir), std::move(inputs.self_check_output), {}, {}};
    for (auto const& module : modules) {
        context.migration_hooks.insert(context.migration_hooks.end(), module.migration_hooks.begin(),
                                       module.migration_hooks.end());
        context.written_folders.insert(context.written_folders.end(), module.written_folders.begin(),
                                       module.written_folders.end());
    }

    // A phase out of its place would run in whatever order the modules happen to be listed, or
    // not at all: start-up stops as when that phase fails.
    auto schedule = schedule_startup_phases(modules);
    if (!schedule) {
        auto const& misplaced = schedule.error();
        log::error(startup_target, "start-up phase out of the start-up table",
                   {{"phase", std::string(misplaced.phase)},
                    {"area", std::string(misplaced.area)},
                    {"reason", std::string(misplaced.reason)}});
        show_storage_failure_dialog(app, std::string("desktop.startup.") + std::string(misplaced.phase), "internal");
        co_return false;
    }

    for (auto const& phase : *schedule) {
        auto ran = co_await phase.run(context);
        if (ran && context.process_ending)
            break;
        if (ran)
            continue;
        auto operation = std::string("desktop.startup.") + std::string(phase.slot->reported_as);
        // Without the LLM client no model feature could work: the model-service dialog says so.
        auto const cause = format_app_error_debug(ran.error());
        if (phase.slot->step == dispatch::StartupStep::LlmGateway)
            show_model_service_failure_dialog(app, app_error_kind_name(ran.error()), cause);
        else
            show_storage_failure_dialog(app, operation, app_error_kind_name(ran.error()), cause);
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

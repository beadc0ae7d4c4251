#pragma once
// The set-up hook and the run-event handler: what runs once the event loop is ready, and what
// runs when the application exits.

#include <filesystem>
#include <memory>
#include <optional>

#include "core/result.hpp"

namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::app {

struct SetupInputs {
    std::optional<std::filesystem::path> runtime_self_check_output;
    std::optional<std::filesystem::path> release_smoke_data_dir;
};

// Called once on the loop's thread and runs the whole set-up sequence before it returns.
// Fatal start-up failures end the program through the failure dialog, never through a
// returned error.
[[nodiscard]] Result<void> run_setup_hook(std::shared_ptr<shell::AppHandle> app, SetupInputs inputs);

enum class RunEvent { Ready, ExitRequested, Exit };

// Acts on the exit event only.
void handle_run_event(shell::AppHandle& app, RunEvent event);

} // namespace tarvex::app

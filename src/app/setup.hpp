#pragma once
// The set-up hook and the run-event handler: what runs once the event loop is ready, and what
// runs when the application exits.

#include <filesystem>
#include <functional>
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

// Called once on the loop's thread: runs the first steps there, starts the set-up sequence on
// the runtime and returns; `done` is called once, on a runtime thread or before the return,
// when set-up has ended. Fatal start-up failures end the program through the failure dialog,
// never through a failure passed to `done`.
void run_setup_hook(std::shared_ptr<shell::AppHandle> app, SetupInputs inputs, std::function<void(Result<void>)> done);

enum class RunEvent { Ready, ExitRequested, Exit };

// Acts on the exit event only.
void handle_run_event(shell::AppHandle& app, RunEvent event);

} // namespace tarvex::app

#pragma once
// The process entry: plugin mode, the option check, the instance lock, logging, the shell and
// the generated context, then the event loop. Failures before the window exists go to standard
// error with fixed exit codes: 0 (already running), 1 (no lock), 2 (misuse), 101 (fatal).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::shell {
class Shell;
}

namespace tarvex::app {

struct GeneratedContext;

// What the event loop gets to run the program: the shell to deliver calls into and the set-up
// hook to call once when ready.
struct LoopInputs {
    shell::Shell& shell;
    std::shared_ptr<shell::AppHandle> app;
    std::function<Result<void>()> setup_hook;
};

// The window layer and its event loop: the GTK one for the program, a headless one for tarvex-invoke.
class EventLoop {
public:
    virtual ~EventLoop() = default;
    // The window host and dialogs, built once the context exists.
    [[nodiscard]] virtual Result<shell::AppServices> create_services(Runtime& runtime, GeneratedContext const& context) = 0;
    // Runs until the application exits and gives the exit code. A failing set-up hook is fatal:
    // the loop writes the failure to standard error and returns 101.
    [[nodiscard]] virtual int run(LoopInputs inputs) = 0;
};

inline constexpr int exit_fatal = 101;

[[nodiscard]] int run_app(std::vector<std::string> const& args, EventLoop& loop);

} // namespace tarvex::app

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
#include "platform/shell/shell.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::shell {
class Shell;
}

namespace tarvex::app {

struct GeneratedContext;

// What the event loop calls: the shell builder, once the window layer's services exist, and
// the set-up hook, once when the loop is ready. The hook returns at once and calls `done`, from
// any thread, when set-up has ended; the loop hands no call to the shell before that. Both
// report their own fatal failures on standard error before they return or pass them.
struct LoopCallbacks {
    using SetupDone = std::function<void(Result<void>)>;
    std::function<Result<std::shared_ptr<shell::Shell>>(shell::AppServices services)> build_shell;
    std::function<void(shell::Shell& shell, SetupDone done)> setup_hook;
};

// The window layer and its event loop: the GTK one for the program, a headless one for tarvex-invoke.
class EventLoop {
public:
    virtual ~EventLoop() = default;
    // Builds the window layer, the shell and runs until the application exits; gives the exit
    // code, or the failure that ended the start.
    [[nodiscard]] virtual Result<int> run(Runtime& runtime, GeneratedContext const& context, LoopCallbacks callbacks) = 0;
};

inline constexpr int exit_fatal = 101;

[[nodiscard]] int run_app(std::vector<std::string> const& args, EventLoop& loop);

} // namespace tarvex::app

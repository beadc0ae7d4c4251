#pragma once
// The desktop event loop: initialises GTK, creates the window host and the dialogs, lets the
// caller build its shell around the finished application services, starts loading the main
// page and runs the set-up hook once the loop runs, and runs the loop until the program exits.
// The page loads while set-up runs; the calls it makes meanwhile wait until set-up has ended.

#include <functional>
#include <memory>

#include "core/result.hpp"
#include "platform/gtk/window_host.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::shell {
class Shell;
}

namespace tarvex::gtk {

struct GtkAppParts {
    // Runtime, opener and restart come from the caller; windows, dialogs and exit are filled
    // in by run_gtk_app.
    shell::AppServices services;
    // Builds the shell (plugins, state, command handler) around the finished services. Runs
    // once on the GTK thread before the loop starts.
    std::function<Result<std::shared_ptr<shell::Shell>>(shell::AppServices const& services)> build_shell;
    // The set-up hook: runs once on the GTK thread when the loop is ready, while the main page
    // loads, and calls `done` (once, from any thread) when set-up has ended. The page's calls
    // reach the shell only after that, in the order they were made. A failure passed to `done`
    // ends the loop and is returned.
    using SetupDone = std::function<void(Result<void>)>;
    std::function<void(shell::Shell& shell, SetupDone done)> on_ready;
};

// Runs the program's window loop on the calling thread and gives the exit code passed to
// AppServices::exit (0 when the main window was closed). Fails when GTK cannot start (no
// display), when building the shell fails or when the set-up hook fails.
[[nodiscard]] Result<int> run_gtk_app(WindowHostConfig config, GtkAppParts parts);

} // namespace tarvex::gtk

#pragma once
// The desktop event loop: initialises GTK, creates the window host and the dialogs, lets the
// caller build its shell around the finished application services, runs the set-up hook once
// the loop runs, loads the main page and runs the loop until the program exits.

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
    // The set-up hook: runs once on the GTK thread when the loop is ready, before the main page
    // loads. A failure ends the loop and is returned.
    std::function<Result<void>(shell::Shell& shell)> on_ready;
};

// Runs the program's window loop on the calling thread and gives the exit code passed to
// AppServices::exit (0 when the main window was closed). Fails when GTK cannot start (no
// display), when building the shell fails or when the set-up hook fails.
[[nodiscard]] Result<int> run_gtk_app(WindowHostConfig config, GtkAppParts parts);

} // namespace tarvex::gtk

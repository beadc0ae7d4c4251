#pragma once
// The start-up window watchdog: 15 seconds after start it shows the main window if the
// front-end has not, and logs every abnormal outcome.

#include <chrono>
#include <memory>

namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::app {

inline constexpr std::chrono::seconds startup_window_timeout{15};

// Shows and focuses the window "main"; true when the attempt failed.
[[nodiscard]] bool show_and_focus_main_window(shell::AppHandle& app);

// Spawns the watchdog on the shared runtime; nothing waits for it.
void spawn_startup_window_watchdog(std::shared_ptr<shell::AppHandle> app);

} // namespace tarvex::app

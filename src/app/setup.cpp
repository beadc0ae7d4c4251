#include "app/setup.hpp"

#include <fmt/format.h>

#include "app/modules.hpp"
#include "app/startup/setup_sequence.hpp"
#include "app/startup/startup_dialogs.hpp"
#include "app/startup/window_watchdog.hpp"
#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/window.hpp"

namespace tarvex::app {

namespace {

constexpr std::string_view setup_target = "tarvex";

// Runs the set-up sequence on the shared runtime; the loop's thread goes on serving the window
// meanwhile, and the loop holds the page's calls until `done`.
void run_setup_sequence(std::shared_ptr<shell::AppHandle> app, SetupSequenceInputs inputs,
                        std::function<void(Result<void>)> done)
{
    asio::co_spawn(app->runtime().io(), setup_app(std::move(inputs), area_modules()),
                   [app, done = std::move(done)](std::exception_ptr thrown, bool) {
                       if (thrown) {
                           // Nothing in set-up should throw; if it does, start-up must not look complete.
                           log::error(setup_target, "set-up sequence failed unexpectedly",
                                      {{"operation", "desktop.startup"}});
                           show_storage_failure_dialog(*app, "desktop.startup.storage_init", "internal");
                       }
                       done({});
                   });
}

} // namespace

void run_setup_hook(std::shared_ptr<shell::AppHandle> app, SetupInputs inputs, std::function<void(Result<void>)> done)
{
    // 1. The watchdog, or in a self-check run a window that stays hidden.
    if (!inputs.runtime_self_check_output) {
        spawn_startup_window_watchdog(app);
    } else if (auto* window = app->windows().find("main")) {
        (void)window->hide();
    }

    // 2. The front-end draws its own frame: the native one would make a second title bar.
    if (auto* window = app->windows().find("main"); window && !window->set_decorations(false)) {
        log::warn(setup_target, "Windows 主窗口关闭原生标题栏失败，前端自定义窗口壳层可能出现双标题栏",
                  {{"operation", "desktop.startup.windows_window_decorations"}, {"source_kind", "windowDecoration"}});
    }

    // 3-4. The data directory; without it nothing else can start.
    auto data_dir = inputs.release_smoke_data_dir ? inputs.release_smoke_data_dir : app->app_data_dir();
    if (!data_dir) {
        show_storage_failure_dialog(*app, "desktop.startup.data_directory.resolve", "pathResolution");
        done({});
        return;
    }
    if (!ensure_private_directory(*data_dir)) {
        show_storage_failure_dialog(*app, "desktop.startup.data_directory.create", "ioCreateDirectory");
        done({});
        return;
    }
    log::info(setup_target, "数据目录就绪", {{"operation", "desktop.startup.data_directory.ready"}});

    // 7 and 11. The set-up sequence, to its end; its first phase removes the data of the
    // retired memory-ai component.
    run_setup_sequence(app, SetupSequenceInputs{app, *data_dir, inputs.runtime_self_check_output}, std::move(done));
}

void handle_run_event(shell::AppHandle& app, RunEvent event)
{
    if (event != RunEvent::Exit)
        return;
    auto modules = area_modules();
    for (auto module = modules.rbegin(); module != modules.rend(); ++module)
        if (module->at_exit)
            module->at_exit(app);
}

} // namespace tarvex::app

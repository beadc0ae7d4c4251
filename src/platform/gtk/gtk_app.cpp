#include "platform/gtk/gtk_app.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <mutex>

#include "core/log.hpp"
#include "platform/gtk/dialogs.hpp"
#include "platform/shell/shell.hpp"

namespace tarvex::gtk {

namespace {

constexpr std::string_view log_target = "tarvex::platform::gtk";

// The loop's outcome: the first exit code or set-up failure wins.
struct LoopEnd {
    std::mutex mutex;
    bool ended = false;
    int code = 0;
    std::optional<AppError> failure;
};

} // namespace

Result<int> run_gtk_app(WindowHostConfig config, GtkAppParts parts)
{
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(AppError::other("GTK could not start: no display"));

    MainThread main;
    auto host = std::make_shared<GtkWindowHost>(main, std::move(config));
    auto end = std::make_shared<LoopEnd>();

    auto quit = [main, end](int code, std::optional<AppError> failure) {
        {
            std::lock_guard lock(end->mutex);
            if (end->ended)
                return;
            end->ended = true;
            end->code = code;
            end->failure = std::move(failure);
        }
        if (main.is_current())
            gtk_main_quit();
        else
            main.post([] { gtk_main_quit(); });
    };

    auto services = std::move(parts.services);
    services.windows = host;
    services.dialogs = std::make_shared<GtkDialogs>(host);
    services.exit = [quit](int code) { quit(code, std::nullopt); };

    auto built = parts.build_shell ? parts.build_shell(services) : Result<std::shared_ptr<shell::Shell>>(nullptr);
    if (!built) {
        host->shutdown();
        return std::unexpected(std::move(built).error());
    }
    auto shell = std::move(*built);
    if (shell)
        host->set_call_sink([shell](shell::Call call) { shell->handle(std::move(call)); });
    host->on_main_window_closed([quit] {
        log::info(log_target, "main window closed");
        quit(0, std::nullopt);
    });

    main.post([&parts, shell, host, quit] {
        if (parts.on_ready && shell) {
            auto ready = parts.on_ready(*shell);
            if (!ready) {
                quit(101, std::move(ready).error());
                return;
            }
        }
        host->load_main_page();
    });

    gtk_main();

    host->shutdown();
    // Let WebKit and GTK finish the destruction they queued.
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);

    std::lock_guard lock(end->mutex);
    if (end->failure)
        return std::unexpected(*end->failure);
    return end->code;
}

} // namespace tarvex::gtk

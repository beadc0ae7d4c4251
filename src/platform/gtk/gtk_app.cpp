#include "platform/gtk/gtk_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <deque>
#include <functional>
#include <vector>

#include <atomic>
#include <mutex>

#include "core/log.hpp"
#include "platform/gtk/desktop_buses.hpp"
#include "platform/gtk/dialogs.hpp"
#include "platform/gtk/gpu.hpp"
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

// The page's calls until set-up has ended; GTK thread only. Once open, calls still held go
// first, so the shell sees every call in the order the page made it.
struct CallGate {
    bool open = false;
    std::deque<shell::Call> held;
};

// GLib, GTK and WebKit report through GLib's logging: their messages join the program's own
// events, under the target "glib::<domain>", so the level filter and the sinks apply to them.
GLogWriterOutput forward_glib_log(GLogLevelFlags level, GLogField const* fields, gsize count, gpointer)
{
    std::string_view domain = "glib";
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        std::string_view key(fields[i].key);
        if (fields[i].length < 0 && key == "GLIB_DOMAIN")
            domain = static_cast<char const*>(fields[i].value);
        else if (fields[i].length < 0 && key == "MESSAGE")
            message = static_cast<char const*>(fields[i].value);
    }
    auto our_level = log::Level::Debug;
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        our_level = log::Level::Error;
    else if (level & G_LOG_LEVEL_WARNING)
        our_level = log::Level::Warn;
    else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        our_level = log::Level::Info;
    std::string target = "glib::" + std::string(domain);
    log::emit(our_level, target, message);
    return G_LOG_WRITER_HANDLED;
}

} // namespace

Result<int> run_gtk_app(WindowHostConfig config, GtkAppParts parts)
{
    // Before GTK reads its environment. Nothing else in the program sets a variable, so this
    // adds the first: glibc then copies the variables' list and frees none that another thread
    // could be reading.
    (void)draw_without_gl_where_no_gpu();
    // GLib accepts one writer per process.
    static std::once_flag forwarding;
    std::call_once(forwarding, [] { g_log_set_writer_func(forward_glib_log, nullptr, nullptr); });
    // Its look-ups run beside GTK's start and the window's making, which would wait for them.
    DesktopBuses const buses;
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(AppError::other("GTK could not start: no display"));

    // The window's web view starts WebKit's processes.
    buses.wait_for_session();
    MainThread main;
    auto host = std::make_shared<GtkWindowHost>(main, std::move(config));
    // The web view starts its page at once: its processes, the page and its font load while
    // the shell is built and set-up runs. Nothing of the page reaches the shell before the loop
    // runs, and its calls then wait at the gate for the state set-up builds.
    host->load_main_page();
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
    auto gate = std::make_shared<CallGate>();
    if (shell)
        host->set_call_sink([shell, gate](shell::Call call) {
            if (!gate->open || !gate->held.empty()) {
                gate->held.push_back(std::move(call));
                return;
            }
            shell->handle(std::move(call));
        });
    host->on_main_window_closed([quit] {
        log::info(log_target, "main window closed");
        quit(0, std::nullopt);
    });

    // A session logout or a service manager asks the program to end with these signals: it
    // then ends as when its window closes, so the exit handling runs.
    std::function<void()> end_on_signal = [quit] {
        log::info(log_target, "asked to end by a signal");
        quit(0, std::nullopt);
    };
    std::vector<guint> signal_sources;
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
        signal_sources.push_back(g_unix_signal_add(
            signal_number,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_CONTINUE;
            },
            &end_on_signal));

    auto open_calls = [shell, gate] {
        gate->open = true;
        while (!gate->held.empty()) {
            auto call = std::move(gate->held.front());
            gate->held.pop_front();
            shell->handle(std::move(call));
        }
    };
    main.post([&parts, main, shell, quit, open_calls] {
        if (!parts.on_ready || !shell) {
            open_calls();
            return;
        }
        parts.on_ready(*shell, [main, quit, open_calls](Result<void> ready) {
            auto end = [quit, open_calls, ready = std::move(ready)]() mutable {
                if (!ready) {
                    quit(101, std::move(ready).error());
                    return;
                }
                open_calls();
            };
            if (main.is_current())
                end();
            else
                main.post(std::move(end));
        });
    });

    gtk_main();
    for (auto source : signal_sources)
        g_source_remove(source);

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

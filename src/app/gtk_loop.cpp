#include "app/gtk_loop.hpp"

#include "app/context/context.hpp"
#include "platform/gtk/gtk_app.hpp"
#include "platform/opener.hpp"

namespace tarvex::app {

Result<int> GtkEventLoop::run(Runtime& runtime, GeneratedContext const& context, LoopCallbacks callbacks)
{
    auto const& main = context.config.windows.front();
    gtk::WindowHostConfig host;
    host.main_window.label = main.label;
    host.main_window.title = main.title;
    host.main_window.url = main.url.value;
    host.main_window.width = static_cast<int>(main.width);
    host.main_window.height = static_cast<int>(main.height);
    if (main.min_width)
        host.main_window.min_width = static_cast<int>(*main.min_width);
    if (main.min_height)
        host.main_window.min_height = static_cast<int>(*main.min_height);
    host.main_window.resizable = main.resizable;
    host.main_window.maximized = main.maximized;
    host.main_window.visible = main.visible;
    host.main_window.decorations = main.decorations;
    host.assets = context.assets;
    host.content_security_policy = context.config.security.csp;

    gtk::GtkAppParts parts;
    parts.services.runtime = &runtime;
    parts.services.opener = platform::make_xdg_opener();
    parts.build_shell = [build = std::move(callbacks.build_shell)](shell::AppServices const& services) {
        return build(services);
    };
    parts.on_ready = std::move(callbacks.setup_hook);
    return gtk::run_gtk_app(std::move(host), std::move(parts));
}

} // namespace tarvex::app

#pragma once
// The GTK/WebKit window layer: the window "main" with its web view, the custom scheme that
// serves the embedded front-end, and the page bridge. Every operation may be called from any
// thread; GTK work runs on the GTK thread, and callers from other threads wait for it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk/main_thread.hpp"
#include "platform/shell/asset_protocol.hpp"
#include "platform/shell/call.hpp"
#include "platform/shell/window.hpp"

namespace tarvex::gtk {

// The window record of the main window as the configuration gives it (logical pixels).
struct WindowConfig {
    std::string label = "main";
    std::string title = "Tarvex";
    std::string url = "index.html"; // a path of the program's own scheme
    int width = 1280;
    int height = 800;
    std::optional<int> min_width = 960;
    std::optional<int> min_height = 600;
    bool resizable = true;
    bool maximized = true;
    bool visible = false;
    bool decorations = true;
};

struct WindowHostConfig {
    WindowConfig main_window;
    std::shared_ptr<shell::AssetProvider const> assets;
    std::optional<std::string> content_security_policy;
};

// Receives every call a page makes, on the GTK thread.
using CallSink = std::function<void(shell::Call)>;

class GtkWindowHost final : public shell::WindowHost {
public:
    // Must be constructed on the GTK thread after GTK is initialised. Creates the main window
    // (hidden when so configured) without loading its page.
    GtkWindowHost(MainThread main_thread, WindowHostConfig config);
    ~GtkWindowHost() override;

    void set_call_sink(CallSink sink);
    // Called on the GTK thread when the main window is destroyed (the program then ends).
    void on_main_window_closed(std::function<void()> closed);
    // Starts loading the main window's page.
    void load_main_page();
    // Destroys the windows and refuses further work; GTK thread only.
    void shutdown();

    [[nodiscard]] shell::Window* find(std::string_view label) override;
    [[nodiscard]] std::vector<shell::Window*> windows() override;
    [[nodiscard]] std::vector<shell::Monitor> monitors() override;
    [[nodiscard]] std::optional<shell::Monitor> primary_monitor() override;
    [[nodiscard]] shell::PhysicalPosition cursor_position() override;
    // Until the main window is first shown (mapped) or destroyed.
    [[nodiscard]] bool first_screen_pending() const override;

    // The document title of a window's page (for diagnostics and tests).
    [[nodiscard]] std::optional<std::string> page_title(std::string_view label);
    // Runs a script in a window's page; no result is awaited.
    void run_script(std::string_view label, std::string script);

    // The GtkWindow of a window (a parent for dialogs), or null; GTK thread only.
    [[nodiscard]] void* native_window(std::string_view label) const;

    [[nodiscard]] MainThread const& main_thread() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace tarvex::gtk

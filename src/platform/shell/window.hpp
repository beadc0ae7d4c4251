#pragma once
// The window layer as the rest of the program sees it. The GTK/WebKit implementation lives in
// platform/gtk; a headless double (headless_window.hpp) serves tarvex-invoke and tests.
// Every operation may be called from any thread; implementations marshal to their UI thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tarvex::shell {

struct LogicalPosition {
    double x = 0;
    double y = 0;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
};

enum class Theme { Light, Dark };

// A snapshot of a window's observable state.
struct WindowState {
    std::string title;
    bool visible = false;
    bool focused = false;
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    bool decorated = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool enabled = true;
    bool always_on_top = false;
    PhysicalPosition inner_position;
    PhysicalPosition outer_position;
    PhysicalSize inner_size;
    PhysicalSize outer_size;
    double scale_factor = 1.0;
    Theme theme = Theme::Light;
};

class Window {
public:
    virtual ~Window() = default;

    [[nodiscard]] virtual std::string const& label() const = 0;
    [[nodiscard]] virtual WindowState state() const = 0;
    // Whether the window is visible; none when the window system gave no answer.
    [[nodiscard]] virtual std::optional<bool> query_visible() const { return state().visible; }

    [[nodiscard]] virtual Result<void> show() = 0;
    [[nodiscard]] virtual Result<void> hide() = 0;
    [[nodiscard]] virtual Result<void> set_focus() = 0;
    [[nodiscard]] virtual Result<void> close() = 0;
    [[nodiscard]] virtual Result<void> minimize() = 0;
    [[nodiscard]] virtual Result<void> maximize() = 0;
    [[nodiscard]] virtual Result<void> unmaximize() = 0;
    [[nodiscard]] virtual Result<void> toggle_maximize() = 0;
    // Switches the native title bar and frame on or off.
    [[nodiscard]] virtual Result<void> set_decorations(bool decorated) = 0;
    [[nodiscard]] virtual Result<void> start_dragging() = 0;
    // Direction: "East", "North", "NorthEast", "NorthWest", "South", "SouthEast", "SouthWest", "West".
    [[nodiscard]] virtual Result<void> start_resize_dragging(std::string_view direction) = 0;

    // Delivers an event to the page of this window.
    virtual void emit(std::string_view event, nlohmann::json const& payload) = 0;
};

class WindowHost {
public:
    virtual ~WindowHost() = default;
    // The window with this label, or null.
    [[nodiscard]] virtual Window* find(std::string_view label) = 0;
    [[nodiscard]] virtual std::vector<Window*> windows() = 0;
    [[nodiscard]] virtual std::vector<Monitor> monitors() = 0;
    [[nodiscard]] virtual std::optional<Monitor> primary_monitor() = 0;
    [[nodiscard]] virtual PhysicalPosition cursor_position() = 0;
    // True while the first screen is on its way: the main window was created hidden and has not
    // been shown yet. Background work that can wait waits for it, so as not to take the CPU that
    // the first screen needs. A host that shows no screen has none pending.
    [[nodiscard]] virtual bool first_screen_pending() const { return false; }
};

} // namespace tarvex::shell

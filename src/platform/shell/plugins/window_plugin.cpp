// The window plugin: the size, position and state queries of a window and the operations the
// front-end may trigger (close, minimize, maximize toggles, dragging), plus show, hide,
// maximize and unmaximize for the program's own use. A call acts on the window named by its
// optional `label`, else on the window that made it.

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/error.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/plugins/plugin_support.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/window.hpp"

namespace tarvex::shell::plugins {

namespace {

json to_json(PhysicalPosition const& position) { return {{"x", position.x}, {"y", position.y}}; }
json to_json(PhysicalSize const& size) { return {{"width", size.width}, {"height", size.height}}; }

json to_json(Monitor const& monitor)
{
    return {{"name", monitor.name},
            {"position", to_json(monitor.position)},
            {"size", to_json(monitor.size)},
            {"scaleFactor", monitor.scale_factor}};
}

json to_json(std::optional<Monitor> const& monitor) { return monitor ? to_json(*monitor) : json(nullptr); }

bool contains(Monitor const& monitor, double x, double y)
{
    double left = monitor.position.x;
    double top = monitor.position.y;
    return x >= left && y >= top && x < left + monitor.size.width && y < top + monitor.size.height;
}

std::optional<Monitor> monitor_at(WindowHost& host, double x, double y)
{
    for (auto const& monitor : host.monitors())
        if (contains(monitor, x, y))
            return monitor;
    return std::nullopt;
}

PluginResult<Window*> target_window(AppHandle& app, Call const& call)
{
    PluginArgs args(call);
    auto label = TRY(args.optional<std::string>("label"));
    auto const& wanted = label ? *label : call.source.window_label;
    auto* window = app.windows().find(wanted);
    if (window == nullptr)
        return std::unexpected(fmt::format("window `{}` not found", wanted));
    return window;
}

PluginAnswer done(Call const& call, Result<void> const& result)
{
    if (!result)
        return std::unexpected(fmt::format("{} failed: {}", call.name, result.error().message()));
    return nullptr;
}

using StateQuery = json (*)(WindowState const&);
using Operation = Result<void> (*)(Window&);

struct NamedQuery {
    char const* command;
    StateQuery query;
};

struct NamedOperation {
    char const* command;
    Operation operation;
};

constexpr std::array state_queries{
    NamedQuery{"inner_position", [](WindowState const& s) { return to_json(s.inner_position); }},
    NamedQuery{"outer_position", [](WindowState const& s) { return to_json(s.outer_position); }},
    NamedQuery{"inner_size", [](WindowState const& s) { return to_json(s.inner_size); }},
    NamedQuery{"outer_size", [](WindowState const& s) { return to_json(s.outer_size); }},
    NamedQuery{"is_fullscreen", [](WindowState const& s) { return json(s.fullscreen); }},
    NamedQuery{"is_minimized", [](WindowState const& s) { return json(s.minimized); }},
    NamedQuery{"is_maximized", [](WindowState const& s) { return json(s.maximized); }},
    NamedQuery{"is_focused", [](WindowState const& s) { return json(s.focused); }},
    NamedQuery{"is_decorated", [](WindowState const& s) { return json(s.decorated); }},
    NamedQuery{"is_resizable", [](WindowState const& s) { return json(s.resizable); }},
    NamedQuery{"is_maximizable", [](WindowState const& s) { return json(s.maximizable); }},
    NamedQuery{"is_minimizable", [](WindowState const& s) { return json(s.minimizable); }},
    NamedQuery{"is_closable", [](WindowState const& s) { return json(s.closable); }},
    NamedQuery{"is_visible", [](WindowState const& s) { return json(s.visible); }},
    NamedQuery{"is_enabled", [](WindowState const& s) { return json(s.enabled); }},
    NamedQuery{"is_always_on_top", [](WindowState const& s) { return json(s.always_on_top); }},
    NamedQuery{"title", [](WindowState const& s) { return json(s.title); }},
    NamedQuery{"scale_factor", [](WindowState const& s) { return json(s.scale_factor); }},
    NamedQuery{"theme", [](WindowState const& s) { return json(s.theme == Theme::Dark ? "dark" : "light"); }},
    // Android activities and iOS scenes do not exist here.
    NamedQuery{"activity_name", [](WindowState const&) { return json(nullptr); }},
    NamedQuery{"scene_identifier", [](WindowState const&) { return json(nullptr); }},
};

constexpr std::array operations{
    NamedOperation{"close", [](Window& w) { return w.close(); }},
    NamedOperation{"minimize", [](Window& w) { return w.minimize(); }},
    NamedOperation{"toggle_maximize", [](Window& w) { return w.toggle_maximize(); }},
    NamedOperation{"start_dragging", [](Window& w) { return w.start_dragging(); }},
    NamedOperation{"show", [](Window& w) { return w.show(); }},
    NamedOperation{"hide", [](Window& w) { return w.hide(); }},
    NamedOperation{"maximize", [](Window& w) { return w.maximize(); }},
    NamedOperation{"unmaximize", [](Window& w) { return w.unmaximize(); }},
};

constexpr std::array<std::string_view, 8> resize_directions{"East",  "North",     "NorthEast", "NorthWest",
                                                            "South", "SouthEast", "SouthWest", "West"};

} // namespace

void register_window_plugin(Shell& shell)
{
    for (auto const& named : state_queries) {
        auto query = named.query;
        shell.add_plugin_command(command_key("window", named.command),
                                 answer_now([query](AppHandle& app, Call const& call) -> PluginAnswer {
                                     auto* window = TRY(target_window(app, call));
                                     return query(window->state());
                                 }));
    }

    for (auto const& named : operations) {
        auto operation = named.operation;
        shell.add_plugin_command(
            command_key("window", named.command),
            answer_now([operation](AppHandle& app, Call const& call) -> PluginAnswer {
                auto* window = TRY(target_window(app, call));
                return done(call, operation(*window));
            }));
    }

    // The title bar's double-click: it maximizes only what the user could maximize by hand.
    shell.add_plugin_command(command_key("window", "internal_toggle_maximize"),
                             answer_now([](AppHandle& app, Call const& call) -> PluginAnswer {
                                 auto* window = TRY(target_window(app, call));
                                 auto state = window->state();
                                 if (!state.resizable || !state.maximizable)
                                     return nullptr;
                                 return done(call, window->toggle_maximize());
                             }));

    shell.add_plugin_command(command_key("window", "start_resize_dragging"),
                             answer_now([](AppHandle& app, Call const& call) -> PluginAnswer {
                                 PluginArgs args(call);
                                 auto direction = TRY(args.required<std::string>("value"));
                                 if (std::find(resize_directions.begin(), resize_directions.end(), direction) ==
                                     resize_directions.end())
                                     return std::unexpected(args.invalid(
                                         "value", fmt::format("unknown variant `{}`, expected one of `East`, `North`, "
                                                              "`NorthEast`, `NorthWest`, `South`, `SouthEast`, "
                                                              "`SouthWest`, `West`",
                                                              direction)));
                                 auto* window = TRY(target_window(app, call));
                                 return done(call, window->start_resize_dragging(direction));
                             }));

    shell.add_plugin_command(command_key("window", "get_all_windows"),
                             answer_now([](AppHandle& app, Call const&) -> PluginAnswer {
                                 json labels = json::array();
                                 for (auto* window : app.windows().windows())
                                     labels.push_back(window->label());
                                 return labels;
                             }));

    shell.add_plugin_command(command_key("window", "available_monitors"),
                             answer_now([](AppHandle& app, Call const&) -> PluginAnswer {
                                 json monitors = json::array();
                                 for (auto const& monitor : app.windows().monitors())
                                     monitors.push_back(to_json(monitor));
                                 return monitors;
                             }));

    shell.add_plugin_command(command_key("window", "primary_monitor"),
                             answer_now([](AppHandle& app, Call const&) -> PluginAnswer {
                                 return to_json(app.windows().primary_monitor());
                             }));

    // The monitor that holds the window's centre.
    shell.add_plugin_command(command_key("window", "current_monitor"),
                             answer_now([](AppHandle& app, Call const& call) -> PluginAnswer {
                                 auto* window = TRY(target_window(app, call));
                                 auto state = window->state();
                                 double x = state.outer_position.x + state.outer_size.width / 2.0;
                                 double y = state.outer_position.y + state.outer_size.height / 2.0;
                                 return to_json(monitor_at(app.windows(), x, y));
                             }));

    shell.add_plugin_command(command_key("window", "monitor_from_point"),
                             answer_now([](AppHandle& app, Call const& call) -> PluginAnswer {
                                 PluginArgs args(call);
                                 auto x = TRY(args.number("x"));
                                 auto y = TRY(args.number("y"));
                                 return to_json(monitor_at(app.windows(), x, y));
                             }));

    shell.add_plugin_command(command_key("window", "cursor_position"),
                             answer_now([](AppHandle& app, Call const&) -> PluginAnswer {
                                 return to_json(app.windows().cursor_position());
                             }));
}

} // namespace tarvex::shell::plugins

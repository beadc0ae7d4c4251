// Granted commands of shell modules that this Linux shell does not serve: application menus,
// tray icons, images, resource handles and extra web views. Each answers one clear error
// instead of "not found", so a page can tell a missing feature from a typo.

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "platform/shell/plugins/plugin_support.hpp"
#include "platform/shell/shell.hpp"

namespace tarvex::shell::plugins {

namespace {

struct UnsupportedPlugin {
    std::string_view plugin;
    std::array<std::string_view, 22> commands; // unused slots stay empty
};

constexpr std::array unsupported{
    UnsupportedPlugin{"menu",
                      {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                       "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                       "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                       "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    UnsupportedPlugin{"tray",
                      {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                       "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                       "set_title", "set_tooltip", "set_visible"}},
    UnsupportedPlugin{"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    UnsupportedPlugin{"resources", {"close"}},
    UnsupportedPlugin{"webview",
                      {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
};

} // namespace

std::string unsupported_text(std::string_view key) { return fmt::format("{} is not served by this shell", key); }

void register_unsupported_commands(Shell& shell)
{
    for (auto const& entry : unsupported) {
        for (auto command : entry.commands) {
            if (command.empty())
                continue;
            auto key = command_key(entry.plugin, command);
            shell.add_plugin_command(key, [text = unsupported_text(key)](AppHandle&, Call call) {
                answer_error(call, text);
            });
        }
    }
}

} // namespace tarvex::shell::plugins

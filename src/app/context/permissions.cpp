#include "app/context/permissions.hpp"

#include <algorithm>

#include "app/context/app_config.hpp"

namespace tarvex::app {

namespace {

using shell::Permission;
using shell::PermissionSet;
using shell::PluginManifest;

// A module whose permissions follow the rule: for every command one "allow-" and one "deny-"
// permission, identifier = prefix + command with "_" written as "-".
struct StandardModule {
    std::string_view key;
    std::vector<std::string_view> commands;
    std::vector<std::string_view> default_members;
};

std::string hyphenated(std::string_view command)
{
    std::string text(command);
    std::ranges::replace(text, '_', '-');
    return text;
}

Permission allowing(std::string identifier, std::vector<std::string> commands)
{
    return Permission{std::move(identifier), std::move(commands), {}, std::nullopt, std::nullopt};
}

Permission denying(std::string identifier, std::vector<std::string> commands)
{
    return Permission{std::move(identifier), {}, std::move(commands), std::nullopt, std::nullopt};
}

void add(PluginManifest& manifest, Permission permission)
{
    auto identifier = permission.identifier;
    manifest.permissions.emplace(std::move(identifier), std::move(permission));
}

PermissionSet default_set(std::vector<std::string_view> const& members)
{
    return PermissionSet{std::string(shell::default_set_identifier), "", {members.begin(), members.end()}};
}

PluginManifest standard_manifest(StandardModule const& module)
{
    PluginManifest manifest;
    manifest.default_set = default_set(module.default_members);
    for (auto command : module.commands) {
        add(manifest, allowing("allow-" + hyphenated(command), {std::string(command)}));
        add(manifest, denying("deny-" + hyphenated(command), {std::string(command)}));
    }
    return manifest;
}

std::vector<StandardModule> standard_modules()
{
    std::string_view const version_permission = "allow-tarvex-version";
    return {
        {"core:app",
         {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
          "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
          "supports_multiple_windows", shell_version_command, "version"},
         {"allow-version", "allow-name", version_permission, "allow-identifier", "allow-bundle-type",
          "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
        {"core:event",
         {"emit", "emit_to", "listen", "unlisten"},
         {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
        {"core:image",
         {"from_bytes", "from_path", "new", "rgba", "size"},
         {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
        {"core:menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
          "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
          "set_text", "text"},
         {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
          "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
          "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
          "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
          "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
        {"core:path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
         {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
          "allow-extname", "allow-basename", "allow-is-absolute"}},
        {"core:resources", {"close"}, {"allow-close"}},
        {"core:tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
         {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
          "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
          "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
        {"core:webview",
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
          "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
          "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
          "webview_hide", "webview_position", "webview_show", "webview_size"},
         {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
        {"core:window",
         {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
          "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
          "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
          "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
          "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
          "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom",
          "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
          "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
          "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
          "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable",
          "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
          "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints",
          "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces",
          "show", "start_dragging", "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize",
          "unminimize"},
         {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
          "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
          "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
          "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
          "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
          "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
          "allow-scene-identifier", "allow-internal-toggle-maximize"}},
        {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
        {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"allow-open"}},
        {"updater",
         {"check", "download", "download_and_install", "install"},
         {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
    };
}

// Asking and confirming are both a `message` on this plugin, so three permission pairs govern it.
PluginManifest dialog_manifest()
{
    PluginManifest manifest;
    manifest.default_set = default_set({"allow-message", "allow-save", "allow-open"});
    for (std::string_view const kind : {"ask", "confirm", "message"}) {
        add(manifest, allowing("allow-" + std::string(kind), {"message"}));
        add(manifest, denying("deny-" + std::string(kind), {"message"}));
    }
    for (std::string_view const command : {"open", "save"}) {
        add(manifest, allowing("allow-" + std::string(command), {std::string(command)}));
        add(manifest, denying("deny-" + std::string(command), {std::string(command)}));
    }
    return manifest;
}

PluginManifest opener_manifest()
{
    auto manifest = standard_manifest(
        {"opener", {"open_path", "open_url", "reveal_item_in_dir"}, {"allow-open-url", "allow-reveal-item-in-dir",
                                                                      "allow-default-urls"}});
    auto urls = allowing("allow-default-urls", {});
    urls.scope_allow = std::vector<nlohmann::json>{
        {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
    add(manifest, std::move(urls));
    return manifest;
}

} // namespace

shell::PermissionCatalogue make_permission_catalogue()
{
    shell::PermissionCatalogue::Manifests manifests;

    PluginManifest core;
    core.default_set = default_set({"core:path:default", "core:event:default", "core:window:default",
                                    "core:webview:default", "core:app:default", "core:image:default",
                                    "core:resources:default", "core:menu:default", "core:tray:default"});
    manifests.emplace("core", std::move(core));
    for (auto const& module : standard_modules())
        manifests.emplace(std::string(module.key), standard_manifest(module));
    manifests.emplace("dialog", dialog_manifest());
    manifests.emplace("opener", opener_manifest());
    return shell::PermissionCatalogue(std::move(manifests));
}

std::vector<shell::PermissionGrant> application_grants()
{
    shell::PermissionGrant main;
    main.origin = shell::CallOrigin::Local;
    main.windows = {std::string(main_window_label)};
    main.permissions = {
        "core:default",
        // The custom title bar closes, minimises, drags and resizes the window itself.
        "core:window:allow-close",
        "core:window:allow-minimize",
        "core:window:allow-start-dragging",
        "core:window:allow-start-resize-dragging",
        "core:window:allow-toggle-maximize",
        "dialog:default",
        // Confirmation prompts are granted by name besides the default set; both arrive as
        // `message`, which therefore holds two entries.
        "dialog:allow-confirm",
        "updater:default",
        "opener:allow-open-path",
        "process:allow-restart",
        "shell:allow-open",
    };
    return {std::move(main)};
}

Result<shell::AccessGrant> make_access_grant(shell::PermissionCatalogue const& catalogue)
{
    auto const grants = application_grants();
    auto grant = TRY(shell::resolve_grants(catalogue, grants));
    grant.own_manifest = false; // the program defines no permission for its own commands
    return grant;
}

} // namespace tarvex::app

#pragma once
// The application configuration compiled into the program: identity, the main window, the
// content security policy, build and packaging settings and the updater's settings. Nothing is
// read from a file at run time.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/version.hpp"
#include "platform/shell/window.hpp"

namespace tarvex::app {

// ---- Identity ----

inline constexpr std::string_view product_name = "Tarvex";
inline constexpr std::string_view product_version = app_version;
inline constexpr std::string_view product_identifier = "com.tarvex7.desktop";
inline constexpr std::string_view package_name = "tarvex";

struct IdentityConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::optional<std::string> schema;
    std::optional<std::string> main_binary_name;
};

// ---- Windows ----

inline constexpr std::string_view main_window_label = "main";

enum class TitleBarStyle : std::uint8_t { Visible, Transparent, Overlay };
enum class ScrollBarStyle : std::uint8_t { Default, FluentOverlay };
enum class BackgroundThrottling : std::uint8_t { Disabled, Suspend, Throttle };

// Case-insensitive: "overlay", "transparent", anything else is visible.
[[nodiscard]] TitleBarStyle parse_title_bar_style(std::string_view text);
// Case-insensitive: "dark", anything else is light.
[[nodiscard]] shell::Theme parse_theme(std::string_view text);

struct WindowUrl {
    enum class Kind : std::uint8_t { App, External };
    Kind kind = Kind::App;
    std::string value; // an application path ("index.html") or an absolute URL
};

struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct Rgba {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;
};

// A window record under the shell's window keys; sizes and positions are logical pixels.
struct WindowConfig {
    std::string label;
    bool create = true;
    WindowUrl url;
    std::optional<std::string> user_agent;
    bool drag_drop_enabled = true;
    bool center = false;
    std::optional<double> x;
    std::optional<double> y;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<std::variant<bool, LogicalSize>> prevent_overflow; // a flag or a margin
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    std::string title;
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_bottom = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    std::optional<std::string> window_classname;
    std::optional<shell::Theme> theme;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    std::optional<shell::LogicalPosition> traffic_light_position;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> additional_browser_args;
    bool shadow = true;
    std::optional<nlohmann::json> window_effects;
    bool incognito = false;
    std::optional<std::string> parent;
    std::optional<std::string> proxy_url;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    std::optional<bool> devtools;
    std::optional<Rgba> background_color;
    std::optional<BackgroundThrottling> background_throttling;
    bool javascript_disabled = false;
    bool allow_link_preview = true;
    bool disable_input_accessory_view = false;
    std::optional<std::string> data_directory;
    std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
    std::optional<std::string> activity_name;
    std::optional<std::string> created_by_activity_name;
    std::optional<std::string> requested_by_scene_identifier;
    bool general_autofill_enabled = true;
};

// ---- Security ----

// Hosts the page may reach; the policy text below is built from exactly these.
inline constexpr std::string_view code_hosting_web_origin = "https://github.com";
inline constexpr std::string_view code_hosting_api_origin = "https://api.github.com";
inline constexpr std::string_view code_hosting_raw_origin = "https://*.githubusercontent.com";
inline constexpr std::string_view global_update_host = "updates.tarvex.app";
inline constexpr std::string_view china_update_host = "updates.tarvex.cn";
inline constexpr std::string_view ipc_loopback_origin = "http://ipc.localhost";
inline constexpr std::string_view asset_loopback_origin = "http://asset.localhost";

// The seven directives, "; "-separated; scripts, fonts, frames, media and workers fall back to
// default-src, and the shell adds script hashes and nonces when it serves a page.
[[nodiscard]] std::string content_security_policy();

// No isolation application stands between the page and the shell's handling of its calls.
enum class FrontendPattern : std::uint8_t { Plain, Isolation };

struct AssetProtocolConfig {
    bool enable = false;
    std::vector<std::string> scope;
};

struct SecurityConfig {
    std::string csp;
    std::optional<std::string> dev_csp;
    bool disable_csp_rewrite = false; // the shell adds hashes and nonces to served pages
    bool freeze_prototype = false;
    AssetProtocolConfig asset_protocol;
    FrontendPattern pattern = FrontendPattern::Plain;
    std::vector<std::string> capabilities;           // none: the grant fixes what pages may call
    std::map<std::string, std::string> headers;      // no extra response headers
};

struct AppSwitchesConfig {
    bool tray_icon = false;
    bool global_api = false;
    bool macos_private_api = false;
    bool gtk_application_id = false;
};

// ---- Build and packaging ----

inline constexpr std::string_view dev_url = "http://localhost:1420/";
inline constexpr std::string_view frontend_dist = "../frontend/dist";

struct BuildConfig {
    std::string dev_url;
    std::string frontend_dist;
};

struct BundleConfig {
    std::vector<std::string> icons;
};

// ---- Updater ----

inline constexpr std::string_view update_channel_path = "/channels/linux-x86_64/latest.json";

// The updater's signature-verification key: base64 of a two-line key file whose second line is
// base64("Ed" + 8-byte key id + 32-byte Ed25519 public key). Only the public half exists in the
// program.
inline constexpr std::string_view updater_public_key_text =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDdBMzFEOTYzNjZENTc2OTQKUldTVWR0Vm1ZOWt4ZXEy"
    "WmtHR3JHbndabEJrTWg4ODB2Nk9HM3JMK1p6VkxGc3V4UjJ2T1B2N1YK";

struct AppConfig {
    IdentityConfig identity;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    AppSwitchesConfig app;
    BuildConfig build;
    BundleConfig bundle;
    // Plugin name -> its settings, key order kept as written.
    std::map<std::string, nlohmann::ordered_json, std::less<>> plugins;
};

// The one configuration of the program.
[[nodiscard]] AppConfig make_app_config();

// The updater's endpoints, China host first, and its public key, from a configuration.
[[nodiscard]] std::vector<std::string> updater_endpoints(AppConfig const& config);
[[nodiscard]] std::string_view updater_public_key();

// ---- Default window icon ----

inline constexpr std::uint32_t default_icon_size = 16;

struct IconImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<std::uint8_t const> rgba; // rows top to bottom, 4 bytes per pixel
};

[[nodiscard]] IconImage default_window_icon();

} // namespace tarvex::app

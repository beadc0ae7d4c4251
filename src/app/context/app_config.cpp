/*
 * Builds the configuration from compiled-in constants and draws the window icon at compile time.
 * make_app_config gathers the main window, the policy text and the updater settings into one
 * value; updater_endpoints later reads the update addresses back out of that value's plugin map.
 * Host names are kept without a scheme, so the code that turns them into addresses adds https
 * itself.
 */
#include "app/context/app_config.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace tarvex::app {

namespace {

WindowConfig main_window()
{
    // Optional fields not set here, such as the position, the maximum size and the theme, stay
    // empty, which keeps "not given" apart from a real value.
    WindowConfig window;
    window.label = std::string(main_window_label);
    window.create = true;
    window.url = WindowUrl{WindowUrl::Kind::App, "index.html"};
    window.drag_drop_enabled = true;
    window.center = false;
    // Keep the size at or above the minimum set below: 1280 by 800 against 960 by 600.
    window.width = 1280;
    window.height = 800;
    window.min_width = 960;
    window.min_height = 600;
    window.resizable = true;
    window.maximizable = true;
    window.minimizable = true;
    window.closable = true;
    window.title = std::string(product_name);
    window.fullscreen = false;
    window.focus = true;
    window.focusable = true;
    window.transparent = false;
    // Created maximized and hidden: the front-end shows it after its first render, or the
    // start-up watchdog does.
    window.maximized = true;
    window.visible = false;
    window.decorations = true;
    window.always_on_bottom = false;
    window.always_on_top = false;
    window.visible_on_all_workspaces = false;
    window.content_protected = false;
    window.skip_taskbar = false;
    window.title_bar_style = TitleBarStyle::Overlay;
    window.hidden_title = true;
    window.accept_first_mouse = false;
    window.shadow = true;
    window.incognito = false;
    window.zoom_hotkeys_enabled = false;
    window.browser_extensions_enabled = false;
    window.use_https_scheme = false;
    window.javascript_disabled = false;
    window.allow_link_preview = true;
    window.disable_input_accessory_view = false;
    window.scroll_bar_style = ScrollBarStyle::Default;
    window.general_autofill_enabled = true;
    return window;
}

// The host must come without a scheme and the path must begin with a slash, since nothing is put
// between them.
std::string update_endpoint(std::string_view host) { return fmt::format("https://{}{}", host, update_channel_path); }

// A 16x16 tile: a rounded blue square with a white "T", transparent outside the rounding.
constexpr std::array<std::uint8_t, default_icon_size * default_icon_size * 4> make_icon_pixels()
{
    // Starts zeroed because a constexpr function needs its array initialized before C++20, and
    // every pixel is then written below.
    std::array<std::uint8_t, default_icon_size * default_icon_size * 4> pixels{};
    constexpr std::uint32_t last = default_icon_size - 1;
    for (std::uint32_t y = 0; y < default_icon_size; ++y) {
        for (std::uint32_t x = 0; x < default_icon_size; ++x) {
            // Rows run top to bottom with four bytes per pixel: x = 7, y = 5 gives (5 * 16 + 7) *
            // 4 = 348, the red byte of that pixel.
            auto* pixel = &pixels[(y * default_icon_size + x) * 4];
            // Only the four outermost corner pixels are cut away, which is all the rounding a tile
            // of this size gets.
            bool const corner = (x == 0 || x == last) && (y == 0 || y == last);
            // The bar of the letter covers rows 3 to 4 and columns 3 to 12; the stem covers rows 5
            // to 12 and columns 7 to 8, directly below it.
            bool const letter = (y >= 3 && y <= 4 && x >= 3 && x <= 12) || (y >= 5 && y <= 12 && x >= 7 && x <= 8);
            if (corner) {
                pixel[0] = pixel[1] = pixel[2] = pixel[3] = 0;
            } else if (letter) {
                pixel[0] = pixel[1] = pixel[2] = pixel[3] = 0xFF;
            } else {
                pixel[0] = 0x1F;
                pixel[1] = 0x6F;
                pixel[2] = 0xEB;
                pixel[3] = 0xFF;
            }
        }
    }
    return pixels;
}

constexpr auto icon_pixels = make_icon_pixels();
// 16 * 16 pixels of 4 bytes make 1024; changing the icon size stops the build here, a reminder
// that the letter's coordinates are fixed numbers.
static_assert(icon_pixels.size() == 1024);

} // namespace

TitleBarStyle parse_title_bar_style(std::string_view text)
{
    if (equals_ignoring_ascii_case(text, "overlay"))
        return TitleBarStyle::Overlay;
    if (equals_ignoring_ascii_case(text, "transparent"))
        return TitleBarStyle::Transparent;
    return TitleBarStyle::Visible;
}

shell::Theme parse_theme(std::string_view text)
{
    return equals_ignoring_ascii_case(text, "dark") ? shell::Theme::Dark : shell::Theme::Light;
}

std::string content_security_policy()
{
    // The arguments fill the placeholders by position: the first four are whole origins, the next
    // two are bare hosts that get https in the text, and the last is the image origin. Moving one
    // without its placeholder would put a host under the wrong directive.
    return fmt::format("default-src 'self'; "
                       "connect-src 'self' ipc: {} {} {} {} https://{} https://{}; "
                       "style-src 'self' 'unsafe-inline'; "
                       "img-src 'self' data: asset: {}; "
                       "object-src 'none'; "
                       "base-uri 'self'; "
                       "form-action 'self'",
                       ipc_loopback_origin, code_hosting_web_origin, code_hosting_api_origin,
                       code_hosting_raw_origin, global_update_host, china_update_host, asset_loopback_origin);
}

AppConfig make_app_config()
{
    AppConfig config;
    // The two empty values are the schema and the main binary name, in the member order of
    // IdentityConfig.
    config.identity = IdentityConfig{std::string(product_name), std::string(product_version),
                                     std::string(product_identifier), std::nullopt, std::nullopt};
    config.windows.push_back(main_window());
    config.security.csp = content_security_policy();
    config.build = BuildConfig{std::string(dev_url), std::string(frontend_dist)};
    config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};

    // "active" and "dialog" are carried as written; the updater reads neither.
    nlohmann::ordered_json updater = nlohmann::ordered_json::object();
    updater["active"] = true;
    updater["dialog"] = false;
    // Two strings in braces become a JSON array, which is the form updater_endpoints looks for; it
    // hands them on in this order.
    updater["endpoints"] = {update_endpoint(china_update_host), update_endpoint(global_update_host)};
    updater["pubkey"] = updater_public_key_text;
    config.plugins.emplace("updater", std::move(updater));
    return config;
}

// Missing settings are not an error: without an updater entry, or with endpoints that are absent
// or not an array, the list is empty. Elements that are not strings are skipped and the rest keep
// their order.
std::vector<std::string> updater_endpoints(AppConfig const& config)
{
    std::vector<std::string> endpoints;
    auto updater = config.plugins.find("updater");
    if (updater == config.plugins.end())
        return endpoints;
    auto list = updater->second.find("endpoints");
    if (list == updater->second.end() || !list->is_array())
        return endpoints;
    for (auto const& endpoint : *list)
        if (endpoint.is_string())
            endpoints.push_back(endpoint.get<std::string>());
    return endpoints;
}

std::string_view updater_public_key() { return updater_public_key_text; }

// The image only points at the pixels, which have static storage, so copies of it stay valid for
// the whole run.
IconImage default_window_icon() { return IconImage{default_icon_size, default_icon_size, icon_pixels}; }

} // namespace tarvex::app

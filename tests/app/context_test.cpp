// The generated context: the compiled-in configuration, the permission catalogue, the grant that
// resolves from it and the admission decisions that grant makes.

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "app/context/context.hpp"
#include "app/context/permissions.hpp"
#include "core/crypto.hpp"
#include "platform/shell/access_authority.hpp"
#include "platform/shell/asset_protocol.hpp"
#include "platform/shell/permission_catalogue.hpp"

namespace tarvex::app {
namespace {

using shell::CallOrigin;
using shell::CallSource;

class EmptyAssets final : public shell::AssetProvider {
public:
    std::optional<std::vector<std::uint8_t>> get(std::string_view) const override { return std::nullopt; }
    std::vector<shell::HashSource> hash_sources(std::string_view) const override { return {}; }
    void iterate(std::function<void(std::string_view, std::span<std::uint8_t const>)> const&) const override {}
};

GeneratedContext const& context()
{
    static auto const built = [] {
        auto result = build_generated_context(std::make_shared<EmptyAssets>());
        if (!result)
            throw std::runtime_error(result.error().message());
        return std::move(*result);
    }();
    return built;
}

std::vector<std::string> split(std::string_view text, std::string_view separator)
{
    std::vector<std::string> parts;
    while (true) {
        auto at = text.find(separator);
        parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + separator.size());
    }
}

// ---- Catalogue ----

TEST(PermissionCatalogue, HasTheFifteenManifestsWithTheirCounts)
{
    struct Row {
        std::string key;
        std::size_t commands;
        std::size_t permissions;
        std::size_t default_members;
    };
    std::vector<Row> const expected = {
        {"core", 0, 0, 9},          {"core:app", 15, 30, 8},   {"core:event", 4, 8, 4},
        {"core:image", 5, 10, 5},   {"core:menu", 22, 44, 22}, {"core:path", 8, 16, 8},
        {"core:resources", 1, 2, 1}, {"core:tray", 12, 24, 12}, {"core:webview", 18, 36, 4},
        {"core:window", 78, 156, 28}, {"dialog", 3, 10, 3},     {"opener", 3, 7, 3},
        {"process", 2, 4, 2},       {"shell", 5, 10, 1},       {"updater", 4, 8, 4},
    };
    auto const catalogue = make_permission_catalogue();
    ASSERT_EQ(catalogue.manifests().size(), expected.size());

    std::size_t row = 0, all_commands = 0, all_permissions = 0, all_members = 0;
    for (auto const& [key, manifest] : catalogue.manifests()) {
        std::set<std::string> commands;
        for (auto const& [id, permission] : manifest.permissions) {
            EXPECT_EQ(id, permission.identifier);
            EXPECT_EQ(id.find(':'), std::string::npos) << id;
            commands.insert(permission.allowed_commands.begin(), permission.allowed_commands.end());
            commands.insert(permission.denied_commands.begin(), permission.denied_commands.end());
        }
        EXPECT_EQ(key, expected[row].key);
        EXPECT_EQ(commands.size(), expected[row].commands) << key;
        EXPECT_EQ(manifest.permissions.size(), expected[row].permissions) << key;
        EXPECT_EQ(manifest.default_set.members.size(), expected[row].default_members) << key;
        EXPECT_EQ(manifest.default_set.identifier, "default");
        EXPECT_TRUE(manifest.default_set.description.empty());
        EXPECT_TRUE(manifest.sets.empty()) << key;
        all_commands += commands.size();
        all_permissions += manifest.permissions.size();
        all_members += manifest.default_set.members.size();
        ++row;
    }
    EXPECT_EQ(all_commands, 180u);
    EXPECT_EQ(all_permissions, 365u);
    EXPECT_EQ(all_members, 114u);
}

TEST(PermissionCatalogue, KeepsItsIrregularPermissions)
{
    auto const catalogue = make_permission_catalogue();

    auto const* close = catalogue.permission("core:window", "allow-close");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->allowed_commands, std::vector<std::string>{"close"});
    EXPECT_TRUE(close->denied_commands.empty());
    auto const* deny_close = catalogue.permission("core:window", "deny-close");
    ASSERT_NE(deny_close, nullptr);
    EXPECT_EQ(deny_close->denied_commands, std::vector<std::string>{"close"});
    EXPECT_TRUE(deny_close->allowed_commands.empty());

    auto const* confirm = catalogue.permission("dialog", "allow-confirm");
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->allowed_commands, std::vector<std::string>{"message"});
    auto const* deny_ask = catalogue.permission("dialog", "deny-ask");
    ASSERT_NE(deny_ask, nullptr);
    EXPECT_EQ(deny_ask->denied_commands, std::vector<std::string>{"message"});

    auto const* urls = catalogue.permission("opener", "allow-default-urls");
    ASSERT_NE(urls, nullptr);
    EXPECT_TRUE(urls->allowed_commands.empty());
    EXPECT_TRUE(urls->denied_commands.empty());
    ASSERT_TRUE(urls->scope_allow);
    EXPECT_EQ(nlohmann::json(*urls->scope_allow),
              nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
    EXPECT_FALSE(urls->scope_deny);
    EXPECT_EQ(catalogue.permission("opener", "deny-default-urls"), nullptr);

    // The only scope in the catalogue is the opener's.
    for (auto const& [key, manifest] : catalogue.manifests())
        for (auto const& [id, permission] : manifest.permissions)
            EXPECT_EQ(permission.has_scope(), key == "opener" && id == "allow-default-urls") << key << ":" << id;

    auto const* version = catalogue.permission("core:app", "allow-tarvex-version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->allowed_commands, std::vector<std::string>{"tarvex_version"});
    EXPECT_EQ(catalogue.manifest("core:app")->default_set.members.at(2), "allow-tarvex-version");

    EXPECT_EQ(catalogue.set("dialog", "extended"), nullptr);
    EXPECT_EQ(catalogue.permission("core:app", "allow-get-settings"), nullptr);
    EXPECT_EQ(catalogue.manifest("shell")->default_set.members, std::vector<std::string>{"allow-open"});
}

TEST(PermissionCatalogue, CoreDefaultExpandsToTheNineModuleSets)
{
    auto const catalogue = make_permission_catalogue();
    EXPECT_EQ(catalogue.manifest("core")->default_set.members,
              (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));
    std::vector grants = {shell::PermissionGrant{CallOrigin::Local, "", {"main"}, {}, {"core:default"}}};
    auto grant = shell::resolve_grants(catalogue, grants);
    ASSERT_TRUE(grant) << grant.error().message();
    EXPECT_EQ(grant->granted.size(), 92u);
    for (auto const& [key, entries] : grant->granted)
        EXPECT_EQ(entries.size(), 1u) << key;
}

// ---- Grant ----

std::vector<std::string> granted_keys()
{
    std::vector<std::string> keys;
    auto add = [&](std::string_view plugin, std::vector<std::string_view> commands) {
        for (auto command : commands)
            keys.push_back("plugin:" + std::string(plugin) + "|" + std::string(command));
    };
    add("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                "supports_multiple_windows", "tarvex_version", "version"});
    add("dialog", {"message", "open", "save"});
    add("event", {"emit", "emit_to", "listen", "unlisten"});
    add("image", {"from_bytes", "from_path", "new", "rgba", "size"});
    add("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                 "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                 "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                 "set_text", "text"});
    add("opener", {"open_path"});
    add("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                 "resolve_directory"});
    add("process", {"restart"});
    add("resources", {"close"});
    add("shell", {"open"});
    add("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                 "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                 "set_visible"});
    add("updater", {"check", "download", "download_and_install", "install"});
    add("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
    add("window", {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
                   "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                   "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
                   "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "minimize",
                   "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
                   "scene_identifier", "start_dragging", "start_resize_dragging", "theme", "title",
                   "toggle_maximize"});
    return keys;
}

TEST(AccessGrant, ResolvesToTheGrantedTable)
{
    auto const& grant = context().authority->grant();
    auto const expected = granted_keys();
    ASSERT_EQ(expected.size(), 107u);

    std::vector<std::string> keys;
    std::size_t entries = 0;
    for (auto const& [key, list] : grant.granted) {
        keys.push_back(key);
        entries += list.size();
        EXPECT_EQ(list.size(), key == "plugin:dialog|message" ? 2u : 1u) << key;
        for (auto const& entry : list) {
            EXPECT_EQ(entry->origin, CallOrigin::Local) << key;
            ASSERT_EQ(entry->window_patterns.size(), 1u) << key;
            EXPECT_EQ(entry->window_patterns.front().text(), "main") << key;
            EXPECT_TRUE(entry->webview_patterns.empty()) << key;
            EXPECT_FALSE(entry->scope) << key;
        }
    }
    EXPECT_EQ(keys, expected); // byte order, since the list above is written in byte order
    EXPECT_EQ(entries, 108u);
    EXPECT_TRUE(grant.denied.empty());
    EXPECT_TRUE(grant.command_scopes.empty());
    EXPECT_TRUE(grant.global_scopes.empty());
    EXPECT_FALSE(grant.own_manifest);
}

CallSource local_page(std::string window) { return CallSource{std::move(window), "main", CallOrigin::Local, "http://tarvex.localhost/index.html"}; }

CallSource remote_page() { return CallSource{"main", "main", CallOrigin::Remote, "https://example.com/"}; }

TEST(AccessGrant, AdmitsAndRefusesFrontEndCalls)
{
    auto const& authority = *context().authority;
    struct Case {
        std::string name;
        CallSource source;
        bool admitted;
    };
    std::vector<Case> const cases = {
        {"plugin:window|close", local_page("main"), true},
        {"plugin:window|close", local_page("main2"), false},
        {"plugin:window|close", local_page("Main"), false},
        {"plugin:window|set_title", local_page("main"), false},
        {"plugin:shell|execute", local_page("main"), false},
        {"plugin:shell|execute", local_page("settings"), false},
        {"plugin:opener|open_url", local_page("main"), false},
        {"plugin:process|exit", local_page("main"), false},
        {"plugin:updater|download_and_install", local_page("main"), true},
        {"plugin:opener|open_path", local_page("main"), true},
        {"plugin:window|fly_away", local_page("main"), false},
        {"plugin:updater|check", remote_page(), false},
        {"plugin:window|close", remote_page(), false},
        {"get_settings", remote_page(), false},
    };
    for (auto const& c : cases) {
        auto admission = authority.admit(c.name, c.source);
        if (c.admitted) {
            ASSERT_TRUE(admission) << c.name << " from " << c.source.window_label;
            ASSERT_TRUE(admission->has_value()) << c.name;
            for (auto const& entry : **admission)
                EXPECT_FALSE(entry->scope) << c.name;
        } else {
            ASSERT_FALSE(admission) << c.name << " from " << c.source.window_label;
            EXPECT_EQ(admission.error().message(), "Command " + c.name + " not allowed by ACL");
        }
    }
}

TEST(AccessGrant, LetsOwnCommandsFromOwnPagesThroughUnchecked)
{
    auto const& authority = *context().authority;
    for (auto const* window : {"main", "main2", "other"}) {
        auto admission = authority.admit("get_settings", local_page(window));
        ASSERT_TRUE(admission) << window;
        EXPECT_FALSE(admission->has_value()) << window;
    }
    auto fetch = authority.admit(shell::channel_fetch_command, remote_page());
    ASSERT_TRUE(fetch);
    EXPECT_FALSE(fetch->has_value());
}

TEST(AccessGrant, DialogMessageCarriesBothEntries)
{
    auto entries = context().authority->check("plugin:dialog|message", local_page("main"));
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_FALSE((*entries)[0]->scope);
    EXPECT_FALSE((*entries)[1]->scope);
}

// ---- Configuration ----

TEST(AppConfig, PolicyHasSevenDirectivesInOrder)
{
    auto const& csp = context().config.security.csp;
    auto const directives = split(csp, "; ");
    ASSERT_EQ(directives.size(), 7u) << csp;
    std::vector<std::string> names;
    for (auto const& directive : directives)
        names.push_back(split(directive, " ").front());
    EXPECT_EQ(names, (std::vector<std::string>{"default-src", "connect-src", "style-src", "img-src", "object-src",
                                               "base-uri", "form-action"}));
    EXPECT_EQ(directives[0], "default-src 'self'");
    EXPECT_EQ(split(directives[1], " "),
              (std::vector<std::string>{"connect-src", "'self'", "ipc:", "http://ipc.localhost", "https://github.com",
                                        "https://api.github.com", "https://*.githubusercontent.com",
                                        "https://updates.tarvex.app", "https://updates.tarvex.cn"}));
    EXPECT_EQ(directives[2], "style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(directives[3], "img-src 'self' data: asset: http://asset.localhost");
    EXPECT_EQ(directives[4], "object-src 'none'");
    EXPECT_EQ(directives[5], "base-uri 'self'");
    EXPECT_EQ(directives[6], "form-action 'self'");
    EXPECT_EQ(csp.find("  "), std::string::npos);
}

TEST(AppConfig, MainWindowStartsMaximizedAndHidden)
{
    auto const& config = context().config;
    ASSERT_EQ(config.windows.size(), 1u);
    auto const& window = config.windows.front();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url.kind, WindowUrl::Kind::App);
    EXPECT_EQ(window.url.value, "index.html");
    EXPECT_TRUE(window.maximized);
    EXPECT_FALSE(window.visible);
    EXPECT_EQ(window.width, 1280);
    EXPECT_EQ(window.height, 800);
    EXPECT_EQ(window.min_width, 960);
    EXPECT_EQ(window.min_height, 600);
    EXPECT_FALSE(window.max_width);
    EXPECT_FALSE(window.max_height);
    EXPECT_EQ(window.title, "Tarvex");
    EXPECT_EQ(window.title_bar_style, TitleBarStyle::Overlay);
    EXPECT_TRUE(window.hidden_title);
    EXPECT_FALSE(window.use_https_scheme);
    EXPECT_EQ(config.identity.identifier, "com.tarvex7.desktop");
    EXPECT_EQ(config.build.dev_url, "http://localhost:1420/");
    EXPECT_EQ(config.build.frontend_dist, "../frontend/dist");
    EXPECT_EQ(config.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                            "icons/128x128@2x.png", "icons/icon.icns",
                                                            "icons/icon.ico"}));
}

TEST(AppConfig, ReadsTitleBarStyleAndThemeCaseInsensitively)
{
    EXPECT_EQ(parse_title_bar_style("Overlay"), TitleBarStyle::Overlay);
    EXPECT_EQ(parse_title_bar_style("TRANSPARENT"), TitleBarStyle::Transparent);
    EXPECT_EQ(parse_title_bar_style("visible"), TitleBarStyle::Visible);
    EXPECT_EQ(parse_title_bar_style("overlayy"), TitleBarStyle::Visible);
    EXPECT_EQ(parse_theme("DaRk"), shell::Theme::Dark);
    EXPECT_EQ(parse_theme("light"), shell::Theme::Light);
    EXPECT_EQ(parse_theme(""), shell::Theme::Light);
}

TEST(AppConfig, UpdaterSettingsNameChinaHostFirstAndAWellFormedKey)
{
    auto const& config = context().config;
    ASSERT_EQ(config.plugins.size(), 1u);
    auto const& updater = config.plugins.at("updater");
    std::vector<std::string> keys;
    for (auto const& item : updater.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"active", "dialog", "endpoints", "pubkey"}));
    EXPECT_EQ(updater.at("active"), true);
    EXPECT_EQ(updater.at("dialog"), false);
    EXPECT_EQ(updater_endpoints(config),
              (std::vector<std::string>{"https://updates.tarvex.cn/channels/linux-x86_64/latest.json",
                                        "https://updates.tarvex.app/channels/linux-x86_64/latest.json"}));

    auto const pubkey = updater.at("pubkey").get<std::string>();
    EXPECT_EQ(pubkey, updater_public_key());
    ASSERT_EQ(pubkey.size(), 152u);
    auto const file = base64_decode(pubkey);
    ASSERT_TRUE(file);
    std::string const text(file->begin(), file->end());
    ASSERT_EQ(text.size(), 114u);
    auto const lines = split(text, "\n");
    ASSERT_EQ(lines.size(), 3u); // two lines, each ending in a line feed
    EXPECT_TRUE(lines[2].empty());
    ASSERT_EQ(lines[0].size(), 56u);
    auto const key_id_hex = lines[0].substr(40);
    EXPECT_EQ(lines[0].substr(0, 40), "untrusted comment: minisign public key: ");

    auto const record = base64_decode(lines[1]);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->size(), 42u);
    EXPECT_EQ((*record)[0], 'E');
    EXPECT_EQ((*record)[1], 'd');
    // The comment names the record's key id as a little-endian number.
    std::string key_id;
    for (int i = 9; i >= 2; --i)
        key_id += fmt::format("{:02X}", (*record)[static_cast<std::size_t>(i)]);
    EXPECT_EQ(key_id, key_id_hex);
}

TEST(GeneratedContext, CarriesPackageIconAndAssets)
{
    auto const& built = context();
    EXPECT_EQ(built.package.name, "Tarvex");
    EXPECT_EQ(built.package.package_name, "tarvex");
    EXPECT_TRUE(built.package.authors.empty());
    EXPECT_TRUE(built.package.description.empty());
    EXPECT_EQ(built.package.version.to_string(), "0.5.1-rc.23");
    EXPECT_EQ(built.package.version.to_string(), built.config.identity.version);
    EXPECT_LT(built.package.version, *SemVer::parse("0.5.1"));
    EXPECT_GT(built.package.version, *SemVer::parse("0.5.0"));

    EXPECT_EQ(built.default_window_icon.width, 16u);
    EXPECT_EQ(built.default_window_icon.height, 16u);
    EXPECT_EQ(built.default_window_icon.rgba.size(), 1024u);
    EXPECT_NE(built.assets, nullptr);
    EXPECT_EQ(built.authority->catalogue().manifests().size(), 15u);
}

TEST(GeneratedContext, NeedsAnAssetProvider)
{
    auto built = build_generated_context(nullptr);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), AppErrorKind::Internal);
}

// ---- Semantic versions ----

TEST(SemVer, OrdersByPrecedence)
{
    // Each version orders strictly below the next.
    std::vector<std::string> const ascending = {
        "0.5.0",          "0.5.1-alpha",    "0.5.1-alpha.1",  "0.5.1-alpha.beta", "0.5.1-beta",
        "0.5.1-beta.2",   "0.5.1-beta.11",  "0.5.1-rc.1",     "0.5.1-rc.9",       "0.5.1-rc.23",
        "0.5.1",          "0.5.2",          "0.10.0",         "1.0.0",            "18446744073709551615.0.0",
    };
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto lower = SemVer::parse(ascending[i]);
        auto higher = SemVer::parse(ascending[i + 1]);
        ASSERT_TRUE(lower) << ascending[i];
        ASSERT_TRUE(higher) << ascending[i + 1];
        EXPECT_LT(*lower, *higher) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_EQ(lower->to_string(), ascending[i]);
    }
    EXPECT_EQ(*SemVer::parse("1.0.0+build.1"), *SemVer::parse("1.0.0+other"));
    EXPECT_EQ(SemVer::parse("1.0.0-rc.1+exp.sha.5114f85")->to_string(), "1.0.0-rc.1+exp.sha.5114f85");
}

TEST(SemVer, RefusesMalformedVersions)
{
    for (auto const* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", "1.2.3-", "1.2.3-rc..1",
                            "1.2.3-rc.01", "1.2.3+", "1.2.3-rc_1", " 1.2.3", "1.2.-3", "18446744073709551616.0.0"})
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
    EXPECT_TRUE(SemVer::parse("1.2.3-0"));
    EXPECT_TRUE(SemVer::parse("1.2.3-rc.0a"));
}

} // namespace
} // namespace tarvex::app

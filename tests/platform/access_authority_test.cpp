// The access authority's mechanism on a small catalogue of its own: glob labels, resolution of
// sets and scopes, and the admission rule for plugin and own commands.

#include <gtest/gtest.h>

#include "platform/shell/access_authority.hpp"
#include "platform/shell/permission_catalogue.hpp"

namespace tarvex::shell {
namespace {

Permission allow(std::string id, std::vector<std::string> commands)
{
    return Permission{std::move(id), std::move(commands), {}, std::nullopt, std::nullopt};
}

Permission deny(std::string id, std::vector<std::string> commands)
{
    return Permission{std::move(id), {}, std::move(commands), std::nullopt, std::nullopt};
}

PluginManifest manifest(std::vector<std::string> default_members, std::vector<Permission> permissions)
{
    PluginManifest result;
    result.default_set = PermissionSet{"default", "", std::move(default_members)};
    for (auto& permission : permissions) {
        auto id = permission.identifier;
        result.permissions.emplace(std::move(id), std::move(permission));
    }
    return result;
}

// core:default -> core:win:default -> allow-close; "pick" has two permissions that allow `a`;
// "urls" has a scope without commands; "scoped" a scope with a command.
std::shared_ptr<PermissionCatalogue const> fixture_catalogue()
{
    PermissionCatalogue::Manifests manifests;
    manifests.emplace("core", manifest({"core:win:default"}, {}));
    manifests.emplace("core:win", manifest({"allow-close"}, {allow("allow-close", {"close"}), deny("deny-close", {"close"}),
                                                              allow("allow-set-title", {"set_title"})}));
    manifests.emplace("pick", manifest({"allow-a", "allow-b"}, {allow("allow-a", {"a"}), allow("allow-also-a", {"a"}),
                                                                allow("allow-b", {"b"}), deny("deny-a", {"a"})}));
    auto urls = allow("allow-default-urls", {});
    urls.scope_allow = std::vector<nlohmann::json>{{{"url", "https://*"}}, {{"url", "mailto:*"}}};
    manifests.emplace("urls", manifest({}, {urls}));
    auto scoped = allow("allow-x", {"x"});
    scoped.scope_deny = std::vector<nlohmann::json>{{{"path", "/etc/*"}}};
    manifests.emplace("scoped", manifest({}, {scoped}));
    return std::make_shared<PermissionCatalogue const>(std::move(manifests));
}

PermissionGrant local_main(std::vector<std::string> permissions)
{
    return PermissionGrant{CallOrigin::Local, "", {"main"}, {}, std::move(permissions)};
}

CallSource local_from(std::string window, std::string webview = "main")
{
    return CallSource{std::move(window), std::move(webview), CallOrigin::Local, "http://tarvex.localhost/"};
}

CallSource remote_from(std::string url)
{
    return CallSource{"main", "main", CallOrigin::Remote, std::move(url)};
}

AccessAuthority make_authority(std::vector<PermissionGrant> grants, bool own_manifest = false)
{
    auto catalogue = fixture_catalogue();
    auto grant = resolve_grants(*catalogue, grants);
    EXPECT_TRUE(grant.has_value()) << (grant ? "" : grant.error().message());
    grant->own_manifest = own_manifest;
    return AccessAuthority(catalogue, std::move(*grant));
}

TEST(GlobPattern, MatchesLabelsLikeAShellGlob)
{
    struct Case {
        std::string pattern;
        std::string label;
        bool matches;
    };
    std::vector<Case> const cases = {
        {"main", "main", true},       {"main", "main2", false},     {"main", "Main", false},
        {"main", "mai", false},       {"main-*", "main-1", true},   {"main-*", "main-", true},
        {"*", "a/b/c", true},         {"**", "a/b", true},          {"win-?", "win-1", true},
        {"win-?", "win-12", false},   {"[ab]x", "bx", true},        {"[!ab]x", "ax", false},
        {"[!ab]x", "cx", true},       {"a\\b", "a\\b", true},       {"https://*.example/*", "https://x.example/p", true},
    };
    for (auto const& c : cases) {
        auto pattern = GlobPattern::compile(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern;
        EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
    }
}

TEST(GlobPattern, RefusesAnOpenBracketClass)
{
    EXPECT_FALSE(GlobPattern::compile("main[12"));
    EXPECT_FALSE(GlobPattern::compile("[]"));
    EXPECT_TRUE(GlobPattern::compile("[]]"));
}

TEST(PermissionIdentifiers, DivideAtTheLastColonAndFormCommandKeys)
{
    auto nested = split_qualified_identifier("core:path:default");
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->plugin, "core:path");
    EXPECT_EQ(nested->identifier, "default");
    auto plain = split_qualified_identifier("dialog:allow-open");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->plugin, "dialog");
    EXPECT_EQ(plain->identifier, "allow-open");
    for (auto const* bad : {"allow-open", ":allow-open", "dialog:", ""})
        EXPECT_FALSE(split_qualified_identifier(bad)) << bad;

    EXPECT_EQ(plugin_command_key("core:window", "close"), "plugin:window|close");
    EXPECT_EQ(plugin_command_key("dialog", "open"), "plugin:dialog|open");
    EXPECT_EQ(plugin_command_key("core", "x"), "plugin:core|x");
}

TEST(ResolveGrants, ExpandsNestedSetsAndKeepsEveryEntry)
{
    auto catalogue = fixture_catalogue();
    std::vector grants = {local_main({"core:default", "pick:default", "pick:allow-also-a"})};
    auto grant = resolve_grants(*catalogue, grants);
    ASSERT_TRUE(grant) << grant.error().message();

    std::vector<std::string> keys;
    for (auto const& [key, entries] : grant->granted)
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"plugin:pick|a", "plugin:pick|b", "plugin:win|close"}));
    EXPECT_EQ(grant->granted.at("plugin:pick|a").size(), 2u); // never merged
    EXPECT_EQ(grant->granted.at("plugin:win|close").size(), 1u);
    EXPECT_TRUE(grant->denied.empty());
    EXPECT_TRUE(grant->command_scopes.empty());
    EXPECT_TRUE(grant->global_scopes.empty());

    auto const& entry = *grant->granted.at("plugin:win|close").front();
    EXPECT_EQ(entry.origin, CallOrigin::Local);
    ASSERT_EQ(entry.window_patterns.size(), 1u);
    EXPECT_EQ(entry.window_patterns.front().text(), "main");
    EXPECT_TRUE(entry.webview_patterns.empty());
    EXPECT_FALSE(entry.scope);
}

TEST(ResolveGrants, FilesDeniesAndScopes)
{
    auto catalogue = fixture_catalogue();
    std::vector grants = {local_main({"pick:deny-a", "urls:allow-default-urls", "scoped:allow-x"})};
    auto grant = resolve_grants(*catalogue, grants);
    ASSERT_TRUE(grant) << grant.error().message();

    EXPECT_EQ(grant->denied.size(), 1u);
    EXPECT_TRUE(grant->denied.contains("plugin:pick|a"));

    // A scope without commands belongs to its whole plugin.
    ASSERT_TRUE(grant->global_scopes.contains("urls"));
    EXPECT_EQ(grant->global_scopes.at("urls").allow,
              (std::vector<std::string>{R"({"url":"https://*"})", R"({"url":"mailto:*"})"}));

    auto const& x = grant->granted.at("plugin:scoped|x");
    ASSERT_EQ(x.size(), 1u);
    ASSERT_TRUE(x.front()->scope);
    auto const& scope = grant->command_scopes.at(*x.front()->scope);
    EXPECT_TRUE(scope.allow.empty());
    EXPECT_EQ(scope.deny, (std::vector<std::string>{R"({"path":"/etc/*"})"}));
}

TEST(ResolveGrants, FailsOnWhatTheCatalogueDoesNotKnow)
{
    auto catalogue = fixture_catalogue();
    for (auto const* bad : {"nowhere:default", "pick:allow-z", "pick:named-set", "allow-a", "core:win:deny-title"}) {
        std::vector grants = {local_main({bad})};
        EXPECT_FALSE(resolve_grants(*catalogue, grants)) << bad;
    }
    std::vector bad_window = {PermissionGrant{CallOrigin::Local, "", {"main["}, {}, {"pick:allow-a"}}};
    EXPECT_FALSE(resolve_grants(*catalogue, bad_window));
}

TEST(ResolveGrants, FailsOnASetThatContainsItself)
{
    PermissionCatalogue::Manifests manifests;
    manifests.emplace("a", manifest({"b:default"}, {}));
    manifests.emplace("b", manifest({"a:default"}, {}));
    PermissionCatalogue const catalogue(std::move(manifests));
    std::vector grants = {local_main({"a:default"})};
    auto grant = resolve_grants(catalogue, grants);
    ASSERT_FALSE(grant);
    EXPECT_NE(grant.error().message().find("contains itself"), std::string::npos);
}

TEST(AccessAuthority, AdmitsPluginCommandsOnlyWhereTheGrantSays)
{
    std::vector<PermissionGrant> grants = {
        local_main({"core:default", "pick:allow-also-a", "pick:allow-a"}),
        PermissionGrant{CallOrigin::Remote, "https://trusted.example/*", {"*"}, {}, {"pick:allow-b"}},
        PermissionGrant{CallOrigin::Local, "", {"other"}, {"panel-*"}, {"core:win:allow-set-title"}},
    };
    auto const authority = make_authority(grants);

    struct Case {
        std::string name;
        CallSource source;
        std::optional<std::size_t> admitted_entries; // none: refused
    };
    std::vector<Case> const cases = {
        {"plugin:win|close", local_from("main"), 1},
        {"plugin:pick|a", local_from("main"), 2},
        {"plugin:win|close", local_from("main2"), std::nullopt},
        {"plugin:win|close", local_from("Main"), std::nullopt},
        {"plugin:win|close", remote_from("https://trusted.example/x"), std::nullopt},
        {"plugin:pick|b", remote_from("https://trusted.example/page"), 1},
        {"plugin:pick|b", remote_from("https://evil.example/page"), std::nullopt},
        {"plugin:pick|b", local_from("main"), std::nullopt},
        // A web-view pattern admits even when the window does not match.
        {"plugin:win|set_title", local_from("elsewhere", "panel-7"), 1},
        {"plugin:win|set_title", local_from("main"), std::nullopt},
        {"plugin:win|nonexistent", local_from("main"), std::nullopt},
        {"plugin:win", local_from("main"), std::nullopt},
        {"plugin:WIN|close", local_from("main"), std::nullopt},
    };
    for (auto const& c : cases) {
        auto admission = authority.admit(c.name, c.source);
        if (c.admitted_entries) {
            ASSERT_TRUE(admission) << c.name << " from " << c.source.window_label;
            ASSERT_TRUE(admission->has_value()) << c.name;
            EXPECT_EQ((*admission)->size(), *c.admitted_entries) << c.name;
        } else {
            ASSERT_FALSE(admission) << c.name << " from " << c.source.window_label;
            EXPECT_EQ(admission.error().message(), "Command " + c.name + " not allowed by ACL");
        }
    }
}

TEST(AccessAuthority, ChecksOwnCommandsOnlyFromRemotePagesOrWithAnOwnManifest)
{
    auto const authority = make_authority({local_main({"core:default"})});

    for (auto const* window : {"main", "main2", "anything"}) {
        auto local = authority.admit("get_settings", local_from(window));
        ASSERT_TRUE(local) << window;
        EXPECT_FALSE(local->has_value()) << "no check was made";
    }
    auto remote = authority.admit("get_settings", remote_from("https://example.com/"));
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error().message(), "Command get_settings not allowed by ACL");

    auto const with_manifest = make_authority({local_main({"core:default"})}, true);
    auto checked = with_manifest.admit("get_settings", local_from("main"));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "Command get_settings not allowed by ACL");
}

TEST(AccessAuthority, AdmitsChannelFetchFromEveryPage)
{
    auto const authority = make_authority({});
    for (auto const& source : {local_from("main"), local_from("x", "y"), remote_from("https://evil.example/")}) {
        auto admission = authority.admit(channel_fetch_command, source);
        ASSERT_TRUE(admission);
        EXPECT_FALSE(admission->has_value());
    }
}

TEST(AccessAuthority, DeniedTableWinsOverGrantedEntries)
{
    auto const authority = make_authority({local_main({"pick:default", "pick:deny-a"})});
    EXPECT_FALSE(authority.check("plugin:pick|a", local_from("main")));
    EXPECT_TRUE(authority.check("plugin:pick|b", local_from("main")));
    auto admission = authority.admit("plugin:pick|a", local_from("main"));
    ASSERT_FALSE(admission);
    EXPECT_EQ(admission.error().message(), "Command plugin:pick|a not allowed by ACL");
}

} // namespace
} // namespace tarvex::shell

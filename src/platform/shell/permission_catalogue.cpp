#include "platform/shell/permission_catalogue.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tarvex::shell {

namespace {

constexpr std::string_view core_prefix = "core:";

struct ExpandedPermission {
    std::string_view plugin_key;
    Permission const* permission = nullptr;
};

struct SetRef {
    std::string_view plugin_key;
    std::string_view identifier;
    friend bool operator==(SetRef const&, SetRef const&) = default;
};

// Appends the permissions that an identifier names, sets expanded in member order. `open_sets`
// holds the sets being expanded, so that a set reaching itself fails instead of recursing forever.
Result<void> expand(PermissionCatalogue const& catalogue, std::string_view plugin_key, std::string_view identifier,
                    std::vector<SetRef>& open_sets, std::vector<ExpandedPermission>& out)
{
    auto const* manifest = catalogue.manifest(plugin_key);
    if (!manifest)
        return std::unexpected(AppError::config(fmt::format("unknown permission plugin {}", plugin_key)));

    if (auto const* set = catalogue.set(plugin_key, identifier)) {
        SetRef const self{plugin_key, identifier};
        if (std::ranges::find(open_sets, self) != open_sets.end())
            return std::unexpected(
                AppError::config(fmt::format("permission set {}:{} contains itself", plugin_key, identifier)));
        open_sets.push_back(self);
        for (auto const& member : set->members) {
            if (auto qualified = split_qualified_identifier(member))
                TRY(expand(catalogue, qualified->plugin, qualified->identifier, open_sets, out));
            else
                TRY(expand(catalogue, plugin_key, member, open_sets, out));
        }
        open_sets.pop_back();
        return {};
    }

    if (auto const* permission = catalogue.permission(plugin_key, identifier)) {
        // Point into the catalogue's own key storage, which outlives the resolution.
        auto const manifest_entry = catalogue.manifests().find(plugin_key);
        out.push_back({manifest_entry->first, permission});
        return {};
    }
    return std::unexpected(AppError::config(fmt::format("unknown permission {}:{}", plugin_key, identifier)));
}

ResolvedScope scope_texts(Permission const& permission)
{
    ResolvedScope scope;
    if (permission.scope_allow)
        for (auto const& value : *permission.scope_allow)
            scope.allow.push_back(value.dump());
    if (permission.scope_deny)
        for (auto const& value : *permission.scope_deny)
            scope.deny.push_back(value.dump());
    return scope;
}

Result<std::vector<GlobPattern>> compile_all(std::vector<std::string> const& texts)
{
    std::vector<GlobPattern> patterns;
    patterns.reserve(texts.size());
    for (auto const& text : texts)
        patterns.push_back(TRY(GlobPattern::compile(text)));
    return patterns;
}

} // namespace

std::optional<QualifiedIdentifier> split_qualified_identifier(std::string_view text)
{
    auto const colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
        return std::nullopt;
    return QualifiedIdentifier{text.substr(0, colon), text.substr(colon + 1)};
}

std::string plugin_command_key(std::string_view plugin_key, std::string_view command)
{
    if (plugin_key.starts_with(core_prefix))
        plugin_key.remove_prefix(core_prefix.size());
    return fmt::format("plugin:{}|{}", plugin_key, command);
}

PluginManifest const* PermissionCatalogue::manifest(std::string_view plugin_key) const
{
    auto found = manifests_.find(plugin_key);
    return found == manifests_.end() ? nullptr : &found->second;
}

Permission const* PermissionCatalogue::permission(std::string_view plugin_key, std::string_view identifier) const
{
    auto const* plugin = manifest(plugin_key);
    if (!plugin)
        return nullptr;
    auto found = plugin->permissions.find(identifier);
    return found == plugin->permissions.end() ? nullptr : &found->second;
}

PermissionSet const* PermissionCatalogue::set(std::string_view plugin_key, std::string_view identifier) const
{
    auto const* plugin = manifest(plugin_key);
    if (!plugin)
        return nullptr;
    if (identifier == default_set_identifier)
        return &plugin->default_set;
    auto found = plugin->sets.find(identifier);
    return found == plugin->sets.end() ? nullptr : &found->second;
}

Result<AccessGrant> resolve_grants(PermissionCatalogue const& catalogue, std::span<PermissionGrant const> grants)
{
    AccessGrant result;
    std::uint64_t next_scope = 1;

    for (auto const& grant : grants) {
        GrantEntry base;
        base.origin = grant.origin;
        if (grant.origin == CallOrigin::Remote)
            base.remote_url_pattern = TRY(GlobPattern::compile(grant.remote_url_pattern));
        base.window_patterns = TRY(compile_all(grant.windows));
        base.webview_patterns = TRY(compile_all(grant.webviews));

        for (auto const& granted : grant.permissions) {
            auto qualified = split_qualified_identifier(granted);
            if (!qualified)
                return std::unexpected(AppError::config(fmt::format("permission {} names no plugin", granted)));
            std::vector<SetRef> open_sets;
            std::vector<ExpandedPermission> expanded;
            TRY(expand(catalogue, qualified->plugin, qualified->identifier, open_sets, expanded));

            for (auto const& [plugin_key, permission] : expanded) {
                std::optional<std::uint64_t> scope;
                if (permission->has_scope()) {
                    bool const names_commands =
                        !permission->allowed_commands.empty() || !permission->denied_commands.empty();
                    auto texts = scope_texts(*permission);
                    if (names_commands) {
                        scope = next_scope++;
                        result.command_scopes.emplace(*scope, std::move(texts));
                    } else {
                        // A scope without commands applies to every command of its plugin.
                        auto& global = result.global_scopes[std::string(plugin_key)];
                        std::ranges::move(texts.allow, std::back_inserter(global.allow));
                        std::ranges::move(texts.deny, std::back_inserter(global.deny));
                    }
                }
                auto entry = std::make_shared<GrantEntry>(base);
                entry->scope = scope;
                std::shared_ptr<GrantEntry const> shared = std::move(entry);
                for (auto const& command : permission->allowed_commands)
                    result.granted[plugin_command_key(plugin_key, command)].push_back(shared);
                for (auto const& command : permission->denied_commands)
                    result.denied[plugin_command_key(plugin_key, command)].push_back(shared);
            }
        }
    }
    return result;
}

} // namespace tarvex::shell

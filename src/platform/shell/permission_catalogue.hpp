#pragma once
// The shell's permission catalogue: for each core module and plugin, the permissions that allow
// or deny its front-end commands, the scopes they carry and the plugin's default set; and the
// resolver that turns a list of granted permissions into the access grant's tables.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/shell/access_authority.hpp"

namespace tarvex::shell {

struct Permission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<nlohmann::json>> scope_allow;
    std::optional<std::vector<nlohmann::json>> scope_deny;

    [[nodiscard]] bool has_scope() const { return scope_allow.has_value() || scope_deny.has_value(); }
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    // Bare identifiers name a permission of the same plugin; qualified ones ("plugin:set") a set
    // of another plugin.
    std::vector<std::string> members;
};

struct PluginManifest {
    PermissionSet default_set;
    std::map<std::string, Permission, std::less<>> permissions;
    std::map<std::string, PermissionSet, std::less<>> sets;
};

inline constexpr std::string_view default_set_identifier = "default";

// "plugin-key:identifier", divided at the last colon (identifiers never hold a colon, plugin keys
// may: "core:path:default").
struct QualifiedIdentifier {
    std::string_view plugin;
    std::string_view identifier;
};
[[nodiscard]] std::optional<QualifiedIdentifier> split_qualified_identifier(std::string_view text);

// "plugin:" + the plugin key without a leading "core:" + "|" + command.
[[nodiscard]] std::string plugin_command_key(std::string_view plugin_key, std::string_view command);

class PermissionCatalogue {
public:
    using Manifests = std::map<std::string, PluginManifest, std::less<>>;

    PermissionCatalogue() = default;
    explicit PermissionCatalogue(Manifests manifests) : manifests_(std::move(manifests)) {}

    [[nodiscard]] Manifests const& manifests() const { return manifests_; }
    [[nodiscard]] PluginManifest const* manifest(std::string_view plugin_key) const;
    [[nodiscard]] Permission const* permission(std::string_view plugin_key, std::string_view identifier) const;
    // The default set under "default", else a named set.
    [[nodiscard]] PermissionSet const* set(std::string_view plugin_key, std::string_view identifier) const;

private:
    Manifests manifests_;
};

// One grant: permissions given to pages of one origin in the windows and web views whose labels
// match the patterns.
struct PermissionGrant {
    CallOrigin origin = CallOrigin::Local;
    std::string remote_url_pattern; // only for CallOrigin::Remote
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<std::string> permissions; // qualified identifiers of permissions or sets
};

// Expands every granted permission (sets recursively, in member order) and files each allowed
// command under its key in the granted table and each denied command in the denied table. The
// entries a key receives stand side by side, never merged. A permission with a scope gets a
// command scope when it names commands, and adds to its plugin's global scope when it names none.
// Fails on an identifier the catalogue does not know, a malformed pattern or a set that contains
// itself.
[[nodiscard]] Result<AccessGrant> resolve_grants(PermissionCatalogue const& catalogue,
                                                 std::span<PermissionGrant const> grants);

} // namespace tarvex::shell

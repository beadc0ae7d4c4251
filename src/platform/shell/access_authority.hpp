#pragma once
// The shell's access authority: admits or refuses each front-end call against the granted
// front-end permissions before it is dispatched.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/shell/call.hpp"

namespace tarvex::shell {

// A shell-style glob pattern (`*`, `?`, `**`, bracket classes; `*` also crosses "/"), checked
// once when the grant is built so that matching a label parses nothing.
class GlobPattern {
public:
    [[nodiscard]] static Result<GlobPattern> compile(std::string text);

    [[nodiscard]] bool matches(std::string_view candidate) const;
    [[nodiscard]] std::string const& text() const { return text_; }

private:
    GlobPattern(std::string text, bool literal) : text_(std::move(text)), literal_(literal) {}

    std::string text_;
    bool literal_ = true; // no wildcard: matching is a byte comparison
};

struct GrantEntry {
    CallOrigin origin = CallOrigin::Local;
    std::optional<GlobPattern> remote_url_pattern; // only for CallOrigin::Remote
    std::vector<GlobPattern> window_patterns;      // over window labels
    std::vector<GlobPattern> webview_patterns;     // over web-view labels
    std::optional<std::uint64_t> scope;            // key into the command scopes
};

using GrantEntries = std::vector<std::shared_ptr<GrantEntry const>>;

struct ResolvedScope {
    std::vector<std::string> allow; // JSON texts
    std::vector<std::string> deny;
};

struct AccessGrant {
    std::map<std::string, GrantEntries, std::less<>> granted;
    std::map<std::string, GrantEntries, std::less<>> denied;
    std::map<std::uint64_t, ResolvedScope> command_scopes;
    std::map<std::string, ResolvedScope, std::less<>> global_scopes;
    bool own_manifest = false; // the program defines permissions for its own commands
};

class PermissionCatalogue;

// The shell's internal command through which the front-end fetches data sent over a channel;
// it is admitted from every page without a check.
inline constexpr std::string_view channel_fetch_command = "plugin:__channel__|fetch";

// "Command <name> not allowed by ACL".
[[nodiscard]] std::string command_not_allowed_text(std::string_view name);

// Immutable once built; any thread may ask it concurrently.
class AccessAuthority {
public:
    AccessAuthority(std::shared_ptr<PermissionCatalogue const> catalogue, AccessGrant grant);
    ~AccessAuthority();

    // Admitted: the grant entries that admitted the call (absent when no check was made).
    // Refused: a security violation whose message is "Command <name> not allowed by ACL".
    [[nodiscard]] Result<std::optional<GrantEntries>> admit(std::string_view name, CallSource const& source) const;

    // The entries of the granted table that match a plugin command key for a caller, or none.
    [[nodiscard]] std::optional<GrantEntries> check(std::string_view key, CallSource const& source) const;

    [[nodiscard]] AccessGrant const& grant() const;
    [[nodiscard]] PermissionCatalogue const& catalogue() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tarvex::shell

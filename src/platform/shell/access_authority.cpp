#include "platform/shell/access_authority.hpp"

// Admission of front-end calls.
// (1) The authority never changes after construction, so checks need no lock.
// (2) Plugin commands are always checked; the program's own commands only when the call comes
//     from a remote page or the program brings a manifest of its own.
// (3) The denied table wins over the granted table.

#include <fnmatch.h>

#include <fmt/format.h>

#include "platform/shell/permission_catalogue.hpp"

namespace tarvex::shell {

namespace {

constexpr std::string_view plugin_prefix = "plugin:";

bool has_wildcard(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

// A bracket class must close: fnmatch would silently read an open "[" as a literal.
bool brackets_close(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '[')
            continue;
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '!' || text[j] == '^'))
            ++j;
        if (j < text.size() && text[j] == ']') // a leading "]" is a member, not the end
            ++j;
        while (j < text.size() && text[j] != ']')
            ++j;
        if (j >= text.size())
            return false;
        i = j;
    }
    return true;
}

bool any_matches(std::vector<GlobPattern> const& patterns, std::string_view label)
{
    for (auto const& pattern : patterns)
        if (pattern.matches(label))
            return true;
    return false;
}

bool origin_matches(GrantEntry const& entry, CallSource const& source)
{
    if (entry.origin != source.origin)
        return false;
    if (entry.origin == CallOrigin::Local)
        return true;
    return entry.remote_url_pattern && entry.remote_url_pattern->matches(source.url);
}

} // namespace

Result<GlobPattern> GlobPattern::compile(std::string text)
{
    if (!brackets_close(text))
        return std::unexpected(AppError::config(fmt::format("unclosed bracket class in pattern {}", text)));
    bool const literal = !has_wildcard(text);
    return GlobPattern(std::move(text), literal);
}

bool GlobPattern::matches(std::string_view candidate) const
{
    if (literal_)
        return candidate == text_;
    // fnmatch needs a terminated string; labels and URLs are short.
    std::string const terminated(candidate);
    return ::fnmatch(text_.c_str(), terminated.c_str(), FNM_NOESCAPE) == 0;
}

std::string command_not_allowed_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

struct AccessAuthority::Impl {
    std::shared_ptr<PermissionCatalogue const> catalogue;
    AccessGrant grant;
};

AccessAuthority::AccessAuthority(std::shared_ptr<PermissionCatalogue const> catalogue, AccessGrant grant)
    : impl_(std::make_unique<Impl>(Impl{std::move(catalogue), std::move(grant)}))
{
    if (!impl_->catalogue)
        impl_->catalogue = std::make_shared<PermissionCatalogue const>();
}

AccessAuthority::~AccessAuthority() = default;

AccessGrant const& AccessAuthority::grant() const { return impl_->grant; }

PermissionCatalogue const& AccessAuthority::catalogue() const { return *impl_->catalogue; }

std::optional<GrantEntries> AccessAuthority::check(std::string_view key, CallSource const& source) const
{
    auto const& grant = impl_->grant;
    if (grant.denied.contains(key)) // (3)
        return std::nullopt;
    auto granted = grant.granted.find(key);
    if (granted == grant.granted.end())
        return std::nullopt;

    GrantEntries kept;
    for (auto const& entry : granted->second) {
        if (!origin_matches(*entry, source))
            continue;
        if (any_matches(entry->webview_patterns, source.webview_label) ||
            any_matches(entry->window_patterns, source.window_label))
            kept.push_back(entry);
    }
    if (kept.empty())
        return std::nullopt;
    return kept;
}

Result<std::optional<GrantEntries>> AccessAuthority::admit(std::string_view name, CallSource const& source) const
{
    if (name == channel_fetch_command)
        return std::optional<GrantEntries>{};

    bool const plugin_command = name.starts_with(plugin_prefix);
    bool const must_check = plugin_command || source.origin == CallOrigin::Remote || impl_->grant.own_manifest; // (2)
    if (!must_check)
        return std::optional<GrantEntries>{};

    auto entries = check(name, source);
    if (!entries)
        return std::unexpected(AppError::security_violation(command_not_allowed_text(name)));
    return std::optional<GrantEntries>{std::move(*entries)};
}

} // namespace tarvex::shell

#include "installed_plugins/plugin_paths.hpp"

#include "core/archive.hpp"
#include "core/path_inside.hpp"
#include "core/text.hpp"

namespace tarvex::installed_plugins {

namespace fs = std::filesystem;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Absolute in the Windows sense: a drive with a root ("C:\x", "C:/x") or a UNC or verbatim
// prefix ("\\server\share", "//server/share", "\\?\C:\x").
bool is_absolute_windows_path(std::string_view text)
{
    if (text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && is_separator(text[2]))
        return true;
    return text.size() >= 2 && is_separator(text[0]) && is_separator(text[1]);
}

} // namespace

Result<std::string> normalize_plugin_relative_path(std::string_view text)
{
    std::string_view rest = trim_unicode_whitespace(text);
    while (rest.starts_with("./"))
        rest.remove_prefix(2);
    if (rest.empty() || is_absolute_windows_path(rest))
        return std::unexpected(AppError::validation("插件路径无效: " + std::string(text)));
    if (!split_portable_relative_path(rest, LeadingDot::Refuse))
        return std::unexpected(AppError::validation("插件路径越界: " + std::string(text)));
    return std::string(rest);
}

std::vector<std::string> plugin_path_segments(std::string_view normalized)
{
    return split_portable_relative_path(normalized, LeadingDot::Drop).value_or(std::vector<std::string>{});
}

fs::path plugins_dir(fs::path const& app_data_dir) { return app_data_dir / "plugins"; }

Result<fs::path> resolve_data_folder(fs::path const& app_data_dir, fs::path const& folder)
{
    auto root = canonical_with_missing_tail(fs::absolute(app_data_dir));
    auto resolved = canonical_with_missing_tail(fs::absolute(folder));
    if (!root || !resolved)
        return std::unexpected(AppError::io(IoErrorKind::Other, "插件数据目录无法解析: " + folder.string()));
    if (!path_is_inside(resolved->whole(), root->whole(), FolderItself::Outside))
        return std::unexpected(AppError::security_violation("插件数据目录位于数据目录之外: " + folder.string()));
    return resolved->whole();
}

} // namespace tarvex::installed_plugins

#include "office_runtime/browser/office_browser_install.hpp"

#include <array>

#include <sys/stat.h>

#include "core/ids.hpp"

namespace tarvex::office_runtime {

namespace fs = std::filesystem;

std::optional<OfficeBrowserTarget> office_browser_target()
{
#if defined(__linux__) && defined(__x86_64__)
    return OfficeBrowserTarget{.platform = "linux-x64",
                               .version = TARVEX_OFFICE_BROWSER_VERSION,
                               .executable = TARVEX_OFFICE_BROWSER_EXECUTABLE};
#else
    return std::nullopt;
#endif
}

fs::path office_browser_install_dir(fs::path const& data_dir, OfficeBrowserTarget const& target)
{
    return data_dir / "runtimes" / "office-browser" / target.platform;
}

fs::path office_browser_alias_in(fs::path const& dir, OfficeBrowserTarget const& target) { return dir / target.alias_name; }

namespace {

BrowserResult<void> check_executable(OfficeBrowserTarget const& target)
{
    struct stat found {};
    if (::stat(target.executable.c_str(), &found) != 0 || !S_ISREG(found.st_mode))
        return std::unexpected(OfficeBrowserError::code("office_browser_binary_missing"));
    // Anyone who can change the file could run code in every office child.
    bool const trusted = (found.st_mode & S_IXUSR) != 0 && (found.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                         found.st_uid == target.owner_uid;
    if (!trusted)
        return std::unexpected(OfficeBrowserError::code("office_browser_binary_untrusted"));
    return {};
}

bool alias_names_executable(fs::path const& alias, fs::path const& executable)
{
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(alias, error)))
        return false;
    auto points_to = fs::read_symlink(alias, error);
    return !error && points_to == executable;
}

} // namespace

BrowserResult<fs::path> verify_office_browser_install(fs::path const& install_dir, OfficeBrowserTarget const& target)
{
    if (auto checked = check_executable(target); !checked)
        return std::unexpected(checked.error());
    if (!alias_names_executable(office_browser_alias_in(install_dir, target), target.executable))
        return std::unexpected(OfficeBrowserError::code("office_browser_alias_missing"));
    return install_dir;
}

BrowserResult<fs::path> install_office_browser_alias(fs::path const& install_dir, OfficeBrowserTarget const& target)
{
    if (auto checked = check_executable(target); !checked)
        return std::unexpected(checked.error());
    auto const alias = office_browser_alias_in(install_dir, target);
    if (alias_names_executable(alias, target.executable))
        return verify_office_browser_install(install_dir, target);
    std::error_code error;
    fs::create_directories(install_dir, error);
    if (error)
        return std::unexpected(OfficeBrowserError::io(error));
    // A new link under its own name, then one rename: the alias is never written through, and a
    // reader sees the old entry or the new link, nothing in between.
    auto const staged = install_dir / (target.alias_name + ".tmp-" + new_uuid_v4());
    fs::create_symlink(target.executable, staged, error);
    if (error)
        return std::unexpected(OfficeBrowserError::io(error));
    fs::rename(staged, alias, error);
    if (error) {
        std::error_code ignored;
        fs::remove(staged, ignored);
        return std::unexpected(OfficeBrowserError::io(error));
    }
    return verify_office_browser_install(install_dir, target);
}

std::string classify_office_browser_error(OfficeBrowserError const& error)
{
    static constexpr std::array<std::string_view, 10> recognised = {
        "office_browser_download_client_failed", "office_browser_download_timeout",
        "office_browser_download_failed",        "office_browser_archive_size_mismatch",
        "office_browser_archive_hash_mismatch",  "office_browser_extract_failed",
        "office_browser_archive_layout_invalid", "office_browser_binary_size_mismatch",
        "office_browser_binary_hash_mismatch",   "office_browser_alias_missing"};
    for (auto code : recognised)
        if (error.code_text() == code)
            return std::string(code);
    return "office_browser_install_failed";
}

OfficeBrowserStatus system_office_browser_status()
{
    return {.source = "system",
            .message = "现有系统浏览器已通过 Slatework 真实截图和 PDF 导出验证，无需下载。",
            .ready = true};
}

OfficeBrowserStatus managed_office_browser_status(OfficeBrowserTarget const& target, bool downloaded)
{
    return {.source = "managed",
            .message = downloaded ? "未发现可用系统浏览器；受管 Chromium 已下载、校验并通过 Slatework 真实截图和 PDF 导出验证。"
                                  : "已安装的受管 Chromium 已通过 Slatework 真实截图和 PDF 导出验证，无需重复下载。",
            .version = target.version,
            .ready = true,
            .downloaded = downloaded};
}

OfficeBrowserStatus none_office_browser_status(std::string_view code, std::string_view message)
{
    return {.source = "none", .message = std::string(message), .error_code = std::string(code)};
}

OfficeBrowserStatus failed_office_browser_status(std::string_view code)
{
    return none_office_browser_status(code, office_browser_render_failed_message);
}

} // namespace tarvex::office_runtime

/*
 * Turns a build's optional pin into a browser target, then works out paths, checks files and makes
 * the alias for that target. Whether `target.archive` is set decides the form, and most functions
 * here branch on it or assume it. In the package form, install_office_browser_alias checks the
 * executable, links to it and verifies the result. In the archive form, bytes gather at the part
 * path, finish_office_browser_download renames them to the archive path, link_office_browser_alias
 * prepares an unpacked tree, and verification compares that tree with the pin. Failures travel as
 * BrowserResult values until classify_office_browser_error reduces them to the code a status
 * carries.
 */
#include "office_runtime/browser/office_browser_install.hpp"

#include <array>
#include <cstdlib>

#include <sys/stat.h>

#include "core/fault.hpp"
#include "core/ids.hpp"
#include "core/install_verify.hpp"
#include "core/text.hpp"

namespace tarvex::office_runtime {

namespace fs = std::filesystem;

// The public download base of the headless-shell builds, a build setting ending in "/", and its
// host, named to users whose network cannot reach it.
#ifndef TARVEX_OFFICE_BROWSER_DOWNLOAD_BASE
#define TARVEX_OFFICE_BROWSER_DOWNLOAD_BASE "https://storage.googleapis.com/chrome-for-testing-public/"
#define TARVEX_OFFICE_BROWSER_DOWNLOAD_HOST "storage.googleapis.com"
#endif

OfficeBrowserTarget office_browser_target_for(std::optional<OfficeBrowserPin> const& pin)
{
    // Leaving `archive` unset here is what selects the package form everywhere else.
    if (!pin)
        return OfficeBrowserTarget{.platform = "linux-x64",
                                   .version = TARVEX_OFFICE_BROWSER_VERSION,
                                   .executable = TARVEX_OFFICE_BROWSER_EXECUTABLE};
    // The executable must stay relative: `install_dir / executable` would drop the install
    // directory if the right side were absolute. With "linux64" it becomes
    // "chrome-headless-shell-linux64/chrome-headless-shell".
    auto const top = "chrome-headless-shell-" + pin->archive.download_platform;
    return OfficeBrowserTarget{.platform = pin->platform,
                               .version = pin->version,
                               .executable = fs::path(top) / "chrome-headless-shell",
                               .archive = pin->archive};
}

std::optional<OfficeBrowserTarget> office_browser_target()
{
#if defined(__linux__) && defined(__x86_64__)
    return office_browser_target_for(office_browser_built_in_pin());
#else
    return std::nullopt;
#endif
}

fs::path office_browser_install_dir(fs::path const& data_dir, OfficeBrowserTarget const& target)
{
    auto const root = data_dir / "runtimes" / "office-browser";
    // A new pin gets a directory of its own; earlier ones are left as they are.
    return target.archive ? root / target.version / target.platform : root / target.platform;
}

// A plain join. It gives the archive form's alias only when `dir` is already the executable's
// folder; office_browser_alias_path starts from the install root and adds that folder.
fs::path office_browser_alias_in(fs::path const& dir, OfficeBrowserTarget const& target) { return dir / target.alias_name; }

namespace {

BrowserResult<void> check_executable(OfficeBrowserTarget const& target)
{
    // stat follows symbolic links, so type, mode and owner are those of the final file. Mode 0755
    // passes, 0775 fails on the group's write bit, and 0644 fails for want of the owner's execute
    // bit.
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
    // symlink_status looks at the entry itself, so a regular file or a missing alias gives false
    // here.
    if (!fs::is_symlink(fs::symlink_status(alias, error)))
        return false;
    auto points_to = fs::read_symlink(alias, error);
    // Compares the link's stored text with the path and resolves nothing: a relative link, or one
    // through another link, does not count even if it reaches the same file.
    return !error && points_to == executable;
}

} // namespace

namespace {

BrowserResult<fs::path> verify_archive_install(fs::path const& install_dir, OfficeBrowserTarget const& target)
{
    auto const& pin = *target.archive;
    auto const executable = install_dir / target.executable;
    struct stat found {};
    if (::stat(executable.c_str(), &found) != 0 || !S_ISREG(found.st_mode))
        return std::unexpected(OfficeBrowserError::code("office_browser_binary_missing"));
    // The size costs one stat, so a truncated or replaced file is refused before the whole file is
    // read for its digest.
    if (static_cast<std::uint64_t>(found.st_size) != pin.executable_size)
        return std::unexpected(OfficeBrowserError::code("office_browser_binary_size_mismatch"));
    auto digest = install::file_sha256_hex(executable);
    if (!digest)
        return std::unexpected(OfficeBrowserError::io(digest.error()));
    if (*digest != pin.executable_sha256)
        return std::unexpected(OfficeBrowserError::code("office_browser_binary_hash_mismatch"));
    auto alias = office_browser_alias_path(install_dir, target);
    if (!alias)
        return std::unexpected(alias.error());
    // The office tool runs the alias: any other file there would run unchecked.
    struct stat aliased {};
    // Equal device and inode numbers mean one and the same file, so the digest just checked holds
    // for the alias too, without hashing it again. A byte-for-byte copy would fail.
    if (::stat(alias->c_str(), &aliased) != 0 || !S_ISREG(aliased.st_mode) || aliased.st_dev != found.st_dev ||
        aliased.st_ino != found.st_ino)
        return std::unexpected(OfficeBrowserError::code("office_browser_alias_missing"));
    // This is the executable's folder, one level below the install directory, whereas the package
    // form answers the install directory itself.
    return alias->parent_path();
}

BrowserResult<fs::path> version_file(fs::path const& data_dir, OfficeBrowserTarget const& target,
                                     std::string_view suffix)
{
    // The parent is the version directory only in the archive form, whose path ends in version and
    // then platform. The partial file, the archive and the install directory therefore share one
    // parent.
    auto const version_dir = office_browser_install_dir(data_dir, target).parent_path();
    if (version_dir.empty())
        return std::unexpected(OfficeBrowserError::code("office_browser_install_path_invalid"));
    std::error_code error;
    fs::create_directories(version_dir, error);
    if (error)
        return std::unexpected(OfficeBrowserError::io(error));
    return version_dir / (target.platform + std::string(suffix));
}

} // namespace

BrowserResult<fs::path> verify_office_browser_install(fs::path const& install_dir, OfficeBrowserTarget const& target)
{
    if (target.archive)
        return verify_archive_install(install_dir, target);
    if (auto checked = check_executable(target); !checked)
        return std::unexpected(checked.error());
    // The alias is judged after the executable, so an alias error implies that the executable
    // passed its checks.
    if (!alias_names_executable(office_browser_alias_in(install_dir, target), target.executable))
        return std::unexpected(OfficeBrowserError::code("office_browser_alias_missing"));
    return install_dir;
}

BrowserResult<fs::path> office_browser_part_path(fs::path const& data_dir, OfficeBrowserTarget const& target)
{
    return version_file(data_dir, target, ".zip.part");
}

BrowserResult<fs::path> office_browser_archive_path(fs::path const& data_dir, OfficeBrowserTarget const& target)
{
    return version_file(data_dir, target, ".zip");
}

BrowserResult<fs::path> finish_office_browser_download(fs::path const& data_dir, OfficeBrowserTarget const& target,
                                                       fs::path const& part)
{
    auto archive = office_browser_archive_path(data_dir, target);
    if (!archive)
        return archive;
    std::error_code error;
    // Removing a file that does not exist is no error, so a first download goes straight on to the
    // rename. If the rename fails, the old archive is already gone but the partial file remains.
    fs::remove(*archive, error);
    if (!error)
        fs::rename(part, *archive, error);
    if (error)
        return std::unexpected(OfficeBrowserError::io(error));
    return archive;
}

BrowserResult<fs::path> office_browser_alias_path(fs::path const& root, OfficeBrowserTarget const& target)
{
    auto const folder = target.executable.parent_path();
    if (folder.empty())
        return std::unexpected(OfficeBrowserError::code("office_browser_layout_invalid"));
    return root / folder / target.alias_name;
}

BrowserResult<void> link_office_browser_alias(fs::path const& root, OfficeBrowserTarget const& target)
{
    auto alias = office_browser_alias_path(root, target);
    if (!alias)
        return std::unexpected(alias.error());
    std::error_code error;
    // A hard link keeps working when the whole tree is renamed from staging to its final place,
    // where an absolute symbolic link would still name the old path. It also gives the shared
    // inode that verify_archive_install looks for.
    fs::create_hard_link(root / target.executable, *alias, error);
    if (error)
        return std::unexpected(OfficeBrowserError::io(error));
    return {};
}

std::vector<std::string> office_browser_download_urls(OfficeBrowserTarget const& target)
{
    // The value replaces the entire URL, so it must name the archive itself, not a base directory.
    // Invalid UTF-8 counts as unset.
    if (char const* mirror = std::getenv("TARVEX_OFFICE_BROWSER_URL"); mirror != nullptr && is_valid_utf8(mirror))
        return {std::string(mirror)};
    // For version "1.2.3" and "linux64" the base is followed by
    // "1.2.3/linux64/chrome-headless-shell-linux64.zip". Without an archive the platform segments
    // are empty, so the result means something only for the archive form.
    auto const platform = target.archive ? target.archive->download_platform : std::string();
    return {std::string(TARVEX_OFFICE_BROWSER_DOWNLOAD_BASE) + target.version + "/" + platform +
            "/chrome-headless-shell-" + platform + ".zip"};
}

std::string office_browser_download_failed_message()
{
    // The host is joined in as an adjacent string literal, so the macro must expand to a quoted
    // string.
    return "受管浏览器下载失败。若所在网络无法访问官方源（" TARVEX_OFFICE_BROWSER_DOWNLOAD_HOST
           "），可设置环境变量 TARVEX_OFFICE_BROWSER_URL 指向镜像地址后重试；也可安装系统 Chrome/Edge 走系统浏览器。";
}

BrowserResult<fs::path> install_office_browser_alias(fs::path const& install_dir, OfficeBrowserTarget const& target)
{
    // The archive form's alias comes from link_office_browser_alias, so here it is only verified.
    if (target.archive)
        return verify_office_browser_install(install_dir, target);
    // Checked before anything is written: a refused executable leaves no new directory or link.
    if (auto checked = check_executable(target); !checked)
        return std::unexpected(checked.error());
    auto const alias = office_browser_alias_in(install_dir, target);
    // A correct link is left untouched, so repeated preparations write nothing.
    if (alias_names_executable(alias, target.executable))
        return verify_office_browser_install(install_dir, target);
    std::error_code error;
    fs::create_directories(install_dir, error);
    if (error)
        return std::unexpected(OfficeBrowserError::io(error));
    // A new link under its own name, then one rename: the alias is never written through, and a
    // reader sees the old entry or the new link, nothing in between.
    auto const staged = install_dir / (target.alias_name + ".tmp-" + new_uuid_v4());
    // Creating a link fails if the name exists; the fresh UUID keeps concurrent calls and
    // leftovers of interrupted ones from colliding.
    fs::create_symlink(target.executable, staged, error);
    if (error)
        return std::unexpected(OfficeBrowserError::io(error));
    fs::rename(staged, alias, error);
    if (error) {
        // A separate error value, so the clean-up cannot overwrite the rename's failure, which is
        // the one reported.
        std::error_code ignored;
        fs::remove(staged, ignored);
        return std::unexpected(OfficeBrowserError::io(error));
    }
    return verify_office_browser_install(install_dir, target);
}

std::string classify_office_browser_error(OfficeBrowserError const& error)
{
    // The array size must equal the number of codes. A spare slot would hold an empty string,
    // which equals the empty code of an I/O error and would return an empty result before the
    // full-disk test. Codes left out, such as "office_browser_binary_missing", end as the general
    // install failure.
    static constexpr std::array<std::string_view, 10> recognised = {
        "office_browser_download_client_failed", "office_browser_download_timeout",
        "office_browser_download_failed",        "office_browser_archive_size_mismatch",
        "office_browser_archive_hash_mismatch",  "office_browser_extract_failed",
        "office_browser_archive_layout_invalid", "office_browser_binary_size_mismatch",
        "office_browser_binary_hash_mismatch",   "office_browser_alias_missing"};
    for (auto code : recognised)
        if (error.code_text() == code)
            return std::string(code);
    if (error.storage_full())
        return std::string(desktop_error_code_text(storage_full_code));
    return "office_browser_install_failed";
}

// Checks nothing itself: the message states that rendering was verified, so call it only after
// that has succeeded. The same holds for managed_office_browser_status.
OfficeBrowserStatus system_office_browser_status()
{
    return {.source = "system",
            .message = "现有系统浏览器已通过 Slatework 真实截图和 PDF 导出验证，无需下载。",
            .ready = true};
}

OfficeBrowserStatus managed_office_browser_status(OfficeBrowserTarget const& target, bool downloaded)
{
    // `downloaded` changes the message and the flag only; the browser is reported ready either
    // way.
    return {.source = "managed",
            .message = downloaded ? "未发现可用系统浏览器；受管 Chromium 已下载、校验并通过 Slatework 真实截图和 PDF 导出验证。"
                                  : "已安装的受管 Chromium 已通过 Slatework 真实截图和 PDF 导出验证，无需重复下载。",
            .version = target.version,
            .ready = true,
            .downloaded = downloaded};
}

OfficeBrowserStatus none_office_browser_status(std::string_view code, std::string_view message)
{
    // `ready` keeps its default of false, and `error_code` is set even when `code` is empty.
    return {.source = "none", .message = std::string(message), .error_code = std::string(code)};
}

OfficeBrowserStatus failed_office_browser_status(std::string_view code)
{
    return none_office_browser_status(code, office_browser_render_failed_message);
}

} // namespace tarvex::office_runtime

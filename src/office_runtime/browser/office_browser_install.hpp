#pragma once
// The managed headless browser on this platform: the system package's executable, verified in
// place and reached through a "chrome" alias under the data directory, or, where the build pins
// one, a published headless-shell archive unpacked there; the failure value of the browser
// runtime and the status a preparation answers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.hpp"

namespace tarvex::office_runtime {

// What identifies a published headless-shell archive and the executable inside it. Pinned by
// the build; a downloaded archive or an installed executable counts only with these sizes and
// digests.
struct OfficeBrowserArchive {
    std::string download_platform; // "linux64": the download URL's segment and the archive's top folder
    std::string archive_sha256;    // 64 lower-case hex digits
    std::string executable_sha256;
    std::uint64_t archive_size = 0;
    std::uint64_t executable_size = 0;
    bool operator==(OfficeBrowserArchive const&) const = default;
};

// A build's pin: the version and platform of a published archive.
struct OfficeBrowserPin {
    std::string version;  // names the version directory and forms the default URL
    std::string platform; // "linux-x64": names the install directory and the archive files
    OfficeBrowserArchive archive;
};

// The managed browser of the running platform, in one of two forms:
// - the package form (no `archive`): the package manager's headless shell, an absolute
//   `executable` verified in place and reached through a symbolic-link alias;
// - the archive form: a pinned archive downloaded and unpacked under the data directory,
//   `executable` relative to the install directory, the alias a hard link beside it.
struct OfficeBrowserTarget {
    std::string platform;              // names the install directory, "linux-x64"
    std::string version;               // the status's `version`
    std::filesystem::path executable;  // package form: absolute; archive form: relative
    std::string alias_name = "chrome"; // the name the office tool finds on PATH
    // Package form: the executable must belong to this user, root for a package's file. Tests
    // that cannot own files as root name themselves.
    std::uint32_t owner_uid = 0;
    std::optional<OfficeBrowserArchive> archive;
};

// The target a pin gives: the archive form, whose executable is
// "chrome-headless-shell-<download_platform>/chrome-headless-shell"; without one, the package
// form with the executable and version this build names.
// The pin this build was configured with (office_browser_pin.cpp, a library of its own so that a
// test program can link another pin in its place), none when the build set none.
[[nodiscard]] std::optional<OfficeBrowserPin> office_browser_built_in_pin();
[[nodiscard]] OfficeBrowserTarget office_browser_target_for(std::optional<OfficeBrowserPin> const& pin);

// The build's target, none on a platform without a managed browser.
[[nodiscard]] std::optional<OfficeBrowserTarget> office_browser_target();

// A failure inside the browser runtime: a code ("office_browser_...") or an I/O error, which
// keeps whether it was a full disk.
class OfficeBrowserError {
public:
    [[nodiscard]] static OfficeBrowserError code(std::string_view code) { return OfficeBrowserError(std::string(code), {}, false); }
    [[nodiscard]] static OfficeBrowserError io(std::error_code error)
    {
        return OfficeBrowserError({}, error.message(), error == std::errc::no_space_on_device);
    }
    [[nodiscard]] static OfficeBrowserError io(AppError const& error)
    {
        return OfficeBrowserError({}, error.message(), is_storage_full(error));
    }
    // The code, empty for an I/O error.
    [[nodiscard]] std::string_view code_text() const { return code_; }
    // The code, or the I/O error's own description.
    [[nodiscard]] std::string text() const { return code_.empty() ? io_ : code_; }
    // An I/O error of a full disk, which neither another attempt nor a mirror mends.
    [[nodiscard]] bool storage_full() const { return storage_full_; }
    bool operator==(OfficeBrowserError const&) const = default;

private:
    OfficeBrowserError(std::string code, std::string io, bool storage_full)
        : code_(std::move(code)), io_(std::move(io)), storage_full_(storage_full)
    {
    }
    std::string code_;
    std::string io_;
    bool storage_full_ = false;
};

template <class T>
using BrowserResult = std::expected<T, OfficeBrowserError>;

// The package form's <data>/runtimes/office-browser/<platform>; the archive form's
// <data>/runtimes/office-browser/<version>/<platform>. Pure path computation.
[[nodiscard]] std::filesystem::path office_browser_install_dir(std::filesystem::path const& data_dir,
                                                               OfficeBrowserTarget const& target);
// The alias inside a browser directory.
[[nodiscard]] std::filesystem::path office_browser_alias_in(std::filesystem::path const& dir,
                                                            OfficeBrowserTarget const& target);

// The package form: checks the executable, a regular file ("office_browser_binary_missing")
// with an execute bit, owned by the target's owner and writable by nobody else
// ("office_browser_binary_untrusted"); then the alias in the install directory must be a
// symbolic link to it ("office_browser_alias_missing"). Gives the install directory.
// The archive form: the executable under the install directory must be a file
// ("office_browser_binary_missing") of the pinned size ("office_browser_binary_size_mismatch")
// and SHA-256 ("office_browser_binary_hash_mismatch"), and the alias beside it the same file
// ("office_browser_alias_missing"). Gives the executable's folder.
// Either way the browser directory; makes nothing; blocking file work.
[[nodiscard]] BrowserResult<std::filesystem::path> verify_office_browser_install(std::filesystem::path const& install_dir,
                                                                                 OfficeBrowserTarget const& target);

// The package form's verification after making the alias when the executable passed and the
// alias is not already that link: a new link under a temporary name, renamed over whatever lies
// there.
[[nodiscard]] BrowserResult<std::filesystem::path> install_office_browser_alias(std::filesystem::path const& install_dir,
                                                                                OfficeBrowserTarget const& target);

// The archive form's files. The version directory (the install directory's parent) is made
// with its missing ancestors; an install directory without a parent is
// "office_browser_install_path_invalid".
// <version directory>/<platform>.zip.part: the archive while it downloads.
[[nodiscard]] BrowserResult<std::filesystem::path> office_browser_part_path(std::filesystem::path const& data_dir,
                                                                            OfficeBrowserTarget const& target);
// <version directory>/<platform>.zip: the complete, verified archive.
[[nodiscard]] BrowserResult<std::filesystem::path> office_browser_archive_path(std::filesystem::path const& data_dir,
                                                                               OfficeBrowserTarget const& target);
// Replaces whatever lies at the archive path by the partial file; gives the archive path.
[[nodiscard]] BrowserResult<std::filesystem::path> finish_office_browser_download(std::filesystem::path const& data_dir,
                                                                                  OfficeBrowserTarget const& target,
                                                                                  std::filesystem::path const& part);
// The alias beside the executable under `root`; "office_browser_layout_invalid" when the
// executable has no folder.
[[nodiscard]] BrowserResult<std::filesystem::path> office_browser_alias_path(std::filesystem::path const& root,
                                                                             OfficeBrowserTarget const& target);
// Hard-links the alias to the executable under `root`; an alias already there is an I/O error.
[[nodiscard]] BrowserResult<void> link_office_browser_alias(std::filesystem::path const& root,
                                                            OfficeBrowserTarget const& target);

// Where the archive form downloads from: TARVEX_OFFICE_BROWSER_URL alone, verbatim, when it is
// set to valid UTF-8 (even empty); else the build's download base followed by
// "<version>/<download_platform>/chrome-headless-shell-<download_platform>.zip".
[[nodiscard]] std::vector<std::string> office_browser_download_urls(OfficeBrowserTarget const& target);
// The status message of a failed download, which names the default download host.
[[nodiscard]] std::string office_browser_download_failed_message();

// The error's code when it is one of the recognised ones; a full disk's storage code, as every
// failed storage write answers; else "office_browser_install_failed".
[[nodiscard]] std::string classify_office_browser_error(OfficeBrowserError const& error);

// What a browser preparation found.
struct OfficeBrowserStatus {
    std::string source; // "system", "managed", "none"
    std::string message;
    std::optional<std::string> version;    // managed only
    std::optional<std::string> error_code; // none only
    bool ready = false;
    bool downloaded = false;
    bool operator==(OfficeBrowserStatus const&) const = default;
};

// The log target of the browser runtime's events.
inline constexpr std::string_view office_browser_log_target = "tarvex::office_browser_runtime";

inline constexpr std::string_view office_browser_render_failed_message = "Office 浏览器渲染环境未通过验证。";

[[nodiscard]] OfficeBrowserStatus system_office_browser_status();
[[nodiscard]] OfficeBrowserStatus managed_office_browser_status(OfficeBrowserTarget const& target, bool downloaded);
[[nodiscard]] OfficeBrowserStatus none_office_browser_status(std::string_view code, std::string_view message);
// none with the render failure message.
[[nodiscard]] OfficeBrowserStatus failed_office_browser_status(std::string_view code);

} // namespace tarvex::office_runtime

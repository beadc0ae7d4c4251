#pragma once
// The managed headless browser on this platform: the system package's executable, verified in
// place and reached through a "chrome" alias under the data directory; the failure value of the
// browser runtime and the status a preparation answers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarvex::office_runtime {

// The managed browser of the running platform. On Linux it is the package manager's headless
// shell, so the executable is an absolute path rather than a file inside an unpacked archive.
struct OfficeBrowserTarget {
    std::string platform;              // names the install directory, "linux-x64"
    std::string version;               // the status's `version`
    std::filesystem::path executable;  // absolute
    std::string alias_name = "chrome"; // the name the office tool finds on PATH
    // The executable must belong to this user: root for a package's file. Tests that cannot own
    // files as root name themselves.
    std::uint32_t owner_uid = 0;
};

// The build's target, none on a platform without a managed browser.
[[nodiscard]] std::optional<OfficeBrowserTarget> office_browser_target();

// A failure inside the browser runtime: a code ("office_browser_...") or an I/O error.
class OfficeBrowserError {
public:
    [[nodiscard]] static OfficeBrowserError code(std::string_view code) { return OfficeBrowserError(std::string(code), {}); }
    [[nodiscard]] static OfficeBrowserError io(std::error_code error) { return OfficeBrowserError({}, error); }
    // The code, empty for an I/O error.
    [[nodiscard]] std::string_view code_text() const { return code_; }
    // The code, or the I/O error's own description.
    [[nodiscard]] std::string text() const { return code_.empty() ? io_.message() : code_; }
    bool operator==(OfficeBrowserError const&) const = default;

private:
    OfficeBrowserError(std::string code, std::error_code io) : code_(std::move(code)), io_(io) {}
    std::string code_;
    std::error_code io_;
};

template <class T>
using BrowserResult = std::expected<T, OfficeBrowserError>;

// <data>/runtimes/office-browser/<platform>; pure path computation.
[[nodiscard]] std::filesystem::path office_browser_install_dir(std::filesystem::path const& data_dir,
                                                               OfficeBrowserTarget const& target);
// The alias inside a browser directory.
[[nodiscard]] std::filesystem::path office_browser_alias_in(std::filesystem::path const& dir,
                                                            OfficeBrowserTarget const& target);

// Checks the executable: a regular file ("office_browser_binary_missing") with an execute bit,
// owned by the target's owner and writable by nobody else ("office_browser_binary_untrusted");
// then the alias in the install directory must be a symbolic link to it
// ("office_browser_alias_missing"). Gives the install directory, the browser directory. Makes
// nothing; blocking file work.
[[nodiscard]] BrowserResult<std::filesystem::path> verify_office_browser_install(std::filesystem::path const& install_dir,
                                                                                 OfficeBrowserTarget const& target);

// The same after making the alias when the executable passed and the alias is not already that
// link: a new link under a temporary name, renamed over whatever lies there.
[[nodiscard]] BrowserResult<std::filesystem::path> install_office_browser_alias(std::filesystem::path const& install_dir,
                                                                                OfficeBrowserTarget const& target);

// The error's code when it is one of the recognised ones, else "office_browser_install_failed".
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

inline constexpr std::string_view office_browser_render_failed_message = "Office 浏览器渲染环境未通过验证。";

[[nodiscard]] OfficeBrowserStatus system_office_browser_status();
[[nodiscard]] OfficeBrowserStatus managed_office_browser_status(OfficeBrowserTarget const& target, bool downloaded);
[[nodiscard]] OfficeBrowserStatus none_office_browser_status(std::string_view code, std::string_view message);
// none with the render failure message.
[[nodiscard]] OfficeBrowserStatus failed_office_browser_status(std::string_view code);

} // namespace tarvex::office_runtime

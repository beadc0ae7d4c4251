/*
 * Keeps two process-wide paths, a browser folder and a browser executable, and fills them on
 * request. The refresh function first reads the executable's cell, then searches the environment
 * and the disk, and last verifies an install below the application's data folder, writing what it
 * finds back into the cells. Each cell is locked and set on its own, so the two are not replaced
 * as a pair.
 */
#include "office_runtime/office_browser.hpp"

#include "office_runtime/browser/office_browser_install.hpp"
#include "platform/shell/app_handle.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <system_error>

namespace tarvex::office_runtime {

namespace fs = std::filesystem;

namespace {

// One remembered path. No code takes both cells' locks at once.
class RememberedPath {
public:
    [[nodiscard]] std::optional<fs::path> get() const
    {
        // The return value is copied while the shared lock is held, so a later set cannot change
        // what the caller has.
        std::shared_lock read(lock_);
        return path_;
    }
    void set(std::optional<fs::path> path)
    {
        std::unique_lock write(lock_);
        path_ = std::move(path);
    }

private:
    mutable std::shared_mutex lock_;
    std::optional<fs::path> path_;
};

RememberedPath& browser_dir_cell()
{
    // A function-local static is built on first use, and the language makes that thread-safe.
    static RememberedPath cell;
    return cell;
}

RememberedPath& browser_bin_cell()
{
    static RememberedPath cell;
    return cell;
}

bool is_file(fs::path const& path)
{
    // With an error_code the query does not throw on a file system error; such a path simply
    // counts as no file.
    std::error_code error;
    return fs::is_regular_file(path, error);
}

constexpr std::string_view browser_names[] = {"google-chrome", "google-chrome-stable", "chromium",
                                              "chromium-browser", "chrome", "microsoft-edge",
                                              "microsoft-edge-stable", "msedge"};
// Where the usual packages put the browser when it is not on PATH.
constexpr std::string_view browser_install_paths[] = {"/opt/google/chrome/chrome", "/usr/lib/chromium/chromium"};

} // namespace

std::optional<fs::path> remembered_office_browser_dir() { return browser_dir_cell().get(); }
std::optional<fs::path> remembered_office_browser_bin() { return browser_bin_cell().get(); }
void remember_office_browser_dir(std::optional<fs::path> dir) { browser_dir_cell().set(std::move(dir)); }
void remember_office_browser_bin(std::optional<fs::path> bin) { browser_bin_cell().set(std::move(bin)); }

void forget_office_browser_locations()
{
    remember_office_browser_dir(std::nullopt);
    remember_office_browser_bin(std::nullopt);
}

std::optional<fs::path> resolve_system_browser()
{
    // A value that names no file is passed over without an error, and the search goes on with
    // PATH.
    if (char const* named = std::getenv("TARVEX_OFFICE_BROWSER_BIN"); named != nullptr && *named != '\0')
        if (is_file(named))
            return fs::path(named);
    char const* search = std::getenv("PATH");
    std::string_view entries = search == nullptr ? std::string_view() : std::string_view(search);
    // With "/a::/b" the loop tries /a, skips the empty entry, tries /b and stops because no colon
    // is left. An unset PATH skips the loop.
    while (!entries.empty() || search != nullptr) {
        auto colon = entries.find(':');
        auto entry = entries.substr(0, colon);
        if (!entry.empty())
            for (auto name : browser_names)
                if (auto candidate = fs::path(entry) / name; is_file(candidate))
                    return candidate;
        if (colon == std::string_view::npos)
            break;
        entries.remove_prefix(colon + 1);
    }
    for (auto path : browser_install_paths)
        if (is_file(fs::path(path)))
            return fs::path(path);
    return std::nullopt;
}

bool refresh_office_browser_location(shell::AppHandle& app, std::optional<OfficeBrowserTarget> const& target)
{
    if (remembered_office_browser_bin())
        return true;
    // Only the executable is set here; the folder cell keeps whatever it held.
    if (auto system = resolve_system_browser()) {
        remember_office_browser_bin(std::move(system));
        return true;
    }
    auto data_dir = app.app_data_dir();
    if (!target || !data_dir)
        return false;
    auto dir = verify_office_browser_install(office_browser_install_dir(*data_dir, *target), *target);
    if (!dir)
        return false;
    remember_office_browser_bin(office_browser_alias_in(*dir, *target));
    remember_office_browser_dir(*dir);
    return true;
}

} // namespace tarvex::office_runtime

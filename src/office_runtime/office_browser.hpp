#pragma once
// The browser the office tool renders and prints with, as far as the office runs need it: the two
// remembered locations that every office tool child reads, and the search for a browser that is
// already installed on the machine.

#include <filesystem>
#include <optional>

namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::office_runtime {

// The remembered browser folder (put first on an office child's PATH) and executable (handed to
// the PDF exporter). Process-wide, empty at start, each behind its own lock; readers get copies.
[[nodiscard]] std::optional<std::filesystem::path> remembered_office_browser_dir();
[[nodiscard]] std::optional<std::filesystem::path> remembered_office_browser_bin();
// None empties the cell.
void remember_office_browser_dir(std::optional<std::filesystem::path> dir);
void remember_office_browser_bin(std::optional<std::filesystem::path> bin);
void forget_office_browser_locations();

// TARVEX_OFFICE_BROWSER_BIN when it names a file; then, for each PATH entry in order, the first
// file among "google-chrome", "google-chrome-stable", "chromium", "chromium-browser", "chrome",
// "microsoft-edge", "microsoft-edge-stable", "msedge"; then "/opt/google/chrome/chrome" and
// "/usr/lib/chromium/chromium". None otherwise; never fails.
[[nodiscard]] std::optional<std::filesystem::path> resolve_system_browser();

struct OfficeBrowserTarget;

// Re-establishes the remembered locations before office work, cheaply: a remembered executable
// answers at once; else a system browser becomes the executable; else a verified managed
// browser of `target` becomes both. Never probes, downloads or forgets. True when an executable
// is remembered afterwards.
bool refresh_office_browser_location(shell::AppHandle& app, std::optional<OfficeBrowserTarget> const& target);

} // namespace tarvex::office_runtime

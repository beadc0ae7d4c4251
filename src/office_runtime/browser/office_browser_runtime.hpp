#pragma once
// Which browser the office tool renders with, proved by real office work: the render probe and
// the whole preparation that ends in one OfficeBrowserStatus.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "office_runtime/browser/office_browser_archive.hpp"
#include "office_runtime/browser/office_browser_install.hpp"

namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::office_runtime {

struct PreparedOfficeRuntime;

struct OfficeBrowserProbeLimits {
    std::chrono::milliseconds command{45'000}; // each of the four probe commands
    std::chrono::milliseconds close{10'000};
};

// Has the office tool create a presentation, add a slide, screenshot it ("view ... screenshot")
// and export it ("view ... pdf") in a scratch folder of its own in the temporary directory
// ("tarvex-scratch-office-browser-probe-<uuid>", platform/paths.hpp), checks the PNG signature
// and a PDF of at least 512 bytes, then always closes and removes the folder. The browser is
// whatever the remembered locations name. True when all four passed; a failure logs WARN
// "Slatework browser capability probe failed".
[[nodiscard]] boost::asio::awaitable<bool> probe_office_browser_render(PreparedOfficeRuntime prepared,
                                                                       OfficeBrowserProbeLimits limits);
// The same with limits at its default: a coroutine takes no defaulted argument.
[[nodiscard]] boost::asio::awaitable<bool> probe_office_browser_render(PreparedOfficeRuntime prepared);

// The full preparation for `target`: the office tool, the remembered browser, a system browser,
// then the verified managed one, and for a pinned archive its download and installation, each
// browser proved by the probe; the remembered locations hold the browser that passed, or
// nothing. Never fails. One preparation runs at a time in the program; a second caller waits
// for the first.
[[nodiscard]] boost::asio::awaitable<OfficeBrowserStatus>
prepare_office_browser(shell::AppHandle& app, std::optional<OfficeBrowserTarget> target,
                       OfficeBrowserProbeLimits limits, OfficeBrowserDownloadLimits download);
// The same with limits and download at their default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<OfficeBrowserStatus>
prepare_office_browser(shell::AppHandle& app, std::optional<OfficeBrowserTarget> target)
{
    return prepare_office_browser(app, std::move(target), {}, {});
}
// The same with download at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<OfficeBrowserStatus>
prepare_office_browser(shell::AppHandle& app, std::optional<OfficeBrowserTarget> target,
                       OfficeBrowserProbeLimits limits)
{
    return prepare_office_browser(app, std::move(target), std::move(limits), {});
}

} // namespace tarvex::office_runtime

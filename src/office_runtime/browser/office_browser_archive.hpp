#pragma once
// The archive form of the managed browser: the pinned archive downloaded to a partial file that
// survives failures and restarts, and its installation into the install directory.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "office_runtime/browser/office_browser_install.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::office_runtime {

struct OfficeBrowserDownloadLimits {
    std::chrono::milliseconds connect{10'000}; // connecting
    std::chrono::milliseconds head{10'000};    // the response head, from the request
    std::chrono::milliseconds stall{120'000};  // each piece of the body
    std::chrono::seconds budget{7200};         // no attempt starts once this much has passed
    int attempts_per_url = 3;
};

// Gives the archive's path once its size and SHA-256 equal the pin. A verified archive already
// there is given without a request; otherwise each URL in turn gets up to three attempts, each
// resuming the partial file ("<platform>.zip.part") from its size and logging
// "office_browser.download_retry" or "office_browser.download_progress" under
// "tarvex::office_browser_runtime". Codes: "office_browser_download_timeout" (an attempt would
// start past the budget), "office_browser_download_failed" (every attempt used),
// "office_browser_archive_size_mismatch" (the server sent more than the pinned size),
// "office_browser_archive_hash_mismatch" (a complete file of another digest, then deleted);
// file-system failures are I/O errors. The archive form only.
[[nodiscard]] boost::asio::awaitable<BrowserResult<std::filesystem::path>>
download_office_browser_archive(Runtime& runtime, std::vector<std::string> urls, std::filesystem::path data_dir,
                                OfficeBrowserTarget target, OfficeBrowserDownloadLimits limits);
// The same with limits at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<BrowserResult<std::filesystem::path>>
download_office_browser_archive(Runtime& runtime, std::vector<std::string> urls, std::filesystem::path data_dir,
                                OfficeBrowserTarget target)
{
    return download_office_browser_archive(runtime, std::move(urls), std::move(data_dir), std::move(target), {});
}

// Checks the archive's size and SHA-256 once more, unpacks it into "<platform>.staging" beside
// the install directory, requires the pinned executable there
// ("office_browser_archive_layout_invalid"), hard-links the alias beside it, verifies the
// staged tree and switches it in for the install directory, then deletes the archive. Gives the
// browser directory. A failure leaves the install directory as it was and keeps the archive.
// Codes: "office_browser_archive_size_mismatch", "office_browser_archive_hash_mismatch",
// "office_browser_extract_failed", those of the layout and the verification; the rest are I/O
// errors. The archive form only.
[[nodiscard]] boost::asio::awaitable<BrowserResult<std::filesystem::path>>
install_office_browser_archive(Runtime& runtime, std::filesystem::path archive, std::filesystem::path data_dir,
                               OfficeBrowserTarget target);

// Sets right a switch of the install directory that a crash cut between its renames; run under
// the preparation's lock, before the installation is verified.
void repair_office_browser_switch(std::filesystem::path const& data_dir, OfficeBrowserTarget const& target);

} // namespace tarvex::office_runtime

// The pinned archive's download and installation.
// (1) The partial file is the only state a failed download leaves: every attempt resumes from its
//     size, and it is deleted only when complete with another digest, or rewritten when a server
//     ignores the range. A complete, verified archive is used again without a request.
// (2) The budget is judged only when an attempt would start; a running attempt is never cut.
// (3) The install directory is switched as a whole (core's staged switch): the unpacked tree is
//     laid out, linked and verified under the staging name first, so a failure at any step
//     leaves the earlier installation as it was.

#include "office_runtime/browser/office_browser_archive.hpp"

#include <system_error>

#include "core/archive.hpp"
#include "core/async.hpp"
#include "core/install_download.hpp"
#include "core/http_client.hpp"
#include "core/install_verify.hpp"
#include "core/log.hpp"
#include "core/staged_folder.hpp"

namespace tarvex::office_runtime {

namespace fs = std::filesystem;

namespace {


// The file's size, none when there is no file.
std::optional<std::uint64_t> size_if_file(fs::path const& path)
{
    std::error_code error;
    auto const size = fs::file_size(path, error);
    if (error)
        return std::nullopt;
    return size;
}

BrowserResult<bool> has_pinned_digest(fs::path const& file, OfficeBrowserArchive const& pin)
{
    auto digest = install::file_sha256_hex(file);
    if (!digest)
        return std::unexpected(OfficeBrowserError::io(digest.error()));
    return *digest == pin.archive_sha256;
}

BrowserResult<void> remove_file(fs::path const& file)
{
    std::error_code error;
    fs::remove(file, error);
    if (error)
        return std::unexpected(OfficeBrowserError::io(error));
    return {};
}

// Whether a complete partial file is the pinned archive (`same`); one that is not is deleted.
BrowserResult<bool> settle_complete_part(fs::path const& part, BrowserResult<bool> same)
{
    if (!same || *same)
        return same;
    if (auto removed = remove_file(part); !removed)
        return std::unexpected(removed.error());
    return false;
}

// The attempt's warning, when it failed before its body ended; whether a body was transferred
// (and the partial file is then reported).
bool log_attempt(install::DownloadAttempt const& attempt, int number)
{
    using Ended = install::DownloadAttempt::Ended;
    bool const timed_out = attempt.error && attempt.error->kind() == AppErrorKind::Timeout;
    auto const missed = attempt.error ? http::missed_deadline(*attempt.error) : std::nullopt;
    switch (attempt.ended) {
    case Ended::Refused:
    case Ended::Request:
        if (missed == http::Deadline::Head) {
            log::warn(office_browser_log_target, "Office 浏览器下载连接超时，保留分片后重试",
                      {{"event", "office_browser.download_retry"}, {"attempt", number}, {"offset", attempt.offset}});
            return false;
        }
        log::warn(office_browser_log_target, "Office 浏览器下载连接失败，保留分片后重试",
                  {{"event", "office_browser.download_retry"},
                   {"attempt", number},
                   {"offset", attempt.offset},
                   {"error_is_timeout", timed_out}});
        return false;
    case Ended::Status:
        log::warn(office_browser_log_target, "Office 浏览器下载返回失败状态，保留分片后重试",
                  {{"event", "office_browser.download_retry"},
                   {"attempt", number},
                   {"offset", attempt.offset},
                   {"http_status", attempt.status}});
        return false;
    case Ended::Body:
        if (missed == http::Deadline::Idle)
            log::warn(office_browser_log_target, "Office 浏览器下载连续无数据，保留分片后重试",
                      {{"event", "office_browser.download_retry"}, {"attempt", number}});
        else
            log::warn(office_browser_log_target, "Office 浏览器下载响应中断，保留分片后重试",
                      {{"event", "office_browser.download_retry"}, {"attempt", number}, {"error_is_timeout", timed_out}});
        return true;
    case Ended::Length:
    case Ended::Complete: return true;
    }
    return false;
}

} // namespace

asio::awaitable<BrowserResult<fs::path>> download_office_browser_archive(Runtime& runtime, std::vector<std::string> urls,
                                                                         fs::path data_dir, OfficeBrowserTarget target,
                                                                         OfficeBrowserDownloadLimits limits)
{
    if (!target.archive)
        co_return std::unexpected(OfficeBrowserError::code("office_browser_unsupported_target"));
    auto const pin = *target.archive;
    auto part_path = office_browser_part_path(data_dir, target);
    if (!part_path)
        co_return std::unexpected(part_path.error());
    auto archive_path = office_browser_archive_path(data_dir, target);
    if (!archive_path)
        co_return std::unexpected(archive_path.error());
    auto const part = *part_path;
    auto const archive = *archive_path;

    // (1) An archive a failed installation kept.
    if (auto size = size_if_file(archive)) {
        if (*size == pin.archive_size) {
            auto same = has_pinned_digest(archive, pin);
            if (!same)
                co_return std::unexpected(same.error());
            if (*same)
                co_return archive;
        }
        auto removed = remove_file(archive);
        if (!removed)
            co_return std::unexpected(removed.error());
    }
    if (auto size = size_if_file(part); size && *size > pin.archive_size) {
        auto removed = remove_file(part);
        if (!removed)
            co_return std::unexpected(removed.error());
    }

    auto const started = std::chrono::steady_clock::now();
    auto const finish = [&]() { return finish_office_browser_download(data_dir, target, part); };
    // An attempt runs as long as data keeps coming: no limit on its whole length.
    install::DownloadLimits const attempt_limits{.expected_size = pin.archive_size,
                                                 .partial = install::PartialFiles::Resume,
                                                 .connect_timeout = limits.connect,
                                                 .idle_timeout = limits.stall,
                                                 .total_timeout = std::chrono::milliseconds(0),
                                                 .head_timeout = limits.head};
    for (auto const& url : urls) {
        for (int number = 1; number <= limits.attempts_per_url; ++number) {
            if (std::chrono::steady_clock::now() - started >= limits.budget) // (2)
                co_return std::unexpected(OfficeBrowserError::code("office_browser_download_timeout"));
            if (size_if_file(part).value_or(0) == pin.archive_size) {
                // Complete from an earlier run: a wrong one uses up this attempt.
                auto settled = settle_complete_part(part, has_pinned_digest(part, pin));
                if (!settled)
                    co_return std::unexpected(settled.error());
                if (*settled)
                    co_return finish();
                continue;
            }
            install::DownloadAttempt attempt;
            // Named before the await: g++ 12 mishandles temporaries that live across one.
            install::DownloadObserver observe = [&attempt](install::DownloadAttempt const& told) { attempt = told; };
            std::vector<std::string> one{url};
            auto tried = co_await install::download_with_mirrors(runtime, std::move(one), part, attempt_limits, observe);
            if (!tried && tried.error().storage)
                co_return std::unexpected(OfficeBrowserError::io(*tried.error().storage));
            if (attempt.too_large)
                co_return std::unexpected(OfficeBrowserError::code("office_browser_archive_size_mismatch"));
            if (!log_attempt(attempt, number))
                continue;
            auto const elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            log::info(office_browser_log_target, "Office 浏览器下载分片已持久化",
                      {{"event", "office_browser.download_progress"},
                       {"attempt", number},
                       {"downloaded", attempt.kept},
                       {"total", pin.archive_size},
                       {"elapsed_ms", static_cast<std::uint64_t>(elapsed.count())}});
            if (attempt.kept != pin.archive_size)
                continue;
            // A complete answer's digest was taken on the way; any other is read from the file.
            auto settled = settle_complete_part(part, tried && tried->size == pin.archive_size
                                                          ? BrowserResult<bool>(tried->sha256_hex == pin.archive_sha256)
                                                          : has_pinned_digest(part, pin));
            if (!settled)
                co_return std::unexpected(settled.error());
            if (*settled)
                co_return finish();
            co_return std::unexpected(OfficeBrowserError::code("office_browser_archive_hash_mismatch"));
        }
    }
    co_return std::unexpected(OfficeBrowserError::code("office_browser_download_failed"));
}

namespace {

struct InstallPaths {
    fs::path live, staging, backup;
};

InstallPaths install_paths(fs::path const& data_dir, OfficeBrowserTarget const& target)
{
    auto const live = office_browser_install_dir(data_dir, target);
    auto const beside = live.parent_path();
    return {live, beside / (target.platform + ".staging"), beside / (target.platform + ".previous")};
}

// Unpacks into the staging folder and lays out and checks what the switch will put in place.
BrowserResult<void> fill_staging(fs::path const& archive, fs::path const& staging, OfficeBrowserTarget const& target)
{
    // The archive matched its pinned digest, so its contents are the published build's: the
    // path and type rules hold, the limits on count and size do not.
    ArchiveLimits const unbounded{.max_entries = UINT64_MAX, .max_total_bytes = UINT64_MAX};
    if (!extract_zip_file(archive, staging, ArchiveRules{}, unbounded))
        return std::unexpected(OfficeBrowserError::code("office_browser_extract_failed"));
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(staging / target.executable, error)))
        return std::unexpected(OfficeBrowserError::code("office_browser_archive_layout_invalid"));
    if (auto linked = link_office_browser_alias(staging, target); !linked)
        return linked;
    if (auto verified = verify_office_browser_install(staging, target); !verified)
        return std::unexpected(verified.error());
    return {};
}

} // namespace

asio::awaitable<BrowserResult<fs::path>> install_office_browser_archive(Runtime& runtime, fs::path archive,
                                                                        fs::path data_dir, OfficeBrowserTarget target)
{
    if (!target.archive)
        co_return std::unexpected(OfficeBrowserError::code("office_browser_unsupported_target"));
    auto const pin = *target.archive;
    std::error_code error;
    auto const size = fs::file_size(archive, error);
    if (error)
        co_return std::unexpected(OfficeBrowserError::io(error));
    if (size != pin.archive_size)
        co_return std::unexpected(OfficeBrowserError::code("office_browser_archive_size_mismatch"));
    auto same = has_pinned_digest(archive, pin);
    if (!same)
        co_return std::unexpected(same.error());
    if (!*same)
        co_return std::unexpected(OfficeBrowserError::code("office_browser_archive_hash_mismatch"));
    auto const paths = install_paths(data_dir, target);
    if (paths.live.parent_path().empty())
        co_return std::unexpected(OfficeBrowserError::code("office_browser_install_path_invalid"));
    fs::create_directories(paths.live.parent_path(), error);
    if (error)
        co_return std::unexpected(OfficeBrowserError::io(error));

    // The unpacking is the long part: it runs on the blocking pool, as does the switch.
    auto switched = co_await run_blocking(runtime, [&]() -> BrowserResult<void> {
        install::StagedFolder folder(paths.live, paths.staging, paths.backup); // (3)
        std::optional<OfficeBrowserError> refused;
        auto prepared = folder.prepare([&](fs::path const& staging) -> Result<void> {
            auto filled = fill_staging(archive, staging, target);
            if (filled)
                return {};
            refused = filled.error();
            return std::unexpected(AppError::other(filled.error().text()));
        });
        if (!prepared)
            return std::unexpected(refused.value_or(OfficeBrowserError::io(prepared.error())));
        if (auto aside = folder.move_aside(); !aside)
            return std::unexpected(OfficeBrowserError::io(aside.error()));
        if (auto swapped = folder.swap_in(); !swapped)
            return std::unexpected(OfficeBrowserError::io(swapped.error()));
        // The new installation stands; a backup left behind goes at the next repair.
        (void)folder.commit();
        return {};
    });
    if (!switched)
        co_return std::unexpected(switched.error());
    fs::remove(archive, error);
    auto const alias = office_browser_alias_path(paths.live, target);
    if (!alias)
        co_return std::unexpected(alias.error());
    co_return alias->parent_path();
}

void repair_office_browser_switch(fs::path const& data_dir, OfficeBrowserTarget const& target)
{
    if (!target.archive)
        return;
    auto const paths = install_paths(data_dir, target);
    // A failed repair leaves the installation unverified, and the preparation installs anew.
    (void)install::repair_interrupted_switch(paths.live, {paths.backup});
}

} // namespace tarvex::office_runtime

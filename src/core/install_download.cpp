#include "core/install_download.hpp"

// (1) Candidates are tried in list order, one at a time; a failed one leaves nothing behind (no
//     partial file, no body) and the next starts afresh.
// (2) Nothing is reserved from an announced Content-Length: the body streams to a file, and the
//     client ends a body that passes the expected size at once. Its digests follow the file on
//     threads of their own (GrowingFileDigests), so hashing overlaps the transfer and the file
//     is never read again to be checked. The partial file is not synced: it is checked by the
//     digests of the bytes that arrived and replaced by the next attempt.
// (2a) The partial file's own failure (a full disk, a folder that cannot be written) ends the
//     download at once: another candidate would meet the same disk.
// (3) Request and status failures write no event; body failures and length mismatches write a
//     WARN event before their text is recorded.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/async.hpp"
#include "core/crypto.hpp"
#include "core/file_descriptor.hpp"
#include "core/http_async.hpp"
#include "core/install_url.hpp"
#include "core/log.hpp"
#include "core/scope_guard.hpp"
#include "core/number_text.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

#ifndef TARVEX_UPDATE_HOST_CHINA
#define TARVEX_UPDATE_HOST_CHINA "https://updates.tarvex.cn"
#endif
#ifndef TARVEX_UPDATE_HOST_GLOBAL
#define TARVEX_UPDATE_HOST_GLOBAL "https://updates.tarvex.app"
#endif

namespace tarvex::install {

namespace fs = std::filesystem;

namespace {

struct VersionTuple {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::uint64_t candidate = std::numeric_limits<std::uint64_t>::max();
    auto operator<=>(VersionTuple const&) const = default;
};

VersionTuple parse_version(std::string_view text)
{
    VersionTuple version;
    std::string_view base = text;
    if (auto rc = text.find("-rc"); rc != std::string_view::npos) {
        base = text.substr(0, rc);
        auto candidate = text.substr(rc + 3);
        if (candidate.starts_with('.'))
            candidate.remove_prefix(1);
        if (auto number = parse_plus_decimal(candidate))
            version.candidate = *number;
    }
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    std::size_t start = 0;
    for (auto* field : fields) {
        if (start > base.size())
            break;
        auto end = base.find('.', start);
        auto piece = base.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        *field = parse_plus_decimal(piece).value_or(0);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return version;
}

void push_unique(std::vector<std::string>& list, std::string value)
{
    for (auto const& existing : list)
        if (existing == value)
            return;
    list.push_back(std::move(value));
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start)
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The Content-Range value when it holds only tab and printable ASCII, else empty.
std::string printable_header(std::optional<std::string> const& value)
{
    if (!value)
        return {};
    for (char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return {};
    return *value;
}

std::optional<std::uint64_t> announced_length(std::optional<std::string> const& value)
{
    if (!value)
        return std::nullopt;
    auto text = trim_unicode_whitespace(*value);
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    return parse_plus_decimal(text);
}

// The first byte of a "bytes FIRST-LAST/LENGTH" Content-Range (LENGTH may be "*"); none when the
// value is not one.
std::optional<std::uint64_t> range_first_byte(std::string_view value)
{
    auto text = trim_unicode_whitespace(value);
    if (text.size() < 6 || !equals_ignoring_ascii_case(text.substr(0, 6), "bytes "))
        return std::nullopt;
    text.remove_prefix(6);
    auto const dash = text.find('-');
    auto const slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    auto const first = parse_plus_decimal(text.substr(0, dash));
    auto const last = parse_plus_decimal(text.substr(dash + 1, slash - dash - 1));
    auto const length = text.substr(slash + 1);
    if (!first || !last || *last < *first || (length != "*" && !parse_plus_decimal(length)))
        return std::nullopt;
    return first;
}

std::string length_text(std::optional<std::uint64_t> length) { return length ? std::to_string(*length) : "none"; }

std::string joined(std::vector<std::string> const& failures)
{
    std::string text;
    for (auto const& failure : failures) {
        if (!text.empty())
            text += "; ";
        text += failure;
    }
    return text;
}

// A partial file open for one candidate; removed unless finished or kept for a resumption.
class PartialFile {
public:
    enum class Start : std::uint8_t { Empty, AtItsEnd };

    PartialFile(fs::path path, PartialFiles use) : path_(std::move(path)), kept_(use == PartialFiles::Resume) {}
    ~PartialFile()
    {
        file_.reset();
        if (!kept_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    PartialFile(PartialFile const&) = delete;
    PartialFile& operator=(PartialFile const&) = delete;

    [[nodiscard]] Result<void> open(Start start)
    {
        std::error_code error;
        fs::create_directories(path_.parent_path(), error);
        if (error)
            return std::unexpected(AppError::io_from_errno(error.value()));
        int const mode = start == Start::AtItsEnd ? O_APPEND : O_TRUNC;
        file_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | mode | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file_.valid())
            return std::unexpected(AppError::io_from_errno(errno));
        return {};
    }
    [[nodiscard]] Result<void> write(std::string_view bytes)
    {
        while (!bytes.empty()) {
            auto written = ::write(file_.get(), bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(AppError::io_from_errno(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return {};
    }
    [[nodiscard]] Result<void> finish()
    {
        if (int const error = file_.close(); error != 0)
            return std::unexpected(AppError::io_from_errno(error));
        kept_ = true;
        return {};
    }

private:
    fs::path path_;
    FileDescriptor file_;
    bool kept_ = false;
};

// The size of what an earlier attempt left to resume from; 0 when there is none.
std::uint64_t resumable_size(fs::path const& partial_file, PartialFiles use)
{
    if (use != PartialFiles::Resume)
        return 0;
    std::error_code error;
    auto const status = fs::symlink_status(partial_file, error);
    if (error || status.type() != fs::file_type::regular)
        return 0;
    auto const size = fs::file_size(partial_file, error);
    return error ? 0 : size;
}

} // namespace

UpdateHosts const& built_in_update_hosts()
{
    static UpdateHosts const hosts{TARVEX_UPDATE_HOST_CHINA, TARVEX_UPDATE_HOST_GLOBAL};
    return hosts;
}

bool version_at_least(std::string_view version, std::string_view minimum)
{
    return parse_version(version) >= parse_version(minimum);
}

std::vector<std::string> update_host_candidates(std::string_view override_variable, std::string_view path,
                                                UpdateHosts const& hosts)
{
    if (char const* value = std::getenv(std::string(override_variable).c_str());
        value != nullptr && is_valid_utf8(value))
        return {std::string(value)};
    std::vector<std::string> candidates;
    push_unique(candidates, hosts.china + std::string(path));
    push_unique(candidates, hosts.global + std::string(path));
    return candidates;
}

std::vector<std::string> mirror_candidates_for_url(std::string_view url, UpdateHosts const& hosts)
{
    auto parsed = tarvex::url::parse_uri(url);
    if (!parsed)
        return {std::string(url)};
    std::string origin = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
    // The scheme's default port is left out of an origin.
    auto scheme = ascii_lowercase(parsed->scheme());
    if (parsed->has_port() && ((scheme == "https" && parsed->port() == "443") || (scheme == "http" && parsed->port() == "80")))
        origin = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host());
    if (origin != hosts.global)
        return {std::string(url)};
    std::string mirror = hosts.china + std::string(parsed->encoded_path());
    if (parsed->has_query())
        mirror += "?" + std::string(parsed->encoded_query());
    std::vector<std::string> candidates;
    push_unique(candidates, std::move(mirror));
    push_unique(candidates, std::string(url));
    return candidates;
}

std::string loggable_url(std::string_view url)
{
    auto query = url.find('?');
    if (query == std::string_view::npos)
        return std::string(url.substr(0, url.find('#')));
    return std::string(url.substr(0, query)) + "?…";
}

namespace {

http::StreamRequest download_request(std::string const& url)
{
    http::StreamRequest request;
    request.url = url;
    request.schemes = http::Schemes::HttpOrHttps;
    // Redirects may lead to mirrors, never onto plain http.
    request.redirects = http::Redirects::FollowToHttps;
    return request;
}

// An artefact's request: its bytes as they are, never a content coding of them.
http::StreamRequest artefact_request(std::string const& url)
{
    auto request = download_request(url);
    request.headers.push_back("Accept-Encoding: identity");
    return request;
}

std::string refused_url_text(std::string const& url)
{
    if (tarvex::url::has_invalid_port(url))
        return url + ": request failed: the port is invalid";
    return url + ": request failed: only https, or http to a loopback address, may be fetched";
}

} // namespace

Result<FileDigests> DownloadedFile::all_digests() const
{
    if (!digests)
        return std::unexpected(AppError::internal("the download's digests are gone"));
    return digests->digests();
}

asio::awaitable<std::expected<void, std::vector<ManifestFailure>>>
fetch_json_candidates(Runtime& runtime, std::vector<std::string> candidates, ManifestReader read, ManifestLimits limits)
{
    std::vector<ManifestFailure> failures;
    for (auto const& url : candidates) {
        if (!is_https_or_loopback_http(url)) {
            failures.push_back({ManifestMiss::RequestFailed, refused_url_text(url)});
            continue;
        }
        auto request = download_request(url);
        request.total_timeout = limits.total_timeout;
        request.max_body_bytes = limits.max_body_bytes;
        auto opened = co_await http::open(runtime, std::move(request));
        if (!opened) {
            auto const miss = opened.error().kind() == AppErrorKind::Timeout ? ManifestMiss::TimedOut
                                                                             : ManifestMiss::RequestFailed;
            failures.push_back({miss, url + ": request failed: " + opened.error().message()});
            continue;
        }
        auto& stream = *opened;
        if (stream.status() >= 400 && stream.status() <= 599) {
            failures.push_back({ManifestMiss::StatusFailed, url + ": status failed: HTTP status " + std::to_string(stream.status())});
            continue;
        }
        auto body = co_await http::read_body(stream);
        if (!body) {
            failures.push_back({ManifestMiss::Unreadable, url + ": parse failed: " + body.error().message()});
            continue;
        }
        if (auto refused = read(*body)) {
            failures.push_back({ManifestMiss::Unreadable, url + ": parse failed: " + *refused});
            continue;
        }
        co_return std::expected<void, std::vector<ManifestFailure>>{};
    }
    co_return std::unexpected(std::move(failures));
}

asio::awaitable<TextResult<void>> fetch_json_with_mirrors(Runtime& runtime,
                                                                         std::vector<std::string> candidates,
                                                                         ManifestReader read, ManifestLimits limits)
{
    auto fetched = co_await fetch_json_candidates(runtime, std::move(candidates), std::move(read), limits);
    if (fetched)
        co_return TextResult<void>{};
    std::vector<std::string> texts;
    for (auto& failure : fetched.error())
        texts.push_back(std::move(failure.text));
    co_return std::unexpected(joined(texts));
}

std::uint64_t sweep_partial_downloads(fs::path const& folder)
{
    std::uint64_t removed = 0;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (!it->path().filename().string().ends_with(partial_download_suffix) || !it->is_regular_file(ignored) ||
            it->is_symlink(ignored))
            continue;
        if (fs::remove(it->path(), ignored))
            ++removed;
    }
    return removed;
}

asio::awaitable<std::expected<DownloadedFile, DownloadFailure>>
download_with_mirrors(Runtime& runtime, std::vector<std::string> candidates, fs::path partial_file, DownloadLimits limits,
                      DownloadObserver observe)
{
    std::vector<std::string> failures;
    auto const count = static_cast<std::uint64_t>(candidates.size());
    for (std::uint64_t index = 0; index < count; ++index) {
        auto const& url = candidates[index];
        auto const shown = loggable_url(url);
        auto const started = std::chrono::steady_clock::now();
        DownloadAttempt attempt{.candidate = static_cast<std::size_t>(index)};
        auto const report = [&](DownloadAttempt::Ended ended, std::optional<AppError> error = std::nullopt) {
            if (!observe)
                return;
            attempt.ended = ended;
            // The client ends a body past its cap with a validation error, by its announced
            // length before any of it, or at the piece that passes it.
            attempt.too_large = error && error->kind() == AppErrorKind::Validation;
            attempt.error = std::move(error);
            attempt.kept = resumable_size(partial_file, limits.partial);
            observe(attempt);
        };
        log::info(download_mirrors_target, "诊断下载候选开始",
                  {{"download_url", shown}, {"candidate_index", index}, {"candidate_count", count}});
        if (!is_https_or_loopback_http(url)) {
            failures.push_back(refused_url_text(url));
            report(DownloadAttempt::Ended::Refused);
            continue;
        }
        auto request = artefact_request(url);
        request.connect_timeout = limits.connect_timeout;
        request.idle_timeout = limits.idle_timeout;
        request.total_timeout = limits.total_timeout;
        request.head_timeout = limits.head_timeout;
        auto const offset = resumable_size(partial_file, limits.partial);
        attempt.offset = offset;
        // The client counts a body's decoded bytes against its cap, and refuses an unencoded one
        // by its announced length: an encoding longer than the file it decodes to is taken.
        request.max_body_bytes = std::max<std::uint64_t>(limits.expected_size, 1);
        if (offset > 0)
            request.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
        auto opened = co_await http::open(runtime, std::move(request));
        if (!opened) {
            failures.push_back(url + ": request failed: " + opened.error().message());
            report(DownloadAttempt::Ended::Request, opened.error());
            continue;
        }
        auto& stream = *opened;
        auto const status = static_cast<std::uint64_t>(stream.status());
        attempt.status = stream.status();
        if (status >= 400 && status <= 599) {
            // A range the server cannot satisfy would be asked again by every later attempt: the
            // file starts again, as after any other range that cannot continue it.
            if (status == 416 && offset > 0) {
                std::error_code ignored;
                fs::remove(partial_file, ignored);
            }
            failures.push_back(url + ": status failed: HTTP status " + std::to_string(status));
            report(DownloadAttempt::Ended::Status);
            continue;
        }
        auto const version = stream.http_version();
        auto const content_length = announced_length(stream.header("Content-Length"));
        auto const content_range = printable_header(stream.header("Content-Range"));
        auto const encoded = stream.decoded();

        // A server that ignored the range sends the whole body: it is written from the start, as
        // is a 206 from byte 0. A 206 of any other range (or of an encoding, whose ranges are not
        // the file's) cannot continue the file: it starts again.
        std::uint64_t prefix = 0;
        if (status == 206) {
            auto const first = encoded ? std::nullopt : range_first_byte(content_range);
            if (!first || (*first != 0 && *first != offset)) {
                std::error_code ignored;
                fs::remove(partial_file, ignored);
                auto const text = fmt::format("range mismatch: asked from {}, answered {}", offset,
                                              content_range.empty() ? std::string("none") : content_range);
                failures.push_back(url + ": read failed: " + text);
                report(DownloadAttempt::Ended::Body, AppError::other(text));
                continue;
            }
            prefix = *first;
        }
        PartialFile partial(partial_file, limits.partial);
        std::uint64_t received = 0; // of this answer's body
        std::uint64_t chunks = 0;
        std::optional<AppError> read_error;
        bool storage_failed = false; // the partial file's own failure (2a)
        // Declared after the partial file: its threads end before a failed candidate's file goes.
        std::shared_ptr<GrowingFileDigests> digests;
        if (auto made = partial.open(prefix > 0 ? PartialFile::Start::AtItsEnd : PartialFile::Start::Empty); !made) {
            read_error = made.error();
            storage_failed = true;
        } else {
            digests = std::make_shared<GrowingFileDigests>(partial_file);
            digests->grown(prefix);
        }
        while (!read_error) {
            auto piece = co_await stream.next();
            if (!piece) {
                read_error = piece.error();
                break;
            }
            if (!*piece)
                break;
            auto const& bytes = **piece;
            ++chunks;
            // A continued body may bring the file only up to the expected size: the client's cap
            // counts this answer's body alone.
            if (prefix + received + bytes.size() > std::max<std::uint64_t>(limits.expected_size, 1)) {
                read_error = AppError::validation(
                    fmt::format("the file would pass the expected {} bytes", limits.expected_size));
                break;
            }
            if (auto written = partial.write(bytes); !written) {
                read_error = written.error();
                storage_failed = true;
                break;
            }
            received += bytes.size();
            digests->grown(prefix + received);
        }
        if (read_error) {
            auto const timed_out = read_error->kind() == AppErrorKind::Timeout;
            log::warn(download_mirrors_target, "诊断下载响应体读取失败",
                      {{"download_url", shown},
                       {"candidate_index", index},
                       {"status", status},
                       {"http_version", version},
                       {"content_length", length_text(content_length)},
                       {"content_range", content_range},
                       {"bytes_received", received},
                       {"chunk_count", chunks},
                       {"elapsed_ms", elapsed_ms(started)},
                       {"error_is_timeout", timed_out},
                       {"error_is_connect", http::missed_deadline(*read_error) == http::Deadline::Connect},
                       {"error_is_body", !timed_out},
                       {"error_is_decode", false},
                       {"error", read_error->message()}});
            failures.push_back(url + ": read failed: " + read_error->message());
            report(DownloadAttempt::Ended::Body, read_error);
            if (storage_failed)
                co_return std::unexpected(DownloadFailure{joined(failures), std::move(read_error)});
            continue;
        }
        // An encoded body's length is that of its encoding, not of the bytes it decodes to.
        if (content_length && !encoded && *content_length != received) {
            log::warn(download_mirrors_target, "诊断下载长度不匹配",
                      {{"download_url", shown},
                       {"candidate_index", index},
                       {"status", status},
                       {"content_length", length_text(content_length)},
                       {"bytes_received", received},
                       {"chunk_count", chunks},
                       {"elapsed_ms", elapsed_ms(started)}});
            failures.push_back(fmt::format("{}: length mismatch: expected {}, received {}", url, *content_length, received));
            report(DownloadAttempt::Ended::Length);
            continue;
        }
        auto sha256 = digests->finish(prefix + received);
        if (!sha256) {
            failures.push_back(url + ": read failed: " + sha256.error().message());
            report(DownloadAttempt::Ended::Body, sha256.error());
            continue;
        }
        if (auto finished = partial.finish(); !finished) {
            failures.push_back(url + ": read failed: " + finished.error().message());
            report(DownloadAttempt::Ended::Body, finished.error());
            co_return std::unexpected(DownloadFailure{joined(failures), finished.error()});
        }
        report(DownloadAttempt::Ended::Complete);
        log::info(download_mirrors_target, "诊断下载候选完成",
                  {{"download_url", shown},
                   {"candidate_index", index},
                   {"status", status},
                   {"http_version", version},
                   {"content_length", length_text(content_length)},
                   {"bytes_received", received},
                   {"chunk_count", chunks},
                   {"elapsed_ms", elapsed_ms(started)}});
        co_return DownloadedFile{prefix + received, std::move(*sha256), std::move(digests)};
    }
    co_return std::unexpected(DownloadFailure{joined(failures), std::nullopt});
}

} // namespace tarvex::install

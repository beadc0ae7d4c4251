#pragma once
// The downloads of every installer: the update hosts, which URLs to try for a document or an
// artefact and in which order, and how each candidate is tried: a document read whole, an
// artefact streamed to a partial file and digested on the way, so that its checks never read it
// again. Nothing is kept between calls; candidates are tried one after another, never twice,
// never in parallel. Every URL passes the address rule (core/install_url.hpp) first.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/install_verify.hpp"
#include "core/result.hpp"

namespace tarvex {
class Runtime;
}

namespace tarvex::install {

inline constexpr std::string_view download_mirrors_target = "tarvex::download_mirrors";

// The two origins (scheme and host, no path, no trailing slash) with the same content; the China
// one is tried first. Build settings.
struct UpdateHosts {
    std::string china;
    std::string global;
};
[[nodiscard]] UpdateHosts const& built_in_update_hosts();

// Whether `version` (the program's own) is at least `minimum` (a manifest's min_app_version):
// major.minor.patch and then the "-rc" number, a release above all its candidates.
[[nodiscard]] bool version_at_least(std::string_view version, std::string_view minimum);

// The override variable's value alone when it is set and valid UTF-8 (the full URL, untrimmed,
// even empty); otherwise the China host's URL, then the global host's, for the path.
[[nodiscard]] std::vector<std::string> update_host_candidates(std::string_view override_variable, std::string_view path,
                                                              UpdateHosts const& hosts = built_in_update_hosts());

// A URL on the global host: the China host's URL of the same path and query first, then the URL
// itself. Any other URL, or one that does not parse: the URL alone.
[[nodiscard]] std::vector<std::string> mirror_candidates_for_url(std::string_view url,
                                                                 UpdateHosts const& hosts = built_in_update_hosts());

// The URL as it may be logged: its query, which may carry a signed token, replaced by "?…".
[[nodiscard]] std::string loggable_url(std::string_view url);

// Limits of a manifest fetch: its body and its whole exchange.
struct ManifestLimits {
    std::uint64_t max_body_bytes = 1 << 20;
    std::chrono::milliseconds total_timeout{30'000};
};

// Reads one fetched body into the caller's record; the failure text, or none when it took it.
using ManifestReader = std::function<std::optional<std::string>(std::string const& body)>;

// Why one candidate gave no document: its request failed (timed out, or otherwise, the address
// rule's refusal included), its status was an HTTP error, or its body could not be read or taken.
enum class ManifestMiss : std::uint8_t { TimedOut, RequestFailed, StatusFailed, Unreadable };
struct ManifestFailure {
    ManifestMiss miss;
    std::string text; // URL + ": request failed: ", ": status failed: " or ": parse failed: " + cause
};

// Tries each candidate until the reader takes a body; the failure is every candidate's, in order,
// for a caller that words the outcome by how they failed.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::vector<ManifestFailure>>>
fetch_json_candidates(Runtime& runtime, std::vector<std::string> candidates, ManifestReader read,
                      ManifestLimits limits);
// The same with limits at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<std::expected<void, std::vector<ManifestFailure>>>
fetch_json_candidates(Runtime& runtime, std::vector<std::string> candidates, ManifestReader read)
{
    return fetch_json_candidates(runtime, std::move(candidates), std::move(read), {});
}

// The same, the failure every candidate's text joined by "; ". A text, not an error: each
// installer quotes it whole inside its own failure text.
[[nodiscard]] boost::asio::awaitable<TextResult<void>>
fetch_json_with_mirrors(Runtime& runtime, std::vector<std::string> candidates, ManifestReader read,
                        ManifestLimits limits);
// The same with limits at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<TextResult<void>>
fetch_json_with_mirrors(Runtime& runtime, std::vector<std::string> candidates, ManifestReader read)
{
    return fetch_json_with_mirrors(runtime, std::move(candidates), std::move(read), {});
}

// Fresh: every candidate starts an empty partial file, removed when the candidate fails. Resume:
// what an earlier attempt left is continued with a range request from its size (a 206 answer
// whose Content-Range starts there appends to it; one that starts at byte 0, and any other
// success, writes from the start; a 206 of any other range, or of an encoded body, and a 416 fail
// the candidate and empty the file, so the next attempt starts it again), and a failed attempt
// keeps what arrived, for the next one.
enum class PartialFiles : std::uint8_t { Fresh, Resume };

// How a fresh download's partial file is named: "<name>.download". A resumable one is named
// otherwise, so that no sweep takes it.
inline constexpr std::string_view partial_download_suffix = ".download";

// Removes the partial files a killed run's fresh downloads left directly in `folder` (regular
// files named "*.download"; nothing below it, no link). Run under the installer's lock, before
// its own download. The count removed; a folder that cannot be read removes nothing.
std::uint64_t sweep_partial_downloads(std::filesystem::path const& folder);

// Limits of an artefact download. The body may not pass expected_size: a candidate that sends
// more is ended at once (an encoded body counted as the bytes it decodes to).
struct DownloadLimits {
    std::uint64_t expected_size = 0;
    PartialFiles partial = PartialFiles::Fresh;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds idle_timeout{60'000};
    std::chrono::milliseconds total_timeout{2 * 60 * 60 * 1000};
    std::chrono::milliseconds head_timeout{0}; // the response head alone; zero: no limit of its own
};

// How one candidate's attempt went, for an installer whose own rules and log events depend on it.
struct DownloadAttempt {
    enum class Ended : std::uint8_t { Refused, Request, Status, Body, Length, Complete };
    std::size_t candidate = 0;
    Ended ended = Ended::Refused;
    std::uint64_t offset = 0; // what the attempt continued from (PartialFiles::Resume)
    long status = 0;          // zero without a response
    std::optional<AppError> error; // why the request or the body failed
    bool too_large = false;        // the body would have passed expected_size, and was ended
    std::uint64_t kept = 0;        // PartialFiles::Resume: the partial file's size afterwards
};
using DownloadObserver = std::function<void(DownloadAttempt const&)>;

// A body on disk with its size and SHA-256 digest, both taken on the way, and its BLAKE2b-512
// digest, also taken on the way but on a thread of its own that may still be finishing when the
// download returns: a signature check waits for it, the download does not.
struct DownloadedFile {
    std::uint64_t size = 0;
    std::string sha256_hex; // lower case
    std::shared_ptr<GrowingFileDigests> digests;
    // All of them; waits for the BLAKE2b digest. It blocks: call it on the blocking pool.
    [[nodiscard]] Result<FileDigests> all_digests() const;
};

// Why no candidate delivered. `text`: every candidate's failure, as for fetch_json_with_mirrors,
// with ": read failed: " and ": length mismatch: expected N, received M"; each installer quotes it
// whole inside its own failure text. `storage`: the partial file itself could not be made or
// written (a full disk among others), which no other candidate mends: the download stopped there,
// and the error keeps its kind for the installer to answer as a storage failure.
struct DownloadFailure {
    std::string text;
    std::optional<AppError> storage;
};

// Tries each candidate until one delivers a complete body, streamed into `partial_file` (made
// anew for each candidate and removed after a failed one, or continued: PartialFiles) and
// digested on the way. Every request asks for the file as it is (Accept-Encoding: identity), so
// that its size, digests and ranges are the file's; a server that encodes it all the same has
// its body decoded and taken as the file, which the installer's size and digest checks judge. An
// unencoded body shorter or longer than its Content-Length fails the candidate; an encoded one's
// length is that of its encoding and is not compared. Writes the diagnostics events of every
// attempt. `observe` hears each attempt as it ends.
[[nodiscard]] boost::asio::awaitable<std::expected<DownloadedFile, DownloadFailure>>
download_with_mirrors(Runtime& runtime, std::vector<std::string> candidates, std::filesystem::path partial_file,
                      DownloadLimits limits, DownloadObserver observe);
// The same with observe at its default: a coroutine takes no defaulted argument.
[[nodiscard]] inline boost::asio::awaitable<std::expected<DownloadedFile, DownloadFailure>>
download_with_mirrors(Runtime& runtime, std::vector<std::string> candidates, std::filesystem::path partial_file,
                      DownloadLimits limits)
{
    return download_with_mirrors(runtime, std::move(candidates), std::move(partial_file), std::move(limits), {});
}

} // namespace tarvex::install

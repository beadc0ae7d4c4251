#pragma once
// The office command-line tool that ships in the resource directory: its manifest, the check
// that the files lying there are exactly the pinned build, and the process-wide record of a
// check that passed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tarvex {
class Runtime;
}
namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::office_runtime {

struct OfficeBrowserTarget;

// The platform folder of the tool in "office-runtime"; the manifest's target must equal it.
inline constexpr std::string_view office_runtime_target = "linux-x64";
// The target of a platform without an office runtime; preparing it fails at once.
inline constexpr std::string_view office_runtime_unsupported = "unsupported";
// The tool's public code repository; the manifest must name it and a URL below it.
inline constexpr std::string_view slatework_source_repository = "https://github.com/slatework/slatework";
inline constexpr std::string_view office_runtime_manifest_name = "office-runtime.json";
inline constexpr std::string_view slatework_license_file = "../LICENSE.Slatework";
// No shipped manifest comes near this; a larger file is not read.
inline constexpr std::size_t max_office_manifest_bytes = 1 << 20;

struct OfficeRuntimeManifest {
    std::uint32_t schema_version = 0;
    std::string runtime_version;
    std::string target;
    std::string executable;
    std::string sha256;
    std::uint64_t size = 0;
    std::string source_url;
    std::string source_repository;
    std::string license;
    std::string license_file;
    std::string license_sha256;
    bool auto_update = true;
};

struct PreparedOfficeRuntime {
    std::filesystem::path executable; // root/target/executable as joined
    std::string version;
    std::string target;
    bool operator==(PreparedOfficeRuntime const&) const = default;
};

// "<resources>/office-runtime" when it holds the target's manifest, else
// "<resources>/resources/office-runtime" when that one does, else the first. Never fails.
[[nodiscard]] std::filesystem::path resolve_office_runtime_root(std::filesystem::path const& resource_dir,
                                                                std::string_view target);

// The twelve keys, each once, of its exact JSON type and range (unknown keys ignored); the text
// must be one JSON object. other "office_runtime_manifest_invalid" otherwise.
[[nodiscard]] Result<OfficeRuntimeManifest> read_office_runtime_manifest(std::string_view bytes);
// The value rules; other "office_runtime_manifest_invalid" when one fails.
[[nodiscard]] Result<void> validate_office_runtime_manifest(OfficeRuntimeManifest const& manifest,
                                                            std::string_view target);

// The whole check for one resource directory and target, without the cache: manifest, licence,
// executable size and digest, then "--version". Each failure is its code as other, in that
// order; the executable's read failure is io and the probe's runner failure comes back as it is.
[[nodiscard]] boost::asio::awaitable<Result<PreparedOfficeRuntime>>
verify_office_runtime(Runtime& runtime, std::filesystem::path resource_dir, std::string target);

// The checked tool: from the process-wide record while the executable and the licence still have
// the device, inode, size and modification time they had when it was made (one stat each),
// otherwise the whole check again. A failure is not remembered. Each answer first re-establishes
// the remembered browser (refresh_office_browser_location) for the build's browser target, or for
// the one given.
[[nodiscard]] boost::asio::awaitable<Result<PreparedOfficeRuntime>> prepare_office_runtime(shell::AppHandle& app);
[[nodiscard]] boost::asio::awaitable<Result<PreparedOfficeRuntime>>
prepare_office_runtime(shell::AppHandle& app, std::optional<OfficeBrowserTarget> browser);

// The first office runtime code found in the error's display text, in the documented order;
// "office_runtime_health_check_failed" when none is.
[[nodiscard]] std::string_view office_runtime_error_code(AppError const& error);

// <local data>/office-runtime/parse/<sha256 of "digest:mtime-ns:version:mode">.json; io when the
// document cannot be read, other "office_runtime_cache_unavailable: ..." without a local data
// folder. Creates nothing.
[[nodiscard]] Result<std::filesystem::path>
office_runtime_parse_cache_path(shell::AppHandle const& app, std::filesystem::path const& document,
                                std::string_view version, std::string_view mode);

// SHA-256 as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string content_sha256_hex(std::string_view bytes);

} // namespace tarvex::office_runtime

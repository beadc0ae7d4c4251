/*
 * Checks that the bundled office executable is the one its manifest describes, and remembers a
 * passed check for the whole process. The manifest, the licence, the size and the hash are tested
 * on the blocking pool, and only then is the executable started with --version, so its bytes have
 * matched before it runs. prepare_office_runtime answers from the cache while the file identities
 * hold and otherwise checks and stores, whereas verify_office_runtime runs the check on each call
 * and leaves the cache alone. Further functions map errors to fixed codes and build cache paths
 * for parsed documents.
 */
#include "office_runtime/office_manifest.hpp"

// The process-wide record of a passed check.
// (1) It is filled only by a check that passed and never emptied; a failed check leaves it.
// (2) Its lock is held only to copy or replace it, never across a file check or the probe.
// (3) It keeps the identity (device, inode, size, modification time) of the executable and the
//     licence as they were checked: a use whose stat differs runs the whole check again, so a
//     file swapped after the check is never run unchecked.

#include <sys/stat.h>

#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/archive.hpp"
#include "core/async.hpp"
#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "office_runtime/browser/office_browser_install.hpp"
#include "office_runtime/office_browser.hpp"
#include "office_runtime/office_process.hpp"
#include "platform/shell/app_handle.hpp"

namespace tarvex::office_runtime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The code is the whole message text, which is what lets office_runtime_error_code find it again
// by searching the formatted error.
AppError code(std::string_view text) { return AppError::other(std::string(text)); }
AppError manifest_invalid() { return code("office_runtime_manifest_invalid"); }

// A whole executable is read to hash it; the tool is far below this.
constexpr std::size_t max_office_executable_bytes = std::size_t{1} << 31;

// Replacing a file by rename normally brings another inode, and writing into it in place normally
// moves its modification time, so comparing the four fields notices both without reading the file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(FileIdentity const&) const = default;
};

// Links are followed, so the identity is that of the target. No value means that stat failed.
std::optional<FileIdentity> identity_of(fs::path const& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
    return FileIdentity{info.st_dev, info.st_ino, info.st_size,
                        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// The licence path is kept beside the runtime because the cache must stat that file again on each
// use, though callers only receive the runtime.
struct CheckedRuntime {
    PreparedOfficeRuntime runtime;
    fs::path license;
    FileIdentity executable_identity;
    FileIdentity license_identity;
};

class PreparedRuntimeCache {
public:
    // The record while both files are still the ones checked.
    [[nodiscard]] std::optional<PreparedOfficeRuntime> current() const
    {
        // The copy lets the two stat calls below run after the lock is released, so a slow disk
        // does not hold up a writer.
        std::optional<CheckedRuntime> copy;
        {
            std::shared_lock read(lock_); // (2)
            copy = checked_;
        }
        // An empty optional differs from any stored identity, so a file that has vanished counts
        // as changed too.
        if (!copy || identity_of(copy->runtime.executable) != copy->executable_identity ||
            identity_of(copy->license) != copy->license_identity) // (3)
            return std::nullopt;
        return copy->runtime;
    }
    void store(CheckedRuntime checked)
    {
        // Two callers may run the check at the same time and both store; the later record replaces
        // the earlier, and either one comes from a passed check.
        std::unique_lock write(lock_); // (1)
        checked_ = std::move(checked);
    }

private:
    mutable std::shared_mutex lock_;
    std::optional<CheckedRuntime> checked_;
};

PreparedRuntimeCache& prepared_office_runtime_cache()
{
    static PreparedRuntimeCache cache;
    return cache;
}

bool is_hex64(std::string const& text)
{
    // A SHA-256 digest has 32 bytes and so 64 hex digits. This judges the shape alone; the value
    // is compared once the file has been read.
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

bool is_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The manifest's identity checks, run on the blocking pool: the licence, then the executable.
Result<CheckedRuntime> check_manifest_files(fs::path const& resource_dir, std::string const& target)
{
    // Refused before the target is used as a folder name.
    if (target == office_runtime_unsupported)
        return std::unexpected(code("office_runtime_unsupported_target"));
    auto const root = resolve_office_runtime_root(resource_dir, target);
    auto const target_dir = root / target;
    auto bytes = read_regular_file(target_dir / office_runtime_manifest_name, max_office_manifest_bytes);
    // Whatever made the read fail, the caller is told that the manifest is missing.
    if (!bytes)
        return std::unexpected(code("office_runtime_manifest_missing"));
    auto manifest = TRY(read_office_runtime_manifest(*bytes));
    // Must come before the joins below: joining an absolute path would replace target_dir
    // altogether, and validation admits only a portable relative executable path and the one fixed
    // licence name.
    TRY(validate_office_runtime_manifest(manifest, target));

    CheckedRuntime checked;
    checked.runtime = {target_dir / manifest.executable, manifest.runtime_version, target};
    checked.license = target_dir / manifest.license_file;
    // The identity is taken before the bytes are read: a file changed in between fails the
    // next comparison rather than passing with the old bytes' verdict.
    auto license_identity = identity_of(checked.license);
    auto license = read_regular_file(checked.license, max_office_manifest_bytes);
    if (!license || !license_identity)
        return std::unexpected(code("office_runtime_license_missing"));
    if (content_sha256_hex(*license) != manifest.license_sha256)
        return std::unexpected(code("office_runtime_license_mismatch"));
    auto executable_identity = identity_of(checked.runtime.executable);
    if (!executable_identity)
        return std::unexpected(code("office_runtime_binary_missing"));
    // The size is already known from stat, so a truncated file is refused without reading and
    // hashing the whole executable.
    if (static_cast<std::uint64_t>(executable_identity->size) != manifest.size)
        return std::unexpected(code("office_runtime_size_mismatch"));
    // This read error goes back as it is, without one of the codes used around it.
    auto executable = read_regular_file(checked.runtime.executable, max_office_executable_bytes);
    if (!executable)
        return std::unexpected(std::move(executable).error());
    if (content_sha256_hex(*executable) != manifest.sha256)
        return std::unexpected(code("office_runtime_hash_mismatch"));
    // The identities enter the record only here, after both hashes have matched.
    checked.executable_identity = *executable_identity;
    checked.license_identity = *license_identity;
    return checked;
}

asio::awaitable<Result<CheckedRuntime>> check_runtime(Runtime& runtime, fs::path resource_dir, std::string target)
{
    // The lambda borrows resource_dir and target by reference. They are the coroutine's own
    // by-value parameters and stay alive in its frame while the blocking work is awaited.
    auto files = co_await run_blocking(runtime, [&] { return check_manifest_files(resource_dir, target); });
    auto checked = CO_TRY(std::move(files));
    std::vector<std::string> arguments{"--version"};
    auto probed = co_await run_office_args(checked.runtime.executable, std::move(arguments));
    auto probe = CO_TRY(std::move(probed));
    // The version only has to occur somewhere in the output, so words around it do no harm. A
    // failed exit and an absent version share one code.
    if (!probe.success || probe.stdout_text.find(checked.runtime.version) == std::string::npos)
        co_return std::unexpected(code("office_runtime_version_mismatch"));
    co_return checked;
}

} // namespace

std::string content_sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

fs::path resolve_office_runtime_root(fs::path const& resource_dir, std::string_view target)
{
    auto first = resource_dir / "office-runtime";
    if (is_file(first / target / office_runtime_manifest_name))
        return first;
    auto second = resource_dir / "resources" / "office-runtime";
    if (is_file(second / target / office_runtime_manifest_name))
        return second;
    // With no manifest in either place the first folder is returned, and the later read of the
    // manifest reports it as missing.
    return first;
}

Result<OfficeRuntimeManifest> read_office_runtime_manifest(std::string_view bytes)
{
    // A byte-order mark is not JSON white space.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(manifest_invalid());
    auto parsed = parse_json_document(bytes);
    if (!parsed || !parsed->root.is_object())
        return std::unexpected(manifest_invalid());
    auto const& root = parsed->root;
    // The helpers below clear this flag instead of returning, so the fields can be read in a plain
    // row and one test at the end decides for all of them.
    bool ok = true;
    auto member = [&](std::string_view key) -> json const* {
        auto found = root.find(std::string(key));
        // A key given twice is as bad as a missing one, since it would be unclear which value
        // counts.
        if (found == root.end() || parsed->repeated("", key)) {
            ok = false;
            return nullptr;
        }
        return &*found;
    };
    auto text = [&](std::string_view key, std::string& out) {
        if (auto const* value = member(key); value && value->is_string())
            out = value->get<std::string>();
        else
            ok = false;
    };
    auto unsigned_number = [&](std::string_view key, std::uint64_t max, std::uint64_t& out) {
        auto const* value = member(key);
        // A value such as -1, 1.0 or "1" is not an unsigned integer to the parser and is refused.
        if (value && value->is_number_unsigned() && value->get<std::uint64_t>() <= max)
            out = value->get<std::uint64_t>();
        else
            ok = false;
    };
    OfficeRuntimeManifest manifest;
    std::uint64_t schema = 0;
    // The bound is the largest 32-bit value, so the narrowing cast on the next line loses nothing.
    unsigned_number("schemaVersion", 0xffff'ffff, schema);
    manifest.schema_version = static_cast<std::uint32_t>(schema);
    text("runtimeVersion", manifest.runtime_version);
    text("target", manifest.target);
    text("executable", manifest.executable);
    text("sha256", manifest.sha256);
    unsigned_number("size", std::numeric_limits<std::uint64_t>::max(), manifest.size);
    text("sourceUrl", manifest.source_url);
    text("sourceRepository", manifest.source_repository);
    text("license", manifest.license);
    text("licenseFile", manifest.license_file);
    text("licenseSha256", manifest.license_sha256);
    if (auto const* value = member("autoUpdate"); value && value->is_boolean())
        manifest.auto_update = value->get<bool>();
    else
        ok = false;
    // Members that are not asked for above are ignored and do not make the manifest invalid.
    if (!ok)
        return std::unexpected(manifest_invalid());
    return manifest;
}

Result<void> validate_office_runtime_manifest(OfficeRuntimeManifest const& manifest, std::string_view target)
{
    auto const repository = std::string(slatework_source_repository);
    // The slash after the repository matters: for a repository R, the source R/x passes while
    // R-other/x does not. A manifest that asks for automatic updates is refused, as is one written
    // for another target.
    bool const valid = manifest.schema_version == 1 && manifest.target == target &&
                       split_portable_relative_path(manifest.executable, LeadingDot::Refuse).has_value() &&
                       is_hex64(manifest.sha256) && is_hex64(manifest.license_sha256) &&
                       manifest.license == "Apache-2.0" && manifest.license_file == slatework_license_file &&
                       !manifest.auto_update && manifest.source_repository == repository &&
                       manifest.source_url.starts_with(repository + "/");
    if (!valid)
        return std::unexpected(manifest_invalid());
    return {};
}

asio::awaitable<Result<PreparedOfficeRuntime>> verify_office_runtime(Runtime& runtime, fs::path resource_dir,
                                                                    std::string target)
{
    auto checked = co_await check_runtime(runtime, std::move(resource_dir), std::move(target));
    auto ok = CO_TRY(std::move(checked));
    co_return ok.runtime;
}

asio::awaitable<Result<PreparedOfficeRuntime>> prepare_office_runtime(shell::AppHandle& app)
{
    // This overload only looks up the browser target; the work is done in the one below.
    auto browser = office_browser_target();
    co_return co_await prepare_office_runtime(app, std::move(browser));
}

asio::awaitable<Result<PreparedOfficeRuntime>> prepare_office_runtime(shell::AppHandle& app,
                                                                      std::optional<OfficeBrowserTarget> browser)
{
    auto const start = std::chrono::steady_clock::now();
    // The browser refresh runs on a cache hit as well, because the remembered locations can be
    // emptied independently of this record. Its result is dropped: a missing browser does not fail
    // the preparation.
    if (auto cached = prepared_office_runtime_cache().current()) {
        (void)refresh_office_browser_location(app, browser);
        trace_office_stage_timing("prepare", office_elapsed_ms(start), true);
        co_return *cached;
    }
    auto resource_dir = app.resource_dir();
    if (!resource_dir)
        co_return std::unexpected(AppError::other("Office runtime 资源目录不可用: resource directory unavailable"));
    auto checked = co_await check_runtime(app.runtime(), *resource_dir, std::string(office_runtime_target));
    auto ok = CO_TRY(std::move(checked));
    // Copied out first, because the next line moves the whole record into the cache.
    auto prepared = ok.runtime;
    prepared_office_runtime_cache().store(std::move(ok));
    (void)refresh_office_browser_location(app, browser);
    trace_office_stage_timing("prepare", office_elapsed_ms(start), false);
    co_return prepared;
}

std::string_view office_runtime_error_code(AppError const& error)
{
    static constexpr std::array<std::string_view, 11> codes = {
        "office_runtime_unsupported_target", "office_runtime_manifest_missing", "office_runtime_manifest_invalid",
        "office_runtime_binary_missing",     "office_runtime_size_mismatch",    "office_runtime_hash_mismatch",
        "office_runtime_license_missing",    "office_runtime_license_mismatch", "office_runtime_not_executable",
        "office_runtime_version_mismatch",   "office_runtime_timeout"};
    auto const text = format_app_error(error);
    // The order of the table decides, not the position in the text, should a message contain two
    // codes. The returned view points to a literal and outlives the error.
    for (auto candidate : codes)
        if (text.find(candidate) != std::string::npos)
            return candidate;
    return "office_runtime_health_check_failed";
}

Result<fs::path> office_runtime_parse_cache_path(shell::AppHandle const& app, fs::path const& document,
                                                 std::string_view version, std::string_view mode)
{
    // The path depends on the document's bytes, its modification time, the version and the mode. A
    // change in any of them leads to another file name, so an older result is not picked up.
    // Nothing is created or read in the cache folder here.
    struct stat info {};
    if (::stat(document.c_str(), &info) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    // Nanoseconds since the epoch; a time before it counts as 0.
    unsigned __int128 stamp = 0;
    // Seconds held in 64 bits can exceed 64 bits once multiplied by a billion, hence the 128-bit
    // arithmetic.
    if (info.st_mtim.tv_sec >= 0)
        stamp = static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1'000'000'000u +
                static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
    std::string decimal;
    // Digits come out lowest first and are put in front: 120 yields 0, then 20, then 120. Testing
    // at the end makes a stamp of 0 give "0" rather than an empty text.
    do {
        decimal.insert(decimal.begin(), static_cast<char>('0' + static_cast<int>(stamp % 10)));
        stamp /= 10;
    } while (stamp != 0);
    auto bytes = TRY(read_regular_file(document, max_office_executable_bytes));
    auto key = content_sha256_hex(bytes) + ":" + decimal + ":" + std::string(version) + ":" + std::string(mode);
    auto local = app.app_local_data_dir();
    if (!local)
        return std::unexpected(
            AppError::other("office_runtime_cache_unavailable: local data directory unavailable"));
    // Hashing the key gives a name of fixed length, 64 hex digits and the extension, and keeps
    // characters of version and mode out of the path.
    return *local / "office-runtime" / "parse" / (content_sha256_hex(key) + ".json");
}

} // namespace tarvex::office_runtime

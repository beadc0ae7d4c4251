#include "python_runtime/runtime_install.hpp"

// An installation, in order: the staging folder is made anew and filled (the unpacked archive or
// the link, then runtime.json); "pending.json" is written whole; a live folder of the same name
// moves to "<name>.backup"; staging is renamed in; the pointer switch runs; the backup goes. A
// failure after the backup was made renames it back, so "current.json" never names a missing or
// half-made folder; a kill between the two renames is put right at start and before a status
// read (repair_python_runtime_switch). Older installations of other versions stay. A download streams to
// "<name>.download" in the installations folder, which goes whatever the outcome, and is checked
// by the digests taken on the way before anything is unpacked. The caller holds
// python_runtime_lock.

#include <system_error>

#include "core/archive.hpp"
#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/install_verify.hpp"
#include "core/json.hpp"
#include "core/minisign.hpp"
#include "core/scope_guard.hpp"
#include "core/staged_folder.hpp"
#include "core/text.hpp"
#include "core/unicode_case.hpp"
#include "core/version.hpp"
#include "python_runtime/component_install.hpp"
#include "python_runtime/components.hpp"
#include "python_runtime/runtime_pointer.hpp"

namespace tarvex::python_runtime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view manifest_override = "TARVEX_PYTHON_RUNTIME_MANIFEST";
constexpr std::string_view manifest_path = "/runtimes/python/latest.json";

AppError io_error(std::error_code const& error) { return AppError::io_from_errno(error.value()); }

AppError integrity(std::string text) { return AppError::runtime_integrity(std::move(text)); }

Result<void> step(RuntimeInstallSettings const& settings, RuntimeInstallStep which)
{
    if (settings.before_step)
        return settings.before_step(which);
    return {};
}

std::string_view signing_key(RuntimeInstallSettings const& settings)
{
    return settings.signing_key.empty() ? built_in_signing_key() : std::string_view(settings.signing_key);
}

Result<void> write_metadata(fs::path const& staging, std::string const& version, std::string_view target,
                            std::string const& executable, std::string const& sha256)
{
    nlohmann::ordered_json metadata{
        {"version", version}, {"target", target}, {"executable", executable}, {"sha256", sha256}};
    std::string text;
    try {
        text = metadata.dump(2);
    } catch (json::exception const& failure) {
        return std::unexpected(AppError::other(std::string("Python 运行时元数据写入失败: ") + failure.what()));
    }
    // The archive filled the folder: a link it laid at the record's name is refused, not written through.
    return write_file_atomically(FileInFilledFolder{staging, "runtime.json"}, text);
}

constexpr std::string_view backup_suffix = ".backup";

fs::path backup_of(fs::path const& installation)
{
    auto backup = installation;
    backup += backup_suffix;
    return backup;
}

// The switch of a filled staging folder to `name`, naming `executable` in the pointer.
Result<void> switch_in(fs::path const& data_dir, std::string const& name, std::string const& executable,
                       std::function<Result<void>(fs::path const&)> const& fill, RuntimeInstallSettings const& settings)
{
    auto const installation = python_runtime_installations_dir(data_dir) / name;
    install::StagedFolder folder(installation, python_staging_dir(installation), backup_of(installation));
    TRY(folder.prepare(fill));

    std::error_code error;
    fs::create_directories(python_runtime_root(data_dir), error);
    if (error)
        return std::unexpected(io_error(error));
    // From the pending pointer to the end of the switch, reads leave the pointer files to it.
    auto const held = PythonPointerHold::wait();
    TRY(step(settings, RuntimeInstallStep::Pointer));
    std::string pending;
    try {
        pending = serialize_current_python_runtime({name, executable});
    } catch (json::exception const& failure) {
        return std::unexpected(AppError::other(std::string("Python 运行时指针写入失败: ") + failure.what()));
    }
    TRY(write_file_atomically(python_runtime_root(data_dir) / "pending.json", pending));

    // A reinstall of the same version keeps the live folder aside until the switch is done.
    auto withdrawn = [&folder](AppError failure) -> Result<void> {
        folder.roll_back();
        return std::unexpected(std::move(failure));
    };
    if (auto aside = step(settings, RuntimeInstallStep::Backup); !aside)
        return withdrawn(aside.error());
    TRY(folder.move_aside());
    if (auto rename = step(settings, RuntimeInstallStep::Rename); !rename)
        return withdrawn(rename.error());
    TRY(folder.swap_in());
    if (auto switching = step(settings, RuntimeInstallStep::Switch); !switching)
        return withdrawn(switching.error());
    auto applied = recover_pending_python_switch(data_dir, held);
    if (!applied)
        return withdrawn(applied.error());
    if (!*applied)
        return withdrawn(integrity("Python 运行时切换指针未完成"));
    // A backup that stays behind is no reason to fail: the next installation removes it.
    (void)folder.commit();
    return {};
}

// A version that would not make one plain folder name is refused before anything is written: a
// separator, or a character that shows nothing of its own (a NUL would cut the name short in
// every system call; a line separator or a right-to-left override hides what the name is).
Result<std::string> installation_name(std::string_view version, std::string_view target)
{
    auto name = "python-" + std::string(version) + "-" + std::string(target);
    if (name.find_first_of("/\\") != std::string::npos || holds_control_or_format_char(name))
        return std::unexpected(integrity("Python 运行时指针路径不安全"));
    return name;
}

Result<void> check_signature(PythonRuntimePlatform const& platform, fs::path const& archive,
                             install::FileDigests const& received, RuntimeInstallSettings const& settings)
{
    if (!platform.signature || trim_unicode_whitespace(*platform.signature).empty())
        return std::unexpected(integrity("Python 运行时缺少签名"));
    auto key_text = TRY(decode_signature_text(signing_key(settings)));
    auto key = minisign::parse_public_key(key_text);
    if (!key)
        return std::unexpected(integrity("Python 运行时签名公钥无效: " + key.error().message()));
    // The field as it stands: a trailing newline is no base64.
    auto signature_text = TRY(decode_signature_text(*platform.signature));
    auto signature = minisign::parse_signature(signature_text);
    if (!signature)
        return std::unexpected(integrity("Python 运行时签名格式无效: " + signature.error().message()));
    if (!signature->trusted)
        return std::unexpected(integrity("Python 运行时签名格式无效: the signature has no trusted comment"));
    // As minisign -V checks: a legacy signature too, the trusted comment's global signature always.
    auto checked = TRY(install::check_file_signature(*key, *signature, archive, received.blake2b, {}));
    if (!checked)
        return std::unexpected(integrity("Python 运行时签名校验失败: " + checked.error().error.message()));
    return {};
}

AppError unpack_error(ArchiveFailure const& failure)
{
    switch (failure.fault) {
    case ArchiveFault::Unreadable: return integrity("Python 运行时包无法读取: " + failure.cause);
    case ArchiveFault::EntryInvalid: return integrity("Python 运行时包条目损坏: " + failure.cause);
    case ArchiveFault::PathInvalid: return integrity("Python 运行时包路径损坏: " + failure.cause);
    case ArchiveFault::PathTraversal:
    case ArchiveFault::ThroughLink: return integrity("Python 运行时包包含不安全路径");
    case ArchiveFault::EntryTypeUnsafe: return integrity("Python 运行时包包含不安全文件类型");
    case ArchiveFault::LinkTargetMissing: return integrity("Python 运行时包包含无目标软链接");
    case ArchiveFault::LinkUnsafe: return integrity("Python 运行时包包含不安全软链接");
    case ArchiveFault::DuplicatePath: return integrity("Python 运行时包解压失败: " + failure.path + ": repeated path");
    default: break;
    }
    auto cause = failure.cause.empty() ? std::string("damaged archive entry") : failure.cause;
    return integrity("Python 运行时包解压失败: " + (failure.path.empty() ? cause : failure.path + ": " + cause));
}

Result<void> unpack_runtime(fs::path const& archive, fs::path const& staging, std::string const& version,
                            std::string_view target, PythonRuntimePlatform const& platform,
                            RuntimeInstallSettings const& settings)
{
    TRY(step(settings, RuntimeInstallStep::Staging));
    // The archive is the maker's, checked by its signature: its size is bounded by the manifest,
    // what it unpacks to is not. A later file of a path replaces the earlier one, as tar does.
    ArchiveRules const rules{.leading_dot = LeadingDot::Refuse,
                             .links = ArchiveLinks::ConfinedSymlinks,
                             .repeats = RepeatedPaths::Replace};
    ArchiveLimits const limits{.max_entries = UINT64_MAX, .max_total_bytes = UINT64_MAX};
    if (auto unpacked = extract_tar_gz_file(archive, staging, rules, limits); !unpacked)
        return std::unexpected(unpack_error(unpacked.error()));
    std::error_code error;
    if (!fs::is_regular_file(path_below(staging, platform.executable), error))
        return std::unexpected(integrity("Python 运行时包缺少可执行文件: " + platform.executable));
    TRY(step(settings, RuntimeInstallStep::Metadata));
    return write_metadata(staging, version, target, platform.executable, ascii_lowercase(platform.sha256));
}

Result<void> wrap_interpreter(fs::path const& staging, std::string const& version, fs::path const& interpreter,
                              RuntimeInstallSettings const& settings)
{
    TRY(step(settings, RuntimeInstallStep::Staging));
    std::error_code error;
    fs::create_directories(staging / "bin", error);
    if (error)
        return std::unexpected(io_error(error));
    fs::create_symlink(interpreter, staging / wrapped_executable, error);
    if (error)
        return std::unexpected(io_error(error));
    if (!fs::is_regular_file(staging / wrapped_executable, error))
        return std::unexpected(integrity("Python 运行时包缺少可执行文件: " + std::string(wrapped_executable)));
    TRY(step(settings, RuntimeInstallStep::Metadata));
    // runtime.json records what was wrapped.
    auto digest = TRY(install::file_sha256_hex(interpreter));
    return write_metadata(staging, version, python_target, std::string(wrapped_executable), digest);
}

// The manifest's build for this platform when this version may install it; otherwise the reason
// there is none to download.
asio::awaitable<Result<PythonRuntimePlatform>> offered_runtime(Runtime& runtime, RuntimeInstallSettings const& settings,
                                                               PythonRuntimeManifest& manifest)
{
    auto fetching = settings;
    auto fetched = co_await fetch_python_runtime_manifest(runtime, std::move(fetching));
    manifest = CO_TRY(std::move(fetched));
    auto const version = settings.app_version.empty() ? std::string(app_version) : settings.app_version;
    if (!install::version_at_least(version, manifest.min_app_version))
        co_return std::unexpected(integrity("Python 运行时需要 Tarvex " + manifest.min_app_version + " 或更新版本"));
    co_return select_python_runtime_platform(manifest, python_target);
}

asio::awaitable<Result<void>> download_offered(Runtime& runtime, fs::path const& data_dir,
                                               PythonRuntimeManifest const& manifest, PythonRuntimePlatform const& platform,
                                               RuntimeInstallSettings const& settings)
{
    auto const name = CO_TRY(installation_name(manifest.version, python_target));
    auto const root = python_runtime_root(data_dir);
    auto const installations = python_runtime_installations_dir(data_dir);
    std::error_code error;
    bool const made_root = !fs::exists(root, error);
    bool const made_installations = !fs::exists(installations, error);
    auto const archive = installations / (name + ".download");
    // The partial file goes whatever the outcome, and so do the folders made only to hold it
    // (a folder that holds anything else stays).
    ScopeGuard tidy([&] {
        std::error_code ignored;
        fs::remove(archive, ignored);
        if (made_installations)
            fs::remove(installations, ignored);
        if (made_root)
            fs::remove(root, ignored);
    });
    // Partial files of an installation that was killed; this one, under the lock, makes its own.
    (void)install::sweep_partial_downloads(installations);
    install::DownloadLimits limits;
    limits.expected_size = platform.size;
    limits.total_timeout = settings.request_timeout;
    // g++ 12 destroys temporaries of a co_await expression twice: every argument is a local.
    auto candidates = install::mirror_candidates_for_url(platform.url, settings.hosts);
    auto partial = archive;
    auto downloaded = co_await install::download_with_mirrors(runtime, std::move(candidates), std::move(partial), limits);
    if (!downloaded && downloaded.error().storage)
        co_return std::unexpected(std::move(*downloaded.error().storage));
    if (!downloaded)
        co_return std::unexpected(AppError::runtime_download("Python 运行时下载失败: " + downloaded.error().text));
    auto const& facts = *downloaded;
    auto installed = co_await run_blocking(runtime, [&]() -> Result<void> {
        auto received = TRY(facts.all_digests());
        return install_python_runtime(data_dir, manifest.version, python_target, platform, archive, received, true,
                                      settings);
    });
    co_return installed;
}

// The machine's python3 after its full check; none when it fails the check.
asio::awaitable<std::optional<Result<void>>> wrap_system_python(Runtime& runtime, fs::path const& data_dir,
                                                                RuntimeInstallSettings const& settings)
{
    PythonCandidate system{settings.system_interpreter.string(), {}};
    std::string source = "system";
    auto probe = settings.probe;
    auto checked = co_await check_python_candidate(std::move(system), std::move(source), std::move(probe));
    if (checked.error || !checked.version)
        co_return std::nullopt;
    std::error_code error;
    auto interpreter = fs::canonical(settings.system_interpreter, error);
    if (error)
        co_return Result<void>(std::unexpected(io_error(error)));
    auto const& version = *checked.version;
    auto installed = co_await run_blocking(
        runtime, [&]() -> Result<void> { return install_system_python_runtime(data_dir, version, interpreter, settings); });
    co_return installed;
}

} // namespace

fs::path python_staging_dir(fs::path const& installation)
{
    auto staging = installation;
    staging.replace_extension("staging");
    return staging;
}

Result<void> install_python_runtime(fs::path const& data_dir, std::string const& version, std::string_view target,
                                    PythonRuntimePlatform const& platform, fs::path const& archive,
                                    install::FileDigests const& received, bool require_signature,
                                    RuntimeInstallSettings const& settings)
{
    if (received.size != platform.size)
        return std::unexpected(integrity("Python 运行时大小校验失败"));
    if (received.sha256_hex != ascii_lowercase(platform.sha256))
        return std::unexpected(integrity("Python 运行时 SHA256 校验失败"));
    if (require_signature)
        TRY(check_signature(platform, archive, received, settings));
    if (!is_plain_relative_path(platform.executable))
        return std::unexpected(integrity("Python 运行时可执行路径不安全"));
    auto const name = TRY(installation_name(version, target));
    return switch_in(
        data_dir, name, platform.executable,
        [&](fs::path const& staging) { return unpack_runtime(archive, staging, version, target, platform, settings); },
        settings);
}

Result<void> install_system_python_runtime(fs::path const& data_dir, std::string const& version, fs::path const& interpreter,
                                           RuntimeInstallSettings const& settings)
{
    auto const name = TRY(installation_name(version, python_target));
    return switch_in(
        data_dir, name, std::string(wrapped_executable),
        [&](fs::path const& staging) { return wrap_interpreter(staging, version, interpreter, settings); }, settings);
}

Result<void> repair_python_runtime_switch(fs::path const& data_dir)
{
    // What no switch uses any more: partial downloads, and the writes of a pending pointer.
    (void)install::sweep_partial_downloads(python_runtime_installations_dir(data_dir));
    (void)remove_atomic_write_leftovers(python_runtime_root(data_dir) / "pending.json");
    return install::repair_interrupted_switches(python_runtime_installations_dir(data_dir), backup_suffix);
}

asio::awaitable<Result<PythonRuntimeManifest>> fetch_python_runtime_manifest(Runtime& runtime,
                                                                             RuntimeInstallSettings settings)
{
    PythonRuntimeManifest manifest;
    install::ManifestReader read = [&manifest](std::string const& body) -> std::optional<std::string> {
        auto decoded = decode_python_runtime_manifest(body);
        if (!decoded)
            return std::move(decoded).error();
        manifest = std::move(*decoded);
        return std::nullopt;
    };
    auto candidates = install::update_host_candidates(manifest_override, manifest_path, settings.hosts);
    install::ManifestLimits limits;
    limits.total_timeout = settings.request_timeout;
    auto fetched = co_await install::fetch_json_candidates(runtime, std::move(candidates), std::move(read), limits);
    if (fetched)
        co_return manifest;
    bool timed_out = false, failed = false, unparsable = false;
    for (auto const& failure : fetched.error()) {
        timed_out = timed_out || failure.miss == install::ManifestMiss::TimedOut;
        failed = failed || failure.miss == install::ManifestMiss::RequestFailed ||
                 failure.miss == install::ManifestMiss::StatusFailed;
        unparsable = unparsable || failure.miss == install::ManifestMiss::Unreadable;
    }
    if (unparsable)
        co_return std::unexpected(integrity("Python 运行时 manifest 无法解析"));
    if (!timed_out || failed)
        co_return std::unexpected(AppError::runtime_download("Python 运行时 manifest 下载失败"));
    co_return std::unexpected(AppError::timeout("Python 运行时 manifest 请求超时"));
}

asio::awaitable<Result<void>> download_python_runtime(Runtime& runtime, fs::path data_dir, RuntimeInstallSettings settings)
{
    PythonRuntimeManifest manifest;
    auto offered = co_await offered_runtime(runtime, settings, manifest);
    if (offered) {
        auto downloaded = co_await download_offered(runtime, data_dir, manifest, *offered, settings);
        co_return downloaded;
    }
    // No build for this platform on offer: the machine's python3 is this platform's runtime.
    auto wrapped = co_await wrap_system_python(runtime, data_dir, settings);
    if (!wrapped)
        co_return std::unexpected(std::move(offered).error());
    co_return std::move(*wrapped);
}

} // namespace tarvex::python_runtime

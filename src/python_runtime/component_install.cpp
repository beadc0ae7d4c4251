#include "python_runtime/component_install.hpp"

// An installation of one pack, under component_install_lock from start to end:
// (1) the manifest is fetched once; the entry, the application version, the platform and the
//     signature's presence are checked before anything is downloaded;
// (2) the same version, installed and complete, ends it with installed false;
// (3) the pack streams to "<target>.download" beside the pack folder, which is removed whatever
//     the outcome; size, SHA-256 and signature are checked before anything is unpacked;
// (4) "<target>.staging" is made anew and filled; the live folder moves to "<target>.backup",
//     staging is renamed in, the backup goes. A failed rename puts the backup back.
// Readers take no lock: the rename makes a new installation appear at once.

#include <system_error>

#include "core/async.hpp"
#include "core/async_mutex.hpp"
#include "core/file_io.hpp"
#include "core/install_verify.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/minisign.hpp"
#include "core/scope_guard.hpp"
#include "core/staged_folder.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "python_runtime/components.hpp"

#ifndef TARVEX_PYTHON_SIGNING_PUBKEY
#define TARVEX_PYTHON_SIGNING_PUBKEY ""
#endif

namespace tarvex::python_runtime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view manifest_override = "TARVEX_PYTHON_COMPONENT_MANIFEST";
constexpr std::string_view manifest_path = "/runtimes/python/components/latest.json";

ComponentPlatform read_platform(JsonRecordReader& reader)
{
    ComponentPlatform platform;
    platform.url = reader.required<std::string>("url", exact_member<std::string>);
    platform.sha256 = reader.required<std::string>("sha256", exact_member<std::string>);
    platform.signature = reader.required<std::string>("signature", exact_member<std::string>);
    platform.size = reader.required<std::uint64_t>("size", exact_member<std::uint64_t>);
    platform.python_path = reader.defaulted<std::string>("python_path", exact_member<std::string>, "python");
    platform.module = reader.defaulted<std::string>("module", exact_member<std::string>, "tarvex_doc_ai");
    return platform;
}

Result<void> verify_signature(ComponentPlatform const& platform, fs::path const& archive, install::FileDigests const& received,
                              ComponentInstallSettings const& settings)
{
    if (trim_unicode_whitespace(platform.signature).empty())
        return std::unexpected(AppError::other("Python 组件缺少签名"));
    auto key_text = install::decode_base64_text(settings.signing_key);
    if (!key_text)
        return std::unexpected(AppError::other("Python 组件签名公钥无效: " + key_text.error().detail));
    auto key = minisign::parse_public_key(*key_text);
    if (!key)
        return std::unexpected(AppError::other("Python 组件签名公钥无效: " + key.error().message()));
    auto signature_text = install::decode_base64_text(platform.signature);
    if (!signature_text) {
        auto const& failure = signature_text.error();
        return std::unexpected(AppError::other(
            (failure.kind == install::Base64TextFailure::Kind::NotBase64 ? "Python 组件签名 base64 无效: "
                                                                         : "Python 组件签名不是 UTF-8: ") +
            failure.detail));
    }
    auto signature = minisign::parse_signature(*signature_text);
    if (!signature)
        return std::unexpected(AppError::other("Python 组件签名格式无效: " + signature.error().message()));
    // Packs are verified as minisign -V verifies them, a legacy signature too.
    auto checked = TRY(install::check_file_signature(*key, *signature, archive, received.blake2b, {}));
    if (!checked)
        return std::unexpected(AppError::other("Python 组件签名校验失败: " + checked.error().error.message()));
    return {};
}

AppError unpack_error(ArchiveFailure const& failure)
{
    switch (failure.fault) {
    case ArchiveFault::PathInvalid:
    case ArchiveFault::PathTraversal:
    case ArchiveFault::ThroughLink: return AppError::other("Python 组件包包含不安全路径");
    case ArchiveFault::EntryTypeUnsafe: return AppError::other("Python 组件包包含不安全文件类型");
    case ArchiveFault::LinkTargetMissing: return AppError::other("Python 组件包包含无目标软链接");
    case ArchiveFault::LinkUnsafe: return AppError::other("Python 组件包包含不安全软链接");
    case ArchiveFault::EntryLimitExceeded:
    case ArchiveFault::SizeOverflow:
    case ArchiveFault::ExtractedSizeExceeded: return AppError::other("Python 组件包超出解压限制");
    default: break;
    }
    auto cause = failure.cause.empty() ? std::string("damaged archive entry") : failure.cause;
    return AppError::io(IoErrorKind::Other, failure.path.empty() ? cause : failure.path + ": " + cause);
}

// Unpacks into the (empty) staging folder and writes component.json there.
Result<void> unpack_component_package(fs::path const& archive, fs::path const& staging, std::string const& id,
                                      std::string const& version, std::string_view target,
                                      ComponentPlatform const& platform, ComponentInstallSettings const& settings)
{
    // A later entry of a path already written replaces it, as the runtime's own archive does.
    ArchiveRules const rules{.leading_dot = LeadingDot::Refuse,
                             .links = ArchiveLinks::ConfinedSymlinks,
                             .repeats = RepeatedPaths::Replace};
    if (auto unpacked = extract_tar_gz_file(archive, staging, rules, settings.limits); !unpacked)
        return std::unexpected(unpack_error(unpacked.error()));
    std::error_code error;
    if (!fs::exists(fs::symlink_status(staging / platform.python_path, error)))
        return std::unexpected(AppError::other("Python 组件包缺少 Python 路径: " + platform.python_path));
    nlohmann::ordered_json record{{"component", id},
                                  {"version", version},
                                  {"target", target},
                                  {"python_path", platform.python_path},
                                  {"module", platform.module},
                                  {"sha256", ascii_lowercase(platform.sha256)},
                                  {"signature", platform.signature}};
    std::string text;
    try {
        text = record.dump(2);
    } catch (json::exception const& failure) {
        return std::unexpected(AppError::other(std::string("Python 组件元数据写入失败: ") + failure.what()));
    }
    // The package filled the folder: a link it laid at the record's name is refused, not written through.
    return write_file_atomically(FileInFilledFolder{staging, "component.json"}, text);
}

fs::path with_suffix(fs::path const& path, std::string_view suffix)
{
    auto copy = path;
    copy.replace_extension(suffix);
    return copy;
}

} // namespace

TextResult<ComponentManifest> decode_component_manifest(std::string_view text)
{
    auto document = parse_json_document(text);
    if (!document)
        return std::unexpected(document.error().message);
    if (!document->root.is_object())
        return std::unexpected(std::string("invalid type: expected struct ComponentManifest"));
    JsonRecordReader reader(document->root, json::json_pointer(), *document);
    ComponentManifest manifest;
    auto const* components = reader.find("components");
    if (!components) {
        reader.required<std::string>("components", exact_member<std::string>);
        return reader.finish(std::move(manifest));
    }
    if (!components->is_object())
        return std::unexpected(std::string("invalid type: `components` must be a map"));
    for (auto const& [id, entry_value] : components->items()) {
        if (!entry_value.is_object())
            return std::unexpected("invalid type: component `" + id + "` must be a struct ComponentEntry");
        auto const entry_pointer = json::json_pointer("/components") / id;
        JsonRecordReader entry_reader(entry_value, entry_pointer, *document);
        ComponentEntry entry;
        entry.version = entry_reader.required<std::string>("version", exact_member<std::string>);
        entry.min_app_version = entry_reader.required<std::string>("min_app_version", exact_member<std::string>);
        auto const* platforms = entry_reader.find("platforms");
        if (!platforms)
            (void)entry_reader.required<std::string>("platforms", exact_member<std::string>);
        else if (!platforms->is_object())
            return std::unexpected("invalid type: `platforms` of `" + id + "` must be a map");
        else
            for (auto const& [target, platform_value] : platforms->items()) {
                if (!platform_value.is_object())
                    return std::unexpected("invalid type: platform `" + target + "` must be a struct ComponentPlatform");
                JsonRecordReader platform_reader(platform_value, entry_pointer / "platforms" / target, *document);
                auto platform = read_platform(platform_reader);
                if (auto failure = platform_reader.error())
                    return std::unexpected(std::move(*failure));
                entry.platforms.insert_or_assign(target, std::move(platform));
            }
        if (auto failure = entry_reader.error())
            return std::unexpected(std::move(*failure));
        manifest.components.insert_or_assign(id, std::move(entry));
    }
    return reader.finish(std::move(manifest));
}

nlohmann::ordered_json to_json(InstalledPythonComponent const& result)
{
    return nlohmann::ordered_json{{"component", result.component},
                                  {"version", result.version},
                                  {"target", result.target},
                                  {"installed", result.installed}};
}

std::string_view built_in_signing_key() { return TARVEX_PYTHON_SIGNING_PUBKEY; }

namespace {

fs::path components_root(fs::path const& data_dir) { return data_dir / "runtimes" / "python" / "components"; }

} // namespace

fs::path component_dir(fs::path const& data_dir, std::string_view id, std::string_view target)
{
    return components_root(data_dir) / id / target;
}

Result<void> repair_python_component_switches(fs::path const& data_dir)
{
    std::vector<fs::path> packs;
    std::error_code error;
    for (fs::directory_iterator pack(components_root(data_dir), error), end; !error && pack != end; pack.increment(error)) {
        std::error_code kind_error;
        if (pack->is_directory(kind_error) && !pack->is_symlink(kind_error))
            packs.push_back(pack->path());
    }
    Result<void> repaired;
    for (auto const& pack : packs) {
        (void)install::sweep_partial_downloads(pack);
        // A target's backup is its folder's name with the extension "backup" (with_suffix).
        auto done = install::repair_interrupted_switches(pack, ".backup");
        if (!done && repaired)
            repaired = std::unexpected(std::move(done).error());
    }
    return repaired;
}

std::optional<InstalledComponentMetadata> read_component_metadata(fs::path const& data_dir, std::string_view id,
                                                                  std::string_view target)
{
    auto bytes = read_regular_file(component_dir(data_dir, id, target) / "component.json", 1 << 20);
    if (!bytes)
        return std::nullopt;
    auto document = parse_json_document(*bytes);
    if (!document || !document->root.is_object())
        return std::nullopt;
    JsonRecordReader reader(document->root, json::json_pointer(), *document);
    InstalledComponentMetadata record;
    for (auto [key, field] : {std::pair{"component", &record.component}, {"version", &record.version},
                              {"target", &record.target}, {"python_path", &record.python_path},
                              {"module", &record.module}, {"sha256", &record.sha256}, {"signature", &record.signature}})
        *field = reader.required<std::string>(key, exact_member<std::string>);
    if (reader.error())
        return std::nullopt;
    return record;
}

Result<void> verify_and_install_component(fs::path const& data_dir, std::string const& id, std::string const& version,
                                          std::string_view target, ComponentPlatform const& platform,
                                          fs::path const& archive, install::FileDigests const& received,
                                          ComponentInstallSettings const& settings)
{
    if (received.size != platform.size)
        return std::unexpected(AppError::other("Python 组件大小校验失败"));
    if (received.sha256_hex != ascii_lowercase(platform.sha256))
        return std::unexpected(AppError::other("Python 组件 SHA256 校验失败"));
    TRY(verify_signature(platform, archive, received, settings));
    if (!is_plain_relative_path(platform.python_path))
        return std::unexpected(AppError::other("Python 组件 Python 路径不安全"));
    if (!is_safe_module_name(platform.module))
        return std::unexpected(AppError::other("Python 组件模块名不安全"));

    auto const directory = component_dir(data_dir, id, target);
    auto const staging = with_suffix(directory, "staging");
    auto const backup = with_suffix(directory, "backup");
    install::StagedFolder folder(directory, staging, backup);
    TRY(folder.prepare([&](fs::path const& into) {
        return unpack_component_package(archive, into, id, version, target, platform, settings);
    }));
    TRY(folder.move_aside());
    TRY(folder.swap_in());
    // A backup that stays behind is no reason to fail: the next installation removes it.
    (void)folder.commit();
    return {};
}

asio::awaitable<Result<InstalledPythonComponent>> install_python_component(Runtime& runtime, AsyncMutex& lock,
                                                                          fs::path data_dir, std::string id,
                                                                          ComponentInstallSettings settings)
{
    auto locked = co_await lock.lock();
    auto guard = CO_TRY(std::move(locked));
    if (settings.app_version.empty())
        settings.app_version = app_version;
    if (settings.signing_key.empty())
        settings.signing_key = built_in_signing_key();

    ComponentManifest manifest;
    install::ManifestReader read = [&manifest](std::string const& body) -> std::optional<std::string> {
        auto decoded = decode_component_manifest(body);
        if (!decoded)
            return std::move(decoded).error();
        manifest = std::move(*decoded);
        return std::nullopt;
    };
    // g++ 12 destroys temporaries of a co_await expression twice: every argument is a local.
    auto manifest_candidates = install::update_host_candidates(manifest_override, manifest_path, settings.hosts);
    install::ManifestLimits manifest_limits;
    auto fetched = co_await install::fetch_json_with_mirrors(runtime, std::move(manifest_candidates), std::move(read),
                                                    manifest_limits);
    if (!fetched)
        co_return std::unexpected(AppError::other("Python 组件 manifest 下载失败: " + fetched.error()));
    auto entry = manifest.components.find(id);
    if (entry == manifest.components.end())
        co_return std::unexpected(AppError::other("Python 组件 manifest 缺少 " + id));
    if (!install::version_at_least(settings.app_version, entry->second.min_app_version))
        co_return std::unexpected(AppError::other(id + " 组件需要 Tarvex " + entry->second.min_app_version + " 或更新版本"));
    auto platform = entry->second.platforms.find(python_target);
    if (platform == entry->second.platforms.end())
        co_return std::unexpected(AppError::other(id + " 组件缺少平台: " + std::string(python_target)));
    if (trim_unicode_whitespace(platform->second.signature).empty())
        co_return std::unexpected(AppError::other(id + " 组件缺少签名"));

    auto const archive = with_suffix(component_dir(data_dir, id, python_target), "download");
    // Partial files of an installation that was killed, whether or not this one downloads; this
    // one, under the lock, makes its own.
    (void)install::sweep_partial_downloads(archive.parent_path());
    auto const& version = entry->second.version;
    auto installed = read_component_metadata(data_dir, id, python_target);
    if (installed && installed->version == version && resolve_installed_component(data_dir, id, python_target))
        co_return InstalledPythonComponent{id, version, std::string(python_target), false};

    ScopeGuard remove_archive([&archive] {
        std::error_code ignored;
        fs::remove(archive, ignored);
    });
    install::DownloadLimits limits;
    limits.expected_size = platform->second.size;
    auto pack_candidates = install::mirror_candidates_for_url(platform->second.url, settings.hosts);
    auto partial = archive;
    auto downloaded = co_await install::download_with_mirrors(runtime, std::move(pack_candidates), std::move(partial), limits);
    if (!downloaded && downloaded.error().storage)
        co_return std::unexpected(std::move(*downloaded.error().storage));
    if (!downloaded)
        co_return std::unexpected(AppError::other(id + " 组件下载失败: " + downloaded.error().text));
    auto const& chosen = platform->second;
    auto const& facts = *downloaded;
    auto verified = co_await run_blocking(runtime, [&]() -> Result<void> {
        auto received = TRY(facts.all_digests());
        return verify_and_install_component(data_dir, id, version, python_target, chosen, archive, received, settings);
    });
    CO_TRY(std::move(verified));
    co_return InstalledPythonComponent{id, version, std::string(python_target), true};
}

} // namespace tarvex::python_runtime

#include "platform_node_runtime/installation.hpp"

#include "bug_report/diagnostics_log.hpp"
#include "core/archive.hpp"
#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/staged_folder.hpp"
#include "platform_node_runtime/json_members.hpp"
#include "core/text.hpp"
#include "platform_node_runtime/files.hpp"
#include "platform_node_runtime/manifest.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex::platform_node_runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view marker_step = "ready_marker";
// The temporary pointer and the pointer backup: this prefix, a fresh UUID, then ".json" or ".backup".
constexpr std::string_view pointer_file_prefix = ".current-";
constexpr std::string_view pointer_temporary_suffix = ".json";
constexpr std::string_view pointer_backup_suffix = ".backup";

// Kind and link test on the item itself, links not followed.
bool has_kind(fs::path const& path, bool directory) {
    std::error_code ec;
    auto const status = fs::symlink_status(path, ec);
    if (ec || status.type() == fs::file_type::not_found || status.type() == fs::file_type::symlink) {
        return false;
    }
    return directory ? status.type() == fs::file_type::directory : status.type() != fs::file_type::directory;
}

struct ReadyMarker {
    std::uint32_t schema_version = 0;
    std::string runtime_version;
    std::string target;
    std::string archive_sha256;
    std::string node_version;
    std::string checked_at;
};

struct CurrentRuntimePointer {
    std::string dir_name;
    std::string runtime_version;
    std::string target;
    std::string archive_sha256;
};

std::optional<JsonDocument> parse_state_file(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        return std::nullopt;
    }
    auto document = parse_json_document(bytes);
    if (!document || !document->root.is_object()) {
        return std::nullopt;
    }
    return std::move(*document);
}

std::optional<ReadyMarker> parse_ready_marker(std::string_view bytes) {
    auto document = parse_state_file(bytes);
    if (!document) {
        return std::nullopt;
    }
    JsonRecordReader reader(document->root, json::json_pointer(), *document);
    ReadyMarker marker;
    marker.schema_version = reader.required<std::uint32_t>("schemaVersion", exact_member<std::uint32_t>);
    marker.runtime_version = reader.required<std::string>("runtimeVersion", exact_member<std::string>);
    marker.target = reader.required<std::string>("target", exact_member<std::string>);
    marker.archive_sha256 = reader.required<std::string>("archiveSha256", exact_member<std::string>);
    marker.node_version = reader.required<std::string>("nodeVersion", exact_member<std::string>);
    marker.checked_at = reader.required<std::string>("checkedAt", exact_member<std::string>);
    if (reader.error()) {
        return std::nullopt;
    }
    return marker;
}

std::optional<CurrentRuntimePointer> parse_current_pointer(std::string_view bytes) {
    auto document = parse_state_file(bytes);
    if (!document) {
        return std::nullopt;
    }
    JsonRecordReader reader(document->root, json::json_pointer(), *document);
    CurrentRuntimePointer pointer;
    pointer.dir_name = reader.required<std::string>("dirName", exact_member<std::string>);
    pointer.runtime_version = reader.required<std::string>("runtimeVersion", exact_member<std::string>);
    pointer.target = reader.required<std::string>("target", exact_member<std::string>);
    pointer.archive_sha256 = reader.required<std::string>("archiveSha256", exact_member<std::string>);
    if (reader.error()) {
        return std::nullopt;
    }
    return pointer;
}

// Pretty-printed with two spaces, no final line feed; written whole, not flushed.
std::expected<void, PlatformNodeRuntimeError> write_json_file(fs::path const& path, std::string_view code,
                                                              nlohmann::ordered_json const& record) {
    auto const ec = ensure_private_directory_code(path.parent_path());
    if (ec) {
        return std::unexpected(node_runtime_io_failure(code, marker_step, "创建 JSON 父目录失败", ec));
    }
    std::string const text = record.dump(2);
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(node_runtime_io_failure(code, marker_step, "写入 JSON 失败",
                                                       std::error_code(errno, std::system_category())));
    }
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            auto const error = std::error_code(errno, std::system_category());
            ::close(fd);
            return std::unexpected(node_runtime_io_failure(code, marker_step, "写入 JSON 失败", error));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        return std::unexpected(node_runtime_io_failure(code, marker_step, "写入 JSON 失败",
                                                       std::error_code(errno, std::system_category())));
    }
    return {};
}

PlatformNodeRuntimeError extraction_failure(ArchiveFailure const& failure) {
    constexpr std::string_view step = "safe_extraction";
    auto with_cause = [&](std::string_view code, std::string_view context) {
        return node_runtime_failure(code, step, context, failure.cause);
    };
    switch (failure.fault) {
    case ArchiveFault::Unreadable:
    case ArchiveFault::EntryInvalid: return with_cause("archive_entry_invalid", "Platform Node archive entry 无效");
    case ArchiveFault::EntryLimitExceeded:
        return node_runtime_failure("archive_entry_limit_exceeded", step, "Platform Node archive 文件数量超过安全上限");
    case ArchiveFault::EntryTypeUnsafe:
    case ArchiveFault::LinkTargetMissing: // links are refused here, so these read as an unsafe type
    case ArchiveFault::LinkUnsafe:
    case ArchiveFault::ThroughLink:
        return node_runtime_failure("archive_entry_type_unsafe", step,
                                    "Platform Node archive 包含 symlink、hardlink 或特殊文件");
    case ArchiveFault::PathInvalid: return with_cause("archive_path_invalid", "Platform Node archive 路径无效");
    case ArchiveFault::PathTraversal:
        return node_runtime_failure("archive_path_traversal", step, "Platform Node archive 包含绝对路径或路径穿越");
    case ArchiveFault::DuplicatePath:
        return node_runtime_failure("archive_duplicate_path", step, "Platform Node archive 包含重复路径");
    case ArchiveFault::EntrySizeInvalid:
        return with_cause("archive_entry_size_invalid", "Platform Node archive 文件大小无效");
    case ArchiveFault::SizeOverflow:
        return node_runtime_failure("archive_size_overflow", step, "Platform Node archive 解压大小溢出");
    case ArchiveFault::ExtractedSizeExceeded:
        return node_runtime_failure("archive_extracted_size_exceeded", step, "Platform Node archive 解压大小超过安全上限");
    case ArchiveFault::DirectoryCreateFailed:
        return with_cause("archive_directory_create_failed", "创建 Platform Node archive 目录失败");
    case ArchiveFault::ParentCreateFailed:
        return with_cause("archive_directory_create_failed", "创建 Platform Node archive 父目录失败");
    case ArchiveFault::UnpackFailed:
    case ArchiveFault::EntrySizeMismatch:
        return with_cause("archive_unpack_failed", "解压 Platform Node archive 文件失败");
    }
    return with_cause("archive_entry_invalid", "Platform Node archive entry 无效");
}

// A marker that came out of the archive is never trusted: a file is deleted, anything else fails.
std::expected<void, PlatformNodeRuntimeError> remove_shipped_marker(fs::path const& marker) {
    std::error_code ec;
    if (!fs::exists(fs::status(marker, ec)) || ec) {
        return {};
    }
    auto const own = fs::symlink_status(marker, ec);
    if (ec) {
        return std::unexpected(node_runtime_io_failure("ready_marker_unreadable", marker_step,
                                                       "读取 archive 内 ready marker 失败", ec));
    }
    if (own.type() == fs::file_type::directory || own.type() == fs::file_type::symlink) {
        return std::unexpected(
            node_runtime_failure("ready_marker_type_invalid", marker_step, "archive 内 ready marker 必须是普通文件"));
    }
    if (!fs::remove(marker, ec) || ec) {
        return std::unexpected(node_runtime_io_failure("ready_marker_remove_failed", marker_step,
                                                       "移除 archive 内不可信 ready marker 失败", ec));
    }
    return {};
}

std::string sanitize_dir_name_segment(std::string_view text) {
    auto out = replace_unkept_chars(text, "-._", '_');
    return out.empty() ? std::string("runtime") : out;
}

} // namespace

std::expected<void, PlatformNodeRuntimeError> check_node_runtime_layout(fs::path const& directory,
                                                                        PlatformNodeRuntimeManifest const& manifest) {
    auto const node = directory / manifest.node_executable;
    auto const npm_cli = directory / manifest.npm_cli_path;
    auto node_dir = node.parent_path();
    auto const launcher = node_dir / (manifest.target.starts_with("win32-") ? "npm.cmd" : "npm");
    struct Item {
        fs::path path;
        bool directory;
        std::string_view step;
        std::string_view code;
        std::string_view label;
    };
    Item const items[] = {
        {node, false, "node_executable", "node_executable_missing", "Node executable"},
        {npm_cli, false, "npm_cli", "npm_cli_missing", "npm CLI"},
        {npm_cli.parent_path() / "npx-cli.js", false, "npx_cli", "npx_cli_missing", "npx CLI"},
        {launcher, false, "npm_launcher", "npm_launcher_missing", "managed npm launcher"},
        {directory / manifest.node_modules_path, true, "node_modules", "node_modules_missing", "node_modules"},
        {directory / "package.json", false, "runtime_layout", "package_json_missing", "package.json"},
        {directory / "package-lock.json", false, "runtime_layout", "package_lock_missing", "package-lock.json"},
        {directory / "LICENSE", false, "runtime_layout", "node_license_missing", "Node LICENSE"},
    };
    for (auto const& item : items) {
        if (!has_kind(item.path, item.directory)) {
            return std::unexpected(
                node_runtime_failure(item.code, item.step, "Platform Node runtime 缺少 " + std::string(item.label)));
        }
    }
    for (auto const name : required_node_dependencies) {
        if (!has_kind(directory / manifest.node_modules_path / name, true)) {
            return std::unexpected(node_runtime_failure("dependency_missing", "dependencies",
                                                        "Platform Node runtime 缺少依赖 " + std::string(name)));
        }
    }
    return {};
}

std::string normalize_node_version(std::string_view version) {
    auto trimmed = trim_unicode_whitespace(version);
    if (trimmed.starts_with('v')) {
        trimmed.remove_prefix(1);
    }
    return std::string(trimmed);
}

bool read_node_ready_marker(fs::path const& directory, PlatformNodeRuntimeManifest const& manifest) {
    auto bytes = read_file_bytes(directory / manifest.ready_marker);
    if (!bytes) {
        return false;
    }
    auto const marker = parse_ready_marker(*bytes);
    if (!marker || marker->schema_version != 1 ||
        marker->runtime_version != runtime_version_text(manifest.runtime_version) ||
        marker->target != manifest.target || marker->archive_sha256 != ascii_lowercase(manifest.archive_sha256) ||
        normalize_node_version(marker->node_version) != normalize_node_version(manifest.node_version)) {
        return false;
    }
    return check_node_runtime_layout(directory, manifest).has_value();
}

std::expected<std::optional<fs::path>, PlatformNodeRuntimeError>
read_node_current_pointer(fs::path const& runtime_root, PlatformNodeRuntimeManifest const& manifest) {
    // A switch killed between its renames left the old pointer under its backup name and none in
    // place: it comes back, and backups of switches that stood go, as do the temporaries of
    // killed switches. The callers hold node_runtime_lock. A failed repair reads as no pointer,
    // and the preparation writes one anew.
    (void)install::repair_interrupted_switch(
        runtime_root / current_pointer_file_name,
        install::entries_named_by_uuid(runtime_root, pointer_file_prefix, pointer_backup_suffix));
    (void)install::remove_entries_named_by_uuid(runtime_root, pointer_file_prefix, pointer_temporary_suffix);
    auto bytes = read_file_bytes(runtime_root / current_pointer_file_name);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) {
            return std::nullopt;
        }
        return std::unexpected(node_runtime_io_failure("current_pointer_unreadable", marker_step,
                                                       "读取 Platform Node current pointer 失败", bytes.error()));
    }
    auto const pointer = parse_current_pointer(*bytes);
    if (!pointer || !is_safe_relative_path(pointer->dir_name)) {
        return std::nullopt;
    }
    if (pointer->runtime_version != runtime_version_text(manifest.runtime_version) ||
        pointer->target != manifest.target || pointer->archive_sha256 != ascii_lowercase(manifest.archive_sha256)) {
        return std::nullopt;
    }
    fs::path candidate = runtime_root / installations_folder_name;
    auto const segments = split_portable_relative_path(pointer->dir_name, LeadingDot::Refuse);
    for (auto const& segment : *segments) {
        candidate /= segment;
    }
    if (!read_node_ready_marker(candidate, manifest)) {
        return std::nullopt;
    }
    return candidate;
}

std::expected<NodeRuntimeInstallation, PlatformNodeRuntimeError>
write_node_runtime_pointer(fs::path const& runtime_root, NodeRuntimeInstallation installation) {
    if (installation.origin == NodeInstallationOrigin::CurrentPointer) {
        return installation;
    }
    auto const& manifest = installation.manifest;
    auto const digest = ascii_lowercase(manifest.archive_sha256);
    if (installation.origin == NodeInstallationOrigin::Extracted) {
        nlohmann::ordered_json marker;
        marker["schemaVersion"] = 1;
        marker["runtimeVersion"] = installation.runtime_version;
        marker["target"] = manifest.target;
        marker["archiveSha256"] = digest;
        marker["nodeVersion"] = manifest.node_version;
        marker["checkedAt"] = bug_report::diagnostics_timestamp_now();
        // The archive filled the installation: a link it laid at the marker's name (or on the way
        // to it) is refused, never written through.
        auto written = write_file_atomically(FileInFilledFolder{installation.directory, manifest.ready_marker},
                                             marker.dump(2));
        if (!written) {
            return std::unexpected(node_runtime_failure("ready_marker_write_failed", marker_step, "写入 JSON 失败",
                                                        written.error().message()));
        }
    }
    auto const name = installation.directory.filename().native();
    if (name.empty() || !is_valid_utf8(name)) {
        return std::unexpected(
            node_runtime_failure("runtime_dir_name_invalid", marker_step, "Platform Node runtime 安装目录名无效"));
    }
    nlohmann::ordered_json pointer;
    pointer["dirName"] = name;
    pointer["runtimeVersion"] = installation.runtime_version;
    pointer["target"] = manifest.target;
    pointer["archiveSha256"] = digest;
    auto const pointer_path = runtime_root / current_pointer_file_name;
    auto const temporary =
        runtime_root / (std::string(pointer_file_prefix) + new_uuid_v4() + std::string(pointer_temporary_suffix));
    if (auto written = write_json_file(temporary, "current_pointer_write_failed", pointer); !written) {
        return std::unexpected(std::move(written).error());
    }
    auto const backup =
        runtime_root / (std::string(pointer_file_prefix) + new_uuid_v4() + std::string(pointer_backup_suffix));
    // A backup that stays behind goes at the next read's repair.
    if (auto switched = install::switch_file_in(temporary, pointer_path, backup);
        !switched && switched.error().step != install::FileSwitchStep::RemoveBackup) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        auto const& failure = switched.error();
        if (failure.step == install::FileSwitchStep::MoveAside) {
            return std::unexpected(node_runtime_io_failure("current_pointer_backup_failed", marker_step,
                                                           "备份 Platform Node current pointer 失败", failure.error));
        }
        return std::unexpected(node_runtime_io_failure("current_pointer_switch_failed", marker_step,
                                                       failure.replacing ? "切换 Platform Node current pointer 失败"
                                                                         : "启用 Platform Node current pointer 失败",
                                                       failure.error));
    }
    installation.origin = NodeInstallationOrigin::CurrentPointer;
    return installation;
}

std::string installation_dir_name(PlatformNodeRuntimeManifest const& manifest, std::string_view runtime_version) {
    return "node-" + sanitize_dir_name_segment(runtime_version) + "-" + sanitize_dir_name_segment(manifest.target) +
           "-" + manifest.archive_sha256.substr(0, 12);
}

std::expected<VerifiedNodeRuntimeArchive, PlatformNodeRuntimeError>
verify_node_runtime_archive(fs::path const& resource_root, std::string_view target) {
    constexpr std::string_view step = "archive_integrity";
    auto manifest = read_node_runtime_manifest(resource_root, target);
    if (!manifest) {
        return std::unexpected(std::move(manifest).error());
    }
    auto version = runtime_version_text(manifest->runtime_version);
    auto bytes = read_file_bytes(resource_root / target / manifest->archive);
    if (!bytes) {
        return std::unexpected(
            node_runtime_io_failure("archive_missing", step, "读取 Platform Node runtime archive 失败", bytes.error()));
    }
    if (bytes->size() != manifest->archive_size) {
        return std::unexpected(node_runtime_failure("archive_size_mismatch", step, "Platform Node runtime archive 大小校验失败"));
    }
    if (hex_lower(sha256(*bytes)) != ascii_lowercase(manifest->archive_sha256)) {
        return std::unexpected(
            node_runtime_failure("archive_sha256_mismatch", step, "Platform Node runtime archive SHA256 校验失败"));
    }
    return VerifiedNodeRuntimeArchive{std::move(*manifest), std::move(version), std::move(*bytes)};
}

std::expected<NodeRuntimeInstallation, PlatformNodeRuntimeError>
extract_node_runtime_archive(fs::path const& runtime_root_in, VerifiedNodeRuntimeArchive archive) {
    constexpr std::string_view step = "app_data_writable";
    std::error_code ec;
    auto const runtime_root = fs::absolute(runtime_root_in, ec);
    ec = ensure_private_directory_code(runtime_root);
    if (ec) {
        return std::unexpected(node_runtime_io_failure("runtime_dir_unwritable", step, "创建 Platform Node runtime 目录失败", ec));
    }
    auto const installations = runtime_root / installations_folder_name;
    ec = ensure_private_directory_code(installations);
    if (ec) {
        return std::unexpected(
            node_runtime_io_failure("runtime_dir_unwritable", step, "创建 Platform Node installations 目录失败", ec));
    }
    auto const bytes = std::move(archive.bytes);
    auto installation = NodeRuntimeInstallation{std::move(archive.manifest), std::move(archive.runtime_version), {},
                                                 NodeInstallationOrigin::CurrentPointer};
    auto current = read_node_current_pointer(runtime_root, installation.manifest);
    if (!current) {
        return std::unexpected(std::move(current).error());
    }
    if (*current) {
        installation.directory = std::move(**current);
        return installation;
    }
    auto const name = installation_dir_name(installation.manifest, installation.runtime_version);
    auto const path = installations / name;
    if (read_node_ready_marker(path, installation.manifest)) {
        installation.directory = path;
        installation.origin = NodeInstallationOrigin::Existing;
        return installation;
    }
    bool const occupied = fs::exists(fs::status(path, ec));
    auto const target = occupied ? installations / (name + "-repair-" + new_uuid_v4()) : path;
    if (::mkdir(target.c_str(), 0755) != 0) {
        return std::unexpected(node_runtime_io_failure("install_dir_unwritable", "safe_extraction",
                                                       "创建 Platform Node 不可变安装目录失败",
                                                       std::error_code(errno, std::system_category())));
    }
    auto checked = [&]() -> std::expected<void, PlatformNodeRuntimeError> {
        if (auto extracted = extract_tar_gz(std::as_bytes(std::span(bytes)), target); !extracted) {
            return std::unexpected(extraction_failure(extracted.error()));
        }
        if (auto removed = remove_shipped_marker(target / installation.manifest.ready_marker); !removed) {
            return removed;
        }
        return check_node_runtime_layout(target, installation.manifest);
    }();
    if (!checked) {
        fs::remove_all(target, ec);
        return std::unexpected(std::move(checked).error());
    }
    installation.directory = target;
    installation.origin = NodeInstallationOrigin::Extracted;
    return installation;
}

} // namespace tarvex::platform_node_runtime

#include "installed_plugins/plugin_runtime.hpp"

// (1) A listed file is read through one descriptor, once: the same chunks are hashed and, in a
//     build, written to the staging copy. A file swapped after its check can therefore never be
//     copied unchecked, and a staging folder is published only when every listed file matched.
// (2) A published projection is never written. It is reused only after its files have been
//     checked against the lock; one that differs (edited, extra or missing files, a link) is
//     removed and built anew.
// (3) Builds of the same projection may race (enable, and agent runs): each writes only its own
//     randomly named staging folder, and the first folder published under the content-derived
//     name stays.
// (4) A projected file has the installed mode of its source in the install folder, so a program
//     the plugin ships runs from the copy its servers start in; a projection whose modes differ
//     (one built before modes were kept) is built anew.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/error_retell.hpp"
#include "core/file_descriptor.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/install_verify.hpp"
#include "core/json_read.hpp"
#include "core/path_inside.hpp"
#include "core/scope_guard.hpp"
#include "installed_plugins/plugin_locks.hpp"
#include "installed_plugins/plugin_paths.hpp"

namespace tarvex::installed_plugins {

namespace fs = std::filesystem;

namespace {

template <class T>
using Read = Result<T>;

// Where a Claude-format plugin keeps its manifest; its presence marks a finished projection.
constexpr std::array<std::string_view, 2> manifest_segments = {".claude-plugin", "plugin.json"};
constexpr std::size_t short_key_length = 16;

// The system's error under the step's words, its I/O kind kept.
AppError io_failure(std::string_view step, int error_number)
{
    return with_message_prefix(step, AppError::io_from_errno(error_number));
}
AppError io_failure(std::string_view step, std::error_code const& error) { return io_failure(step, error.value()); }

bool is_lower_hex_digest(std::string_view text)
{
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path join_segments(fs::path base, std::vector<std::string> const& segments)
{
    for (auto const& segment : segments)
        base /= segment;
    return base;
}

bool is_manifest(std::vector<std::string> const& segments)
{
    return std::equal(segments.begin(), segments.end(), manifest_segments.begin(), manifest_segments.end());
}

// How the bytes of one file compare with what the lock records.
enum class FileCheck : std::uint8_t { Matched, Mismatched };

// Streams a file through one descriptor to `sink` (a failing sink ends it with its text) while
// hashing it, and gives the mode that descriptor has to `mode` when asked. A link in the file's
// own place, a file that is not regular, or one whose size or digest differs from the record is a
// mismatch; the open never waits (a FIFO has no writer).
template <class Sink>
Read<FileCheck> stream_file(fs::path const& file, PluginOwnedFile const& entry, Sink&& sink, unsigned* mode = nullptr)
{
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return errno == ELOOP ? Read<FileCheck>(FileCheck::Mismatched)
                              : std::unexpected(io_failure("读取插件完整性文件失败: ", errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(io_failure("读取插件完整性文件失败: ", errno));
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != entry.bytes)
        return FileCheck::Mismatched;
    if (mode)
        *mode = info.st_mode & 07777;
    Sha256Stream digest;
    std::uint64_t total = 0;
    bool grew = false;
    std::optional<AppError> sink_failure;
    auto read = install::read_file_pieces(fd.get(), [&](std::span<std::uint8_t const> piece) -> Result<void> {
        total += piece.size();
        // A file that grows while it is read is not the recorded one; stop before feeding more.
        if (total > entry.bytes) {
            grew = true;
            return std::unexpected(AppError::other("the file grew while it was read"));
        }
        digest.update(piece);
        if (auto fed = sink(std::string_view(reinterpret_cast<char const*>(piece.data()), piece.size())); !fed) {
            sink_failure = std::move(fed).error();
            return std::unexpected(AppError::other("the copy failed"));
        }
        return {};
    });
    if (grew)
        return FileCheck::Mismatched;
    if (sink_failure)
        return std::unexpected(std::move(*sink_failure));
    if (!read)
        return std::unexpected(with_message_prefix("读取插件完整性文件失败: ", read.error()));
    if (total != entry.bytes || digest.finish_hex() != entry.sha256)
        return FileCheck::Mismatched;
    return FileCheck::Matched;
}

Read<void> accept_any_chunk(std::string_view) { return {}; }

// The install folder as the file system reaches it. The folder itself must be a folder, not a
// link: a link could lead the check, and everything after it, to files of any place.
Read<fs::path> canonical_install_folder(fs::path const& folder)
{
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return std::unexpected(io_failure("插件安装目录不可用: ", errno));
    if (S_ISLNK(info.st_mode))
        return std::unexpected(AppError::security_violation("插件安装目录逃逸: " + folder.filename().string()));
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(io_failure("插件安装目录不可用: ", ENOTDIR));
    std::error_code error;
    auto canonical = fs::canonical(folder, error);
    if (error)
        return std::unexpected(io_failure("插件安装目录不可用: ", error));
    return canonical;
}

// Checks the record and the place of every listed file of the canonical install folder, in list
// order, then has `visit(file, segments, entry)` read it with stream_file, copying the chunks of
// that one read where it needs them (1). The first failure or mismatch ends the walk.
template <class Visit>
Read<void> for_each_verified_file(fs::path const& root, std::vector<PluginOwnedFile> const& files, Visit&& visit)
{
    std::set<std::string_view> seen;
    for (auto const& entry : files) {
        if (!seen.insert(entry.path).second)
            return std::unexpected(AppError::validation("插件 lock 包含重复文件: " + entry.path));
        if (!is_lower_hex_digest(entry.sha256))
            return std::unexpected(AppError::validation("插件 lock 文件哈希无效: " + entry.path));
        auto normalized = normalize_plugin_relative_path(entry.path);
        if (!normalized)
            return std::unexpected(std::move(normalized).error());
        auto segments = plugin_path_segments(*normalized);
        auto const joined = join_segments(root, segments);
        std::error_code error;
        auto const canonical = fs::canonical(joined, error);
        if (error)
            return std::unexpected(io_failure("读取插件完整性文件失败: ", error));
        if (!path_is_inside(canonical, root, FolderItself::Outside))
            return std::unexpected(AppError::security_violation("插件文件逃逸安装目录: " + entry.path));
        // Installation never writes links; one in a listed file's place is not the file that
        // was checked at install, wherever it points.
        auto const status = fs::symlink_status(joined, error);
        if (!error && fs::is_symlink(status))
            return std::unexpected(AppError::validation("插件文件完整性校验失败: " + entry.path));
        auto checked = visit(canonical, segments, entry);
        if (!checked)
            return std::unexpected(std::move(checked).error());
        if (*checked == FileCheck::Mismatched)
            return std::unexpected(AppError::validation("插件文件完整性校验失败: " + entry.path));
    }
    return {};
}

// What a projection leaves out: the paths of the disabled components and their kinds.
struct DisabledParts {
    std::vector<std::vector<std::string>> paths;
    bool skills = false;
    bool mcp = false;

    [[nodiscard]] bool covers(std::vector<std::string> const& segments) const
    {
        return lies_in_switched_off_component(paths, segments);
    }
};

DisabledParts disabled_parts(PluginInstallLock const& lock)
{
    DisabledParts out{switched_off_component_paths(lock)};
    for (auto const& component : lock.components) {
        if (component_enabled(lock, component))
            continue;
        out.skills = out.skills || component.kind == PluginComponentKind::Skill;
        out.mcp = out.mcp || component.kind == PluginComponentKind::Mcp;
    }
    return out;
}

std::string projection_key(PluginInstallLock const& lock)
{
    Sha256Stream digest;
    std::string_view const zero("\0", 1);
    std::string_view const one("\1", 1);
    for (auto const* text : {&lock.plugin_id, &lock.version, &lock.source.commit, &lock.content_hash}) {
        digest.update(*text);
        digest.update(zero);
    }
    for (auto const& [key, on] : lock.component_states) {
        digest.update(key);
        digest.update(on ? one : zero);
    }
    std::vector<PluginOwnedFile const*> files;
    files.reserve(lock.files.size());
    for (auto const& file : lock.files)
        files.push_back(&file);
    std::stable_sort(files.begin(), files.end(), [](auto const* a, auto const* b) { return a->path < b->path; });
    for (auto const* file : files) {
        digest.update(file->path);
        digest.update(zero);
        digest.update(file->sha256);
        digest.update_u64_le(file->bytes);
    }
    return digest.finish_hex();
}

// The projected manifest: its JSON with the members of disabled kinds removed, every object's
// members in byte order of their keys.
Read<ordered_json> projected_manifest(std::string_view bytes, DisabledParts const& disabled)
{
    auto parsed = parse_json_text(bytes);
    if (!parsed)
        return std::unexpected(AppError::serialization("解析运行时 manifest 失败: " + parsed.error().message));
    if (parsed->is_object()) {
        if (disabled.skills)
            parsed->erase("skills");
        if (disabled.mcp)
            parsed->erase("mcpServers");
    }
    // The sorted object type gives the key order; converting keeps it.
    return ordered_json(*parsed);
}

// What a projection of the verified install folder holds besides the listed bytes: the projected
// manifest's text (none when it holds no manifest) and the mode of every other file by its path.
struct ProjectionShape {
    std::optional<std::string> manifest_text;
    std::unordered_map<std::string, unsigned> modes;
};

std::string relative_key(std::vector<std::string> const& segments) { return join_segments({}, segments).generic_string(); }

// Whether a published projection holds exactly the enabled files of the lock (2): each of the
// recorded size and digest and of its installed mode (4), the manifest as this build would write
// it, and nothing else but folders.
bool projection_matches(fs::path const& target, PluginInstallLock const& lock, DisabledParts const& disabled,
                        ProjectionShape const& shape)
{
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(target, error)))
        return false;
    std::unordered_map<std::string, PluginOwnedFile const*> expected;
    for (auto const& file : lock.files) {
        auto normalized = normalize_plugin_relative_path(file.path);
        if (!normalized)
            return false;
        auto segments = plugin_path_segments(*normalized);
        if (!disabled.covers(segments))
            expected.emplace(relative_key(segments), &file);
    }
    std::size_t found = 0;
    fs::recursive_directory_iterator it(target, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        auto const status = it->symlink_status(error);
        if (error)
            return false;
        if (fs::is_directory(status))
            continue;
        if (!fs::is_regular_file(status))
            return false;
        auto relative = it->path().lexically_relative(target).generic_string();
        auto listed = expected.find(relative);
        if (listed == expected.end())
            return false;
        ++found;
        auto const& entry = *listed->second;
        bool const manifest = relative == claude_manifest_path;
        if (manifest && shape.manifest_text) {
            auto bytes = read_file_bytes(it->path(), FinalLink::Refuse);
            if (!bytes || *bytes != *shape.manifest_text)
                return false;
            continue;
        }
        unsigned mode = 0;
        auto checked = stream_file(it->path(), entry, accept_any_chunk, &mode);
        if (!checked || *checked != FileCheck::Matched)
            return false;
        auto const wanted = shape.modes.find(relative);
        if (wanted == shape.modes.end() || wanted->second != mode)
            return false;
    }
    return !error && found == expected.size();
}

Read<void> remove_projection(fs::path const& target)
{
    // remove_all removes a link, never what it points to.
    std::error_code error;
    fs::remove_all(target, error);
    if (error)
        return std::unexpected(io_failure("提交插件运行时投影失败: ", error));
    return {};
}

// The staging copy's file of one listed path, created or truncated; a link there is refused.
Read<FileDescriptor> open_projected_file(fs::path const& staging, std::vector<std::string> const& segments)
{
    auto const destination = join_segments(staging, segments);
    std::error_code error;
    fs::create_directories(destination.parent_path(), error);
    if (error)
        return std::unexpected(io_failure("创建插件运行时目录失败: ", error));
    int const fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(io_failure("投影插件运行时文件失败: ", errno));
    return Read<FileDescriptor>(std::in_place, fd);
}

// Copies the enabled files of the lock into the staging folder in the one read of their check,
// each with its source's installed mode (4), then writes the projected manifest.
Read<ProjectionShape> build_staging(fs::path const& root, fs::path const& staging, PluginInstallLock const& lock,
                                    DisabledParts const& disabled)
{
    ProjectionShape out;
    std::optional<std::string> manifest_bytes;
    auto copied = for_each_verified_file(
        root, lock.files,
        [&](fs::path const& source, std::vector<std::string> const& segments,
            PluginOwnedFile const& entry) -> Read<FileCheck> {
            if (disabled.covers(segments))
                return stream_file(source, entry, accept_any_chunk);
            auto destination = open_projected_file(staging, segments);
            if (!destination)
                return std::unexpected(std::move(destination).error());
            bool const manifest = is_manifest(segments);
            if (manifest)
                manifest_bytes.emplace();
            unsigned source_mode = 0;
            auto checked = stream_file(source, entry, [&](std::string_view chunk) -> Read<void> {
                if (manifest)
                    manifest_bytes->append(chunk);
                auto written = write_all(destination->get(), chunk);
                if (!written)
                    return std::unexpected(with_message_prefix("投影插件运行时文件失败: ", written.error()));
                return {};
            }, &source_mode);
            auto const mode = installed_file_mode(source_mode);
            if (checked && *checked == FileCheck::Matched && ::fchmod(destination->get(), mode) != 0)
                checked = std::unexpected(io_failure("投影插件运行时文件失败: ", errno));
            out.modes[relative_key(segments)] = mode;
            if (::close(destination->release()) != 0 && checked)
                return std::unexpected(io_failure("投影插件运行时文件失败: ", errno));
            return checked;
        });
    if (!copied)
        return std::unexpected(std::move(copied).error());
    if (manifest_bytes) {
        auto manifest = projected_manifest(*manifest_bytes, disabled);
        if (!manifest)
            return std::unexpected(std::move(manifest).error());
        try {
            out.manifest_text = manifest->dump(2);
        } catch (nlohmann::json::exception const& thrown) {
            return std::unexpected(AppError::serialization(std::string("序列化插件数据失败: ") + thrown.what()));
        }
        auto written = write_plugin_data(join_segments(staging, {manifest_segments.begin(), manifest_segments.end()}),
                                         *manifest);
        if (!written)
            return std::unexpected(std::move(written).error());
    }
    return out;
}

// The shape a build would give the projection, from the verified install folder.
Read<ProjectionShape> expected_shape(fs::path const& root, PluginInstallLock const& lock, DisabledParts const& disabled)
{
    ProjectionShape shape;
    std::optional<std::string> bytes;
    auto checked = for_each_verified_file(root, lock.files,
                                          [&](fs::path const& source, std::vector<std::string> const& segments,
                                              PluginOwnedFile const& entry) -> Read<FileCheck> {
                                              bool const projected = !disabled.covers(segments);
                                              bool const keep = is_manifest(segments) && projected;
                                              if (keep)
                                                  bytes.emplace();
                                              unsigned mode = 0;
                                              auto streamed = stream_file(source, entry, [&](std::string_view chunk) -> Read<void> {
                                                  if (keep)
                                                      bytes->append(chunk);
                                                  return {};
                                              }, &mode);
                                              if (projected)
                                                  shape.modes[relative_key(segments)] = installed_file_mode(mode);
                                              return streamed;
                                          });
    if (!checked)
        return std::unexpected(std::move(checked).error());
    if (!bytes)
        return shape;
    auto manifest = projected_manifest(*bytes, disabled);
    if (!manifest)
        return std::unexpected(std::move(manifest).error());
    try {
        shape.manifest_text = manifest->dump(2);
    } catch (nlohmann::json::exception const& thrown) {
        return std::unexpected(AppError::serialization(std::string("序列化插件数据失败: ") + thrown.what()));
    }
    return shape;
}

bool exists_no_follow(fs::path const& path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

} // namespace

fs::path plugin_runtime_dir(fs::path const& app_data_dir) { return app_data_dir / "plugin-runtime"; }

std::vector<std::vector<std::string>> switched_off_component_paths(PluginInstallLock const& lock)
{
    std::vector<std::vector<std::string>> paths;
    for (auto const& component : lock.components) {
        if (component_enabled(lock, component))
            continue;
        auto normalized = normalize_plugin_relative_path(component.path);
        if (!normalized)
            continue;
        auto segments = plugin_path_segments(*normalized);
        if (!segments.empty())
            paths.push_back(std::move(segments));
    }
    return paths;
}

bool lies_in_switched_off_component(std::vector<std::vector<std::string>> const& paths,
                                    std::span<std::string const> segments)
{
    return std::any_of(paths.begin(), paths.end(), [&](auto const& folder) {
        return folder.size() <= segments.size() && std::equal(folder.begin(), folder.end(), segments.begin());
    });
}

Result<void> verify_plugin_integrity(fs::path const& folder, std::vector<PluginOwnedFile> const& files)
{
    auto root = canonical_install_folder(folder);
    if (!root)
        return std::unexpected(std::move(root).error());
    return for_each_verified_file(*root, files,
                                  [](fs::path const& source, std::vector<std::string> const&, PluginOwnedFile const& entry) {
                                      return stream_file(source, entry, accept_any_chunk);
                                  });
}

Result<fs::path> plugin_projection_dir(fs::path const& app_data_dir, PluginInstallLock const& lock)
{
    // The name becomes a folder of its own under "plugin-runtime": one plain component only.
    auto name = TRY(normalize_plugin_relative_path(lock.name));
    if (plugin_path_segments(name) != std::vector<std::string>{lock.name})
        return std::unexpected(AppError::validation("插件路径无效: " + lock.name));
    return plugin_runtime_dir(app_data_dir) / lock.name / projection_key(lock).substr(0, short_key_length);
}

Result<fs::path> projected_resource_path(fs::path const& projection, std::string_view declared)
{
    auto joined = projection;
    for (auto const& segment : plugin_path_segments(TRY(normalize_plugin_relative_path(declared))))
        joined /= segment;
    return joined;
}

Result<fs::path> project_plugin_runtime(fs::path const& app_data_dir, fs::path const& folder,
                                                            PluginInstallLock const& lock)
{
    auto root = canonical_install_folder(folder);
    if (!root)
        return std::unexpected(std::move(root).error());
    // The folder must lie in "plugins" as the listing reaches it (a "plugins" link may not
    // lead out of the data directory either).
    auto plugins_root = resolve_data_folder(app_data_dir, plugins_dir(app_data_dir));
    if (!plugins_root)
        return std::unexpected(with_message_prefix("插件安装根目录不可用: ", plugins_root.error()));
    if (!path_is_inside(*root, *plugins_root, FolderItself::Outside))
        return std::unexpected(AppError::security_violation("插件安装目录逃逸: " + lock.plugin_id));
    auto const disabled = disabled_parts(lock);
    auto const target = TRY(plugin_projection_dir(app_data_dir, lock));

    std::error_code error;
    if (fs::is_regular_file(fs::symlink_status(target / manifest_segments[0] / manifest_segments[1], error))) {
        auto shape = expected_shape(*root, lock, disabled);
        if (!shape)
            return std::unexpected(std::move(shape).error());
        if (projection_matches(target, lock, disabled, *shape))
            return target;
        if (auto removed = remove_projection(target); !removed)
            return std::unexpected(std::move(removed).error());
    }

    auto staging = target;
    staging += ".staging-" + new_uuid_v4();
    fs::create_directories(staging, error);
    if (error)
        return std::unexpected(io_failure("创建插件运行时投影失败: ", error));
    // Whatever a failed build leaves is of no use to a later one: each stages under a new name.
    ScopeGuard discard_staging([&] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    });
    auto built = build_staging(*root, staging, lock, disabled);
    if (!built)
        return std::unexpected(std::move(built).error());
    fs::create_directories(target.parent_path(), error);
    if (error)
        return std::unexpected(io_failure("创建插件运行时根目录失败: ", error));

    // A projection without a manifest has no marker and comes here on every call: one already
    // in place is kept when it matches, and replaced when it does not (2).
    if (exists_no_follow(target)) {
        if (projection_matches(target, lock, disabled, *built))
            return target;
        if (auto removed = remove_projection(target); !removed)
            return std::unexpected(std::move(removed).error());
    }
    fs::rename(staging, target, error);
    if (error) {
        // Another build published the same content between the test and the move (3).
        if ((error.value() == ENOTEMPTY || error.value() == EEXIST) && exists_no_follow(target))
            return target;
        return std::unexpected(io_failure("提交插件运行时投影失败: ", error));
    }
    discard_staging.release();
    return target;
}

} // namespace tarvex::installed_plugins

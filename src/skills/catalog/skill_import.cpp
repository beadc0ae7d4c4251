#include "skills/catalog/skill_import.hpp"

#include <array>
#include <cerrno>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.hpp"
#include "core/error_retell.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/path_inside.hpp"
#include "core/scope_guard.hpp"
#include "core/staged_folder.hpp"
#include "core/text.hpp"
#include "skills/catalog/official_catalog.hpp"
#include "skills/catalog/skill_authoring.hpp"
#include "skills/procedural/skill_metadata.hpp"
#include "skills/procedural/skill_paths.hpp"
#include "skills/skill_dirs.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;

namespace {

std::string path_text(fs::path const& path) { return utf8_lossy(path.string()); }

// Copies at most `size` bytes of the opened regular file; fails on anything but a regular file
// at the time of the open, so a name swapped for a pipe cannot stall the copy.
Result<void> copy_file_bounded(fs::path const& from, fs::path const& to, std::uint64_t size,
                                                   mode_t mode)
{
    int const in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return std::unexpected(with_message_prefix("复制技能文件失败: ", AppError::io_from_errno(errno)));
    ScopeGuard close_in{[in] { ::close(in); }};
    struct stat opened {};
    if (::fstat(in, &opened) != 0)
        return std::unexpected(with_message_prefix("复制技能文件失败: ", AppError::io_from_errno(errno)));
    if (!S_ISREG(opened.st_mode))
        return std::unexpected(AppError::validation("技能来源包含不支持的文件类型：" + path_text(from)));
    mode_t const kept = installed_file_mode(mode);
    int const out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kept);
    if (out < 0)
        return std::unexpected(with_message_prefix("复制技能文件失败: ", AppError::io_from_errno(errno)));
    ScopeGuard close_out{[out] { ::close(out); }};
    std::array<char, 64 * 1024> buffer{};
    std::uint64_t left = size;
    while (left > 0) {
        auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        auto const got = ::read(in, buffer.data(), want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(with_message_prefix("复制技能文件失败: ", AppError::io_from_errno(errno)));
        if (got == 0)
            break;
        for (std::size_t done = 0; done < static_cast<std::size_t>(got);) {
            auto const put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got) - done);
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                return std::unexpected(with_message_prefix("复制技能文件失败: ", AppError::io_from_errno(errno)));
            done += static_cast<std::size_t>(put);
        }
        left -= static_cast<std::uint64_t>(got);
    }
    // The umask narrowed the open mode; the copy takes of the source only its execute bit.
    if (::fchmod(out, kept) != 0)
        return std::unexpected(with_message_prefix("复制技能文件失败: ", AppError::io_from_errno(errno)));
    return {};
}

std::string import_folder_name(std::string const& base, unsigned suffix)
{
    return suffix == 0 ? base : base + "-" + std::to_string(suffix);
}

// A name is free when nothing answers to it, a link that leads nowhere included.
bool import_folder_free(fs::path const& folder)
{
    struct stat ignored {};
    return ::stat(folder.c_str(), &ignored) != 0;
}

// Fills the staging folder and renames it to the first free folder of the base name from
// `suffix` on. A name another import took since it was chosen passes the copy to the next one,
// so imports at once are numbered as imports one after the other are.
Result<DiscoveredSkill> commit_skill_import(fs::path const& source, fs::path const& staging,
                                            SkillCopyCounters& counters, fs::path const& skills_root,
                                            std::string const& base, unsigned suffix)
{
    if (auto copied = copy_skill_folder(source, staging, counters); !copied)
        return std::unexpected(std::move(copied).error());
    if (auto written = write_skill_metadata(staging, SkillOrigin::ExternalInstalled); !written)
        return std::unexpected(std::move(written).error());
    for (; suffix <= max_import_suffix; ++suffix) {
        auto const target = skills_root / import_folder_name(base, suffix);
        if (!import_folder_free(target))
            continue;
        // Read from the copy, a name the front matter does not give is that of the folder it becomes.
        auto skill = require_staged_skill_front_matter(staging, target);
        if (!skill)
            return std::unexpected(std::move(skill).error());
        if (auto named = normalize_skill_name(skill->name, SkillNameLength::Any); !named)
            return std::unexpected(std::move(named).error());
        int const failed = move_entry_no_replace(staging, target);
        if (failed == 0)
            return std::move(*skill);
        if (failed != EEXIST && failed != ENOTEMPTY)
            return std::unexpected(with_message_prefix("提交技能导入失败: ", AppError::io_from_errno(failed)));
    }
    return std::unexpected(AppError::validation("无法生成不冲突的技能目录。"));
}

} // namespace

Result<void> copy_skill_folder(fs::path const& source, fs::path const& destination,
                                                   SkillCopyCounters& counters)
{
    std::error_code error;
    fs::create_directories(destination, error);
    if (error)
        return std::unexpected(with_message_prefix("创建技能目录失败: ", AppError::io_from_errno(error.value())));
    fs::directory_iterator it(source, error);
    if (error)
        return std::unexpected(with_message_prefix("读取技能目录失败: ", AppError::io_from_errno(error.value())));
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            return std::unexpected(with_message_prefix("读取技能目录失败: ", AppError::io_from_errno(error.value())));
        auto const& path = it->path();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            return std::unexpected(with_message_prefix("读取技能文件失败: ", AppError::io_from_errno(errno)));
        if (S_ISLNK(info.st_mode))
            continue;
        auto const name = path.filename();
        if (S_ISDIR(info.st_mode)) {
            counters.folders += 1;
            if (counters.folders > max_imported_skill_folders)
                return std::unexpected(AppError::validation("技能子目录数量超过上限 " +
                                                            std::to_string(max_imported_skill_folders) + "。"));
            if (auto copied = copy_skill_folder(path, destination / name, counters); !copied)
                return copied;
            continue;
        }
        if (!S_ISREG(info.st_mode))
            return std::unexpected(AppError::validation("技能来源包含不支持的文件类型：" + path_text(path)));
        counters.files += 1;
        if (counters.files > max_imported_skill_files)
            return std::unexpected(AppError::validation("技能文件数量超过上限 " + std::to_string(max_imported_skill_files) + "。"));
        if (name == official_provenance_file_name)
            continue;
        auto const size = static_cast<std::uint64_t>(info.st_size);
        counters.bytes = counters.bytes > UINT64_MAX - size ? UINT64_MAX : counters.bytes + size;
        if (counters.bytes > max_imported_skill_bytes)
            return std::unexpected(AppError::validation(
                "技能文件总大小超过上限 " + std::to_string(max_imported_skill_bytes / (1024 * 1024)) + " MB。"));
        if (auto copied = copy_file_bounded(path, destination / name, size, info.st_mode); !copied)
            return copied;
    }
    return {};
}

Result<SkillInfo> import_skill_folder(fs::path const& source_path, fs::path const& skills_root)
{
    std::error_code error;
    auto const source = fs::canonical(source_path, error);
    if (error)
        return std::unexpected(with_message_prefix("技能来源不可用: ", AppError::io_from_errno(error.value())));
    if (!fs::is_directory(source, error))
        return std::unexpected(AppError::validation("请选择包含 SKILL.md 的技能文件夹。"));
    if (!parse_skill_front_matter(source)) {
        // A SKILL.md too large to be read is told by the bound it passes, as the copy tells it.
        struct stat info {};
        if (::stat((source / "SKILL.md").c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<std::uint64_t>(info.st_size) > max_imported_skill_bytes)
            return std::unexpected(AppError::validation(
                "技能文件总大小超过上限 " + std::to_string(max_imported_skill_bytes / (1024 * 1024)) + " MB。"));
        return std::unexpected(AppError::validation("技能目录必须包含非空 SKILL.md：" + path_text(source)));
    }
    auto const base = sanitize_skill_folder_name(source.filename().string());
    fs::create_directories(skills_root, error);
    if (error)
        return std::unexpected(with_message_prefix("创建技能根目录失败: ", AppError::io_from_errno(error.value())));

    unsigned suffix = 0;
    while (suffix <= max_import_suffix && !import_folder_free(skills_root / import_folder_name(base, suffix)))
        ++suffix;
    if (suffix > max_import_suffix)
        return std::unexpected(AppError::validation("无法生成不冲突的技能目录。"));
    auto const root = fs::canonical(skills_root, error);
    if (error)
        return std::unexpected(with_message_prefix("创建技能根目录失败: ", AppError::io_from_errno(error.value())));
    // A source inside the new folder, or holding it, would be copied into itself. Every later
    // name of the base shares the folder's parent, so the one chosen now answers for them all.
    auto const destination = root / import_folder_name(base, suffix);
    if (path_is_inside(source, destination, FolderItself::Inside) ||
        path_is_inside(destination, source, FolderItself::Inside))
        return std::unexpected(AppError::validation("技能来源不能位于目标技能目录内。"));

    sweep_skill_staging_folders(skills_root);
    auto staging = install::StagingFolder::make(skills_root, installing_prefix, "import-");
    if (!staging)
        return std::unexpected(with_message_prefix("创建技能目录失败: ", staging.error()));
    SkillCopyCounters counters;
    // A failed copy or commit leaves the staging folder, which goes with it.
    auto imported = commit_skill_import(source, staging->path(), counters, skills_root, base, suffix);
    if (!imported)
        return std::unexpected(std::move(imported).error());
    return skill_info(*imported);
}

} // namespace tarvex::skills

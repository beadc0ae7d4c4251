#include "skills/procedural/skill_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error_retell.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;

namespace {

bool exists_without_following(fs::path const& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

} // namespace

std::error_code create_folders_below(fs::path const& root, fs::path const& relative)
{
    auto folder = root;
    for (auto const& part : relative) {
        if (part.empty() || part == "." || part == "..")
            return std::make_error_code(std::errc::invalid_argument);
        folder /= part;
        if (::mkdir(folder.c_str(), 0755) == 0)
            continue;
        if (errno != EEXIST)
            return {errno, std::generic_category()};
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0)
            return {errno, std::generic_category()};
        if (!S_ISDIR(info.st_mode))
            return std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

namespace {

// The store's own texts for each step of core's replacing write: a target that cannot be written
// there fails as the temporary file's making would.
std::string_view stage_text(AtomicWriteStage stage)
{
    switch (stage) {
    case AtomicWriteStage::Check:
    case AtomicWriteStage::Temporary: return "创建临时文件失败: ";
    case AtomicWriteStage::Write: return "写入临时文件失败: ";
    case AtomicWriteStage::Commit: return "原子替换失败: ";
    }
    return "原子替换失败: ";
}

} // namespace

AppError skill_file_failure(std::string_view prefix, int code)
{
    return skill_file_failure(prefix, std::error_code(code, std::generic_category()));
}

AppError skill_file_failure(std::string_view prefix, std::error_code const& error)
{
    return AppError::io(io_error_kind_from_errno(error.value()), std::string(prefix) + ": " + error.message());
}

Result<void> atomic_replace_skill_file(fs::path const& root, fs::path const& target, std::string_view bytes)
{
    auto const relative = target.lexically_relative(root);
    if (relative.empty() || *relative.begin() == ".." || relative.is_absolute())
        return std::unexpected(AppError::invalid_input("目标路径不在 Skill 目录内。"));
    auto const name = relative.filename().string();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
        return std::unexpected(AppError::invalid_input("目标文件名必须是 UTF-8。"));
    std::error_code error;
    fs::create_directories(root, error);
    if (error)
        return std::unexpected(skill_file_failure("创建目录失败", error));
    auto const parent = root / relative.parent_path();
    if (auto const made = create_folders_below(root, relative.parent_path()))
        return std::unexpected(skill_file_failure("创建目录失败", made));

    // A backup left by a replace that stopped half-way (kept for files written before renames
    // replaced atomically here): it is the target's content when the target is gone.
    auto const backup = parent / ("." + name + ".replace-backup");
    if (exists_without_following(backup)) {
        if (!exists_without_following(target)) {
            if (::rename(backup.c_str(), target.c_str()) != 0)
                return std::unexpected(skill_file_failure("恢复替换备份失败", errno));
        } else if (::unlink(backup.c_str()) != 0) {
            return std::unexpected(skill_file_failure("清理旧替换备份失败", errno));
        }
    }

    // The store's roots may be links the user made; below them imported skills and restored
    // records were laid by outside input, so no link there is followed.
    auto written = write_file_atomically_staged(FileInFilledFolder{root, relative}, bytes);
    if (!written) {
        return std::unexpected(with_message_prefix(stage_text(written.error().stage), std::move(written).error().error));
    }
    return {};
}

} // namespace tarvex::skills

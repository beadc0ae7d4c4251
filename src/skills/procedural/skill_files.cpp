#include "skills/procedural/skill_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error_retell.hpp"
#include "core/file_descriptor.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;

namespace {

bool exists_following_links(fs::path const& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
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

Result<void> atomic_replace_skill_file(fs::path const& target, std::string_view bytes)
{
    auto const parent = target.parent_path();
    if (parent.empty())
        return std::unexpected(AppError::invalid_input("目标路径没有父目录。"));
    std::error_code error;
    fs::create_directories(parent, error);
    if (error)
        return std::unexpected(skill_file_failure("创建目录失败", error));
    auto const name = target.filename().string();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
        return std::unexpected(AppError::invalid_input("目标文件名必须是 UTF-8。"));

    // A backup left by a replace that stopped half-way (kept for files written before renames
    // replaced atomically here): it is the target's content when the target is gone.
    auto const backup = parent / ("." + name + ".replace-backup");
    if (exists_following_links(backup)) {
        if (!exists_following_links(target)) {
            if (::rename(backup.c_str(), target.c_str()) != 0)
                return std::unexpected(skill_file_failure("恢复替换备份失败", errno));
        } else if (::unlink(backup.c_str()) != 0) {
            return std::unexpected(skill_file_failure("清理旧替换备份失败", errno));
        }
    }

    auto const temporary = parent / (".tmp-" + new_uuid_v4());
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file.valid())
        return std::unexpected(skill_file_failure("创建临时文件失败", errno));
    if (auto written = write_all(file.get(), bytes); !written)
        return std::unexpected(with_message_prefix("写入临时文件失败: ", written.error()));
    if (::fsync(file.get()) != 0)
        return std::unexpected(skill_file_failure("写入临时文件失败", errno));
    ::close(file.release());
    // POSIX rename replaces the target atomically, so no old copy needs keeping.
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return std::unexpected(skill_file_failure("原子替换失败", errno));
    FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid())
        ::fsync(folder.get());
    return {};
}

} // namespace tarvex::skills

/*
 * Replaces a folder as a unit by filling a staging folder and renaming it into place. The calls
 * belong in the order prepare, move_aside, swap_in, then commit or roll_back. has_backup_, set by
 * move_aside, tells the last two whether a previous folder is there to delete or restore. The
 * renames need all three paths on one file system.
 */
#include "python_runtime/staged_folder.hpp"

#include <system_error>

namespace tarvex::python_runtime {

namespace fs = std::filesystem;

namespace {

AppError io_error(std::error_code const& error) { return AppError::io_from_errno(error.value()); }

void remove_all_quietly(fs::path const& path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

} // namespace

Result<void> StagedFolder::prepare(std::function<Result<void>(fs::path const& staging)> const& fill)
{
    std::error_code error;
    fs::remove_all(staging_, error);
    if (error)
        return std::unexpected(io_error(error));
    fs::create_directories(staging_, error);
    if (error)
        return std::unexpected(io_error(error));
    if (auto filled = fill(staging_); !filled) {
        remove_all_quietly(staging_);
        return filled;
    }
    return {};
}

Result<void> StagedFolder::move_aside()
{
    std::error_code error;
    // symlink_status does not follow links, so a dangling link under the live name still counts as
    // present and is moved aside.
    if (!fs::exists(fs::symlink_status(live_, error)))
        return {};
    remove_all_quietly(backup_);
    fs::rename(live_, backup_, error);
    if (error)
        return std::unexpected(io_error(error));
    has_backup_ = true;
    return {};
}

Result<void> StagedFolder::swap_in()
{
    std::error_code error;
    fs::rename(staging_, live_, error);
    if (!error)
        return {};
    auto failure = io_error(error);
    remove_all_quietly(staging_);
    roll_back();
    return std::unexpected(std::move(failure));
}

void StagedFolder::commit()
{
    if (has_backup_)
        remove_all_quietly(backup_);
    has_backup_ = false;
}

void StagedFolder::roll_back()
{
    remove_all_quietly(staging_);
    if (!has_backup_)
        return;
    // A rename cannot replace a non-empty folder, so the live name is cleared before the backup
    // returns.
    remove_all_quietly(live_);
    std::error_code ignored;
    fs::rename(backup_, live_, ignored);
    has_backup_ = false;
}

} // namespace tarvex::python_runtime

#include "core/staged_folder.hpp"

#include <algorithm>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_io.hpp"
#include "core/ids.hpp"

namespace tarvex::install {

namespace fs = std::filesystem;

namespace {

AppError io_error(std::error_code const& error) { return AppError::io_from_errno(error.value()); }

bool exists_without_following(fs::path const& path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

void remove_all_quietly(fs::path const& path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

Result<void> remove_folder(fs::path const& path)
{
    std::error_code error;
    fs::remove_all(path, error);
    if (error)
        return std::unexpected(io_error(error));
    return {};
}

Result<void> rename_no_replace(fs::path const& from, fs::path const& to) // (1)
{
    if (int failed = move_entry_no_replace(from, to); failed != 0)
        return std::unexpected(AppError::io_from_errno(failed));
    return {};
}

} // namespace

Result<void> StagedFolder::prepare(std::function<Result<void>(fs::path const& staging)> const& fill)
{
    TRY(remove_folder(staging_));
    std::error_code error;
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
    // A leftover backup is an earlier switch's: the replacement about to go in supersedes it.
    TRY(remove_folder(backup_));
    if (!exists_without_following(live_))
        return {};
    TRY(rename_no_replace(live_, backup_));
    has_backup_ = true;
    return {};
}

Result<void> StagedFolder::swap_in()
{
    auto renamed = rename_no_replace(staging_, live_);
    if (renamed) {
        swapped_ = true;
        return {};
    }
    // (2) What stands under the live name now is not this switch's: only the backup goes back.
    remove_all_quietly(staging_);
    if (has_backup_ && move_entry_no_replace(backup_, live_) == 0)
        has_backup_ = false;
    return renamed;
}

Result<void> StagedFolder::commit()
{
    if (!has_backup_)
        return {};
    has_backup_ = false;
    return remove_folder(backup_); // (3)
}

void StagedFolder::roll_back()
{
    remove_all_quietly(staging_);
    if (!has_backup_)
        return; // a first installation that was switched in stays: nothing earlier would replace it
    if (swapped_)
        remove_all_quietly(live_);
    swapped_ = false;
    if (move_entry_no_replace(backup_, live_) == 0)
        has_backup_ = false;
}

std::expected<void, FileSwitchFailure> switch_file_in(fs::path const& staged, fs::path const& live, fs::path const& backup)
{
    bool const replacing = exists_without_following(live);
    auto failed = [replacing](FileSwitchStep step, std::error_code const& error) {
        return std::unexpected(FileSwitchFailure{step, replacing, error});
    };
    std::error_code error;
    if (replacing) {
        fs::rename(live, backup, error);
        if (error)
            return failed(FileSwitchStep::MoveAside, error);
    }
    fs::rename(staged, live, error);
    if (error) {
        if (replacing) {
            std::error_code ignored;
            fs::rename(backup, live, ignored);
        }
        return failed(FileSwitchStep::SwapIn, error);
    }
    if (!replacing)
        return {};
    // A backup that is gone already is no failure: the switch stands.
    fs::remove(backup, error);
    if (error)
        return failed(FileSwitchStep::RemoveBackup, error);
    return {};
}

std::vector<fs::path> entries_named_by_uuid(fs::path const& folder, std::string_view prefix, std::string_view suffix)
{
    std::vector<fs::path> found;
    constexpr std::size_t uuid_length = 36;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        auto const name = it->path().filename().string();
        if (name.size() == prefix.size() + uuid_length + suffix.size() && name.starts_with(prefix) &&
            name.ends_with(suffix) && parse_uuid_text(std::string_view(name).substr(prefix.size(), uuid_length)))
            found.push_back(it->path());
    }
    return found;
}

std::size_t remove_entries_named_by_uuid(fs::path const& folder, std::string_view prefix, std::string_view suffix)
{
    std::size_t removed = 0;
    for (auto const& entry : entries_named_by_uuid(folder, prefix, suffix)) {
        std::error_code error;
        fs::remove_all(entry, error);
        if (!error)
            ++removed;
    }
    return removed;
}

Result<SwitchRepair> repair_interrupted_switch(fs::path const& live, std::vector<fs::path> backups)
{
    SwitchRepair repair;
    std::erase_if(backups, [](fs::path const& backup) { return !exists_without_following(backup); });
    auto changed_last = [](fs::path const& a, fs::path const& b) {
        std::error_code ignored;
        return fs::last_write_time(a, ignored) < fs::last_write_time(b, ignored);
    };
    if (!exists_without_following(live) && !backups.empty()) {
        auto newest = std::max_element(backups.begin(), backups.end(), changed_last);
        TRY(rename_no_replace(*newest, live));
        repair.restored = *newest;
        backups.erase(newest);
    }
    for (auto const& backup : backups) {
        std::error_code error;
        fs::remove_all(backup, error);
        if (!error)
            repair.removed.push_back(backup);
    }
    return repair;
}

Result<void> repair_interrupted_switches(fs::path const& folder, std::string_view backup_suffix)
{
    // The names first: the repair renames inside the folder being read.
    std::vector<std::string> lives;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        auto const name = it->path().filename().string();
        if (name.size() > backup_suffix.size() && name.ends_with(backup_suffix))
            lives.push_back(name.substr(0, name.size() - backup_suffix.size()));
    }
    Result<void> repaired;
    for (auto const& live : lives) {
        auto done = repair_interrupted_switch(folder / live, {folder / (live + std::string(backup_suffix))});
        if (!done && repaired)
            repaired = std::unexpected(std::move(done).error());
    }
    return repaired;
}

namespace {

constexpr std::size_t staging_uuid_length = 36;
// A staging folder gone between its making and its lock is made again under a new name: a sweep
// takes one then only while another holds the place (PlaceLock), so this never runs long.
constexpr int staging_attempts = 16;

bool is_staging_name(std::string_view name, std::string_view start)
{
    return name.size() >= start.size() + staging_uuid_length && name.starts_with(start) &&
           parse_uuid_text(name.substr(name.size() - staging_uuid_length));
}

bool same_file(struct stat const& a, struct stat const& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `fd` is still the folder named `path`.
bool still_named(int fd, fs::path const& path)
{
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named);
}

bool owned_by_us(int fd)
{
    struct stat held {};
    return ::fstat(fd, &held) == 0 && held.st_uid == ::geteuid();
}

FileDescriptor open_folder(fs::path const& path)
{
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

fs::path staging_name(fs::path const& place, std::string_view start, std::string_view middle)
{
    return place / (std::string(start) + std::string(middle) + new_uuid_v4());
}

// A make holds its place shared from its folder's making to its lock, and a sweep holds it alone
// while it takes a folder's lock, so no sweep takes a folder in the moment between the two. Neither
// waits for it: the place may be the system's temporary folder, which anyone can lock. A make
// that finds it held goes on as before (a folder a sweep took is made again), and a sweep that
// finds it held leaves the folder to the next sweep; where the place takes no lock at all (a file
// system without flock), a sweep takes nothing, as it could not lock the folders either.
class PlaceLock {
public:
    PlaceLock(fs::path const& place, int operation)
        : fd_(::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        held_ = fd_.valid() && ::flock(fd_.get(), operation | LOCK_NB) == 0;
    }
    [[nodiscard]] bool held() const { return held_; }

private:
    FileDescriptor fd_;
    bool held_ = false;
};

} // namespace

Result<StagingFolder> StagingFolder::make(fs::path const& place, std::string_view start, std::string_view middle,
                                          unsigned mode)
{
    for (int attempt = 0; attempt < staging_attempts; ++attempt) {
        PlaceLock const making(place, LOCK_SH);
        auto path = staging_name(place, start, middle);
        if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0)
            return std::unexpected(AppError::io_from_errno(errno));
        if (detail::between_staging_make_and_lock != nullptr)
            detail::between_staging_make_and_lock(place);
        auto lock = open_folder(path);
        if (!lock.valid()) {
            if (errno == ENOENT)
                continue; // a sweep took it before it was opened
            auto const failed = errno;
            ::rmdir(path.c_str());
            return std::unexpected(AppError::io_from_errno(failed));
        }
        // A sweep that locked it first has removed it by the time this lock is given.
        (void)::flock(lock.get(), LOCK_EX);
        if (still_named(lock.get(), path))
            return StagingFolder(std::move(path), std::move(lock));
    }
    return std::unexpected(AppError::io_from_errno(EAGAIN));
}

Result<StagingFolder> StagingFolder::move_aside(fs::path const& entry, std::string_view start, std::string_view middle)
{
    auto lock = open_folder(entry);
    if (!lock.valid())
        return std::unexpected(AppError::io_from_errno(errno));
    (void)::flock(lock.get(), LOCK_EX);
    auto path = staging_name(entry.parent_path(), start, middle);
    if (int const failed = move_entry_no_replace(entry, path); failed != 0)
        return std::unexpected(AppError::io_from_errno(failed));
    return StagingFolder(std::move(path), std::move(lock));
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::move(other.lock_))
{
}

StagingFolder::~StagingFolder()
{
    if (lock_.valid())
        (void)remove();
}

int StagingFolder::move_to(fs::path const& target)
{
    if (int const failed = move_entry_no_replace(path_, target); failed != 0)
        return failed;
    path_ = target;
    lock_.reset();
    return 0;
}

std::error_code StagingFolder::remove()
{
    std::error_code error;
    if (!lock_.valid())
        return error;
    fs::remove_all(path_, error);
    lock_.reset();
    return error;
}

std::size_t sweep_staging_folders(fs::path const& place, std::string_view start)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(place, error), end; !error && it != end; it.increment(error))
        if (is_staging_name(it->path().filename().native(), start))
            found.push_back(it->path());
    std::size_t removed = 0;
    for (auto const& folder : found) {
        FileDescriptor lock;
        {
            PlaceLock const taking(place, LOCK_EX);
            if (!taking.held())
                continue;
            lock = open_folder(folder);
            if (!lock.valid() || !owned_by_us(lock.get()) || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 ||
                !still_named(lock.get(), folder))
                continue; // a write holds it, or it is no folder of ours
        }
        std::error_code failed;
        fs::remove_all(folder, failed);
        if (!failed)
            ++removed;
    }
    return removed;
}

} // namespace tarvex::install

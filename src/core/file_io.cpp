/*
 * Checks path texts and does the descriptor-level reads, writes and mode changes on the paths they
 * give. The checks come before the system calls, whose errno then goes back in an AppError, as a
 * std::error_code or as a plain int. Reading goes two ways: read_file_up_to takes whatever opens,
 * while open_regular_file judges type and size on the open descriptor, which read_opened_file then
 * drains. The functions for private data share tighten, which logs its failures and returns none,
 * so an unexpected mode never stops them.
 */
#include "core/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "core/log.hpp"
#include "core/store_files.hpp"
#include "core/text.hpp"

namespace tarvex {

Result<void> write_all(int fd, std::span<std::uint8_t const> bytes)
{
    auto const* data = bytes.data();
    auto size = bytes.size();
    while (size > 0) {
        auto written = ::write(fd, data, size);
        if (written < 0) {
            // An interrupted write transferred nothing, so data and size still describe what is
            // left and the same call can be repeated.
            if (errno == EINTR)
                continue;
            return std::unexpected(AppError::io_from_errno(errno));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

Result<void> write_all(int fd, std::string_view bytes)
{
    return write_all(fd, std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()));
}

bool is_path_text(std::string_view text) { return is_system_text(text); }

Result<std::filesystem::path> outside_path(std::string_view text)
{
    if (!is_path_text(text))
        return std::unexpected(AppError::invalid_input("a path holds a NUL byte"));
    return std::filesystem::path(text);
}

namespace {

// Whether an entry stands under `path` itself. A look-up that cannot tell (a folder on the way
// that may not be searched) counts as one: the text then names what the user gave, and what
// follows fails on it instead of acting on another name.
bool names_an_entry(std::string const& path)
{
    struct stat entry {};
    return ::lstat(path.c_str(), &entry) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

} // namespace

Result<std::filesystem::path> user_path(std::string_view text, PathUse use)
{
    auto given = TRY(outside_path(text));
    auto const trimmed = trim_unicode_whitespace(text);
    // A text without outer white space returns here without a look-up, as the size comparison
    // comes first. For "notes.json" and a line ending, the lstat of the full text decides whether
    // that ending belongs to the name.
    if (trimmed.size() == text.size() || names_an_entry(given.native()))
        return given;
    std::filesystem::path inside(trimmed);
    // Only a write needs this second look-up. A text of blanks alone trims to the empty path,
    // which is returned as it is for the caller to deal with.
    if (use == PathUse::Write && !trimmed.empty() && names_an_entry(inside.native()))
        return std::unexpected(AppError::io(IoErrorKind::InvalidInput,
                                            "路径“" + std::string(text) + "”不存在；去掉首尾空白后的“" +
                                                inside.native() + "”是另一个已有的条目，写入不会替换它：请给出确切的路径"));
    return inside;
}

bool names_folder(std::string_view text)
{
    if (text.ends_with('/'))
        return true;
    auto const slash = text.rfind('/');
    // Without a slash the whole text is the last name, so ".." alone names a folder, while
    // "notes.." does not and neither does the empty text.
    auto const last = slash == std::string_view::npos ? text : text.substr(slash + 1);
    return last == "." || last == "..";
}

AppError file_name_needed(std::filesystem::path const& path)
{
    return AppError::io(IoErrorKind::InvalidInput, "路径指向文件夹，写入需要文件名：" + path.string());
}

namespace {

// Judges neither type nor size: opening a FIFO may wait for a writer, and a folder opens but fails
// at its first read with EISDIR. Use open_regular_file where that matters.
std::expected<std::string, std::error_code> read_file_up_to(std::filesystem::path const& path, FinalLink final_link,
                                                            std::size_t max_bytes)
{
    if (!is_path_text(path.native()))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (final_link == FinalLink::Refuse ? O_NOFOLLOW : 0));
    if (fd < 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    std::string bytes;
    struct stat info {};
    // The size is only a hint for the allocation; the loop reads until end of file or the limit,
    // so a file that reports 0 is still read whole. Capping it at max_bytes keeps the head of a
    // huge file from reserving the file's full size.
    if (::fstat(fd, &info) == 0 && info.st_size > 0)
        bytes.reserve(std::min(static_cast<std::size_t>(info.st_size), max_bytes));
    char buffer[1 << 16];
    while (bytes.size() < max_bytes) {
        ssize_t const n = ::read(fd, buffer, std::min(sizeof buffer, max_bytes - bytes.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Kept before close, which may overwrite errno.
            auto const error = std::error_code(errno, std::system_category());
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

} // namespace

std::expected<std::string, std::error_code> read_file_bytes(std::filesystem::path const& path, FinalLink final_link)
{
    return read_file_up_to(path, final_link, std::numeric_limits<std::size_t>::max());
}

std::expected<std::string, std::error_code> read_file_head(std::filesystem::path const& path, std::size_t max_bytes)
{
    return read_file_up_to(path, FinalLink::Follow, max_bytes);
}

namespace {

inline constexpr std::string_view log_target = "tarvex::core::file_io";
// Includes the set-id and sticky bits, so a folder at 02700 counts as different from 0700 and is
// set again.
inline constexpr mode_t permission_bits = 07777;

// Sets the mode when it differs. The warning names the path and the reason; no failure is
// returned, since a file we cannot tighten is still usable.
void tighten(std::filesystem::path const& path, int fd, mode_t mode)
{
    struct stat info {};
    // With a descriptor, the open file itself is judged and changed, even if its name now leads
    // elsewhere. With -1 the path is used and its links are followed.
    int got = fd >= 0 ? ::fstat(fd, &info) : ::stat(path.c_str(), &info);
    if (got != 0) {
        // A missing path is no cause for a warning: make_file_private may be called for a file
        // that does not exist yet.
        if (errno != ENOENT)
            log::warn(log_target, "cannot read the mode of a private path",
                      {{"path", path.string()}, {"error", std::strerror(errno)}});
        return;
    }
    if ((info.st_mode & permission_bits) == mode)
        return;
    if ((fd >= 0 ? ::fchmod(fd, mode) : ::chmod(path.c_str(), mode)) != 0)
        log::warn(log_target, "cannot restrict a private path to its owner",
                  {{"path", path.string()}, {"error", std::strerror(errno)}});
}

} // namespace

std::error_code ensure_private_directory_code(std::filesystem::path const& directory)
{
    auto const failed = [] { return std::error_code(errno, std::system_category()); };
    auto path = directory.lexically_normal();
    // lexically_normal keeps a trailing slash, and the walk below would then list the same folder
    // twice. The second condition leaves "/" alone.
    if (!path.has_filename() && path.has_relative_path())
        path = path.parent_path(); // "a/b/" names "a/b"
    // The missing tail of the path, innermost first.
    std::vector<std::filesystem::path> missing;
    // Climbs until something exists. For "/data/a/b" where only "/data" stands, missing becomes
    // "/data/a/b", "/data/a", and the loop after it makes them in reverse, parent first.
    for (auto current = path; current.has_relative_path(); current = current.parent_path()) {
        struct stat info {};
        if (::stat(current.c_str(), &info) == 0)
            break;
        if (errno != ENOENT)
            return failed();
        missing.push_back(current);
    }
    for (auto created = missing.rbegin(); created != missing.rend(); ++created) {
        // EEXIST is accepted because another process may have made the folder since the stat
        // above. If what stands there is no folder, the check of S_ISDIR below reports it.
        if (::mkdir(created->c_str(), private_directory_mode) != 0 && errno != EEXIST)
            return failed();
        // mkdir's mode passed through the umask; a umask such as 0277 would leave it unusable.
        tighten(*created, -1, private_directory_mode);
    }
    struct stat info {};
    // Judges the path as the caller gave it, not the normalised one: normalising drops ".." by
    // text alone, which can name another folder when a link is on the way.
    if (::stat(directory.c_str(), &info) != 0)
        return failed();
    if (!S_ISDIR(info.st_mode))
        return std::error_code(ENOTDIR, std::system_category());
    tighten(directory, -1, private_directory_mode);
    return {};
}

Result<void> ensure_private_directory(std::filesystem::path const& directory)
{
    if (auto error = ensure_private_directory_code(directory))
        return std::unexpected(AppError::io_from_errno(error.value()));
    return {};
}

// The caller owns the returned descriptor and must close it.
Result<int> open_private_file(std::filesystem::path const& file, int flags)
{
    int fd = ::open(file.c_str(), flags | O_CREAT | O_CLOEXEC, private_file_mode);
    if (fd < 0)
        return std::unexpected(AppError::io_from_errno(errno));
    // Needed for a new file too: a umask of 0277 would have created it 0400.
    tighten(file, fd, private_file_mode);
    return fd;
}

void make_file_private(std::filesystem::path const& file) { tighten(file, -1, private_file_mode); }

Result<void> write_new_file(std::filesystem::path const& path, std::string_view bytes, unsigned mode)
{
    TRY(outside_path(path.native()));
    TRY(refuse_unrooted_path(path));
    if (names_folder(path.native()))
        return std::unexpected(file_name_needed(path));
    TRY(refuse_store_file(path));
    // O_EXCL makes success mean that this call created the file, which is what entitles the
    // failure branch below to unlink it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return std::unexpected(AppError::io_from_errno(errno));
    auto written = write_all(fd, bytes);
    // Closed whether or not the write succeeded. The result counts, since some file systems report
    // a failed write only at close.
    bool const closed = ::close(fd) == 0;
    if (!written || !closed) {
        // Built before unlink, which may change errno. A failed write takes precedence over a
        // failed close.
        auto error = written ? AppError::io_from_errno(errno) : std::move(written).error();
        ::unlink(path.c_str());
        return std::unexpected(std::move(error));
    }
    return {};
}

Result<OpenedRegularFile> open_regular_file(std::filesystem::path const& path, std::uint64_t max_bytes,
                                            FinalLink final_link)
{
    TRY(outside_path(path.native()));
    int const no_link = final_link == FinalLink::Refuse ? O_NOFOLLOW : 0;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_link));
    if (!fd.valid())
        return std::unexpected(AppError::io_from_errno(errno));
    struct stat info {};
    // Type and size come from the descriptor, not from the path, so replacing the file after the
    // open cannot make the checks describe another one.
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    if (S_ISDIR(info.st_mode))
        return std::unexpected(AppError::io_from_errno(EISDIR));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(AppError::io(IoErrorKind::InvalidInput, "not a regular file"));
    auto const size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    // A file of exactly max_bytes passes.
    if (size > max_bytes)
        return std::unexpected(AppError::io_from_errno(EFBIG));
    return OpenedRegularFile{std::move(fd), size};
}

Result<std::string> read_regular_file(std::filesystem::path const& path, std::size_t max_bytes)
{
    auto opened = TRY(open_regular_file(path, max_bytes));
    return read_opened_file(opened, max_bytes);
}

Result<std::string> read_opened_file(OpenedRegularFile const& opened, std::size_t max_bytes)
{
    int const fd = opened.fd.get();
    std::string bytes;
    // The spare byte lets a file of unchanged size finish without growing the buffer: 10 bytes
    // with a limit of 100 get 11, the first read fills 10 and the next finds the end. With a limit
    // of 100 the buffer never exceeds 101.
    bytes.resize(std::min<std::uint64_t>(max_bytes + std::uint64_t{1}, opened.size + 1));
    std::size_t used = 0;
    // One byte beyond the limit tells a file that grew past it from one that fills it exactly.
    while (used <= max_bytes) {
        // Reached only when the file outgrew the size seen at its open. The buffer doubles, 11 to
        // 22 and so on, up to one byte past the limit.
        if (used == bytes.size())
            bytes.resize(std::min(max_bytes + 1, bytes.size() * 2));
        ssize_t const n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(AppError::io_from_errno(errno));
        }
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    if (used > max_bytes)
        return std::unexpected(AppError::io_from_errno(EFBIG));
    // Cuts off the part of the buffer that no read filled.
    bytes.resize(used);
    return bytes;
}

// The check for an existing target and the move are one system call, so nothing can appear in
// between. There is no fallback to copying: a move to another file system returns EXDEV.
int move_entry_no_replace(std::filesystem::path const& from, std::filesystem::path const& to)
{
    // A plain rename would silently replace an empty folder that appeared at the target.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

} // namespace tarvex

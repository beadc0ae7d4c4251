// Replacing a file: the walk to the file a write replaces, and the write itself.
//
// (1) The walk opens each folder on the way (O_PATH) and judges each entry with fstatat, so the
//     folder that was judged is the one the sibling is made in and renamed in.
// (2) A link is followed as the kernel's protected_symlinks follows it (`may_follow`); below a
//     folder that outside input filled, no link is followed at all.
// (3) A write holds an exclusive flock on its sibling from before the sibling has a name to its
//     rename; a sweep removes only a sibling it can lock, so it never takes the file of a write
//     under way, however close together two writes of one file run.
// (4) A write ends at no file of the program's own store, makes no folder at one's name, and
//     replaces no file its user may not write.
// (5) A write names its path from the root: a relative path would resolve against the program's
//     working folder, which nobody chose as a target.

#include "core/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/scope_guard.hpp"
#include "core/store_files.hpp"

namespace tarvex {

struct AtomicWriteRun::Kept {
    // By folder (device, inode), then by the prefix of the name they were left for: the names of
    // sibling form that the folder's one listing found and no write of the run has taken yet.
    std::map<std::pair<dev_t, ino_t>, std::map<std::string, std::vector<std::string>, std::less<>>> folders;
};

namespace {

namespace fs = std::filesystem;

// The run of this thread, if one lives.
thread_local AtomicWriteRun::Kept* current_run = nullptr;

// The kernel's bound on the links one walk follows.
constexpr int max_followed_links = 40;
// A name longer than this leaves no room for a sibling's name around it; the sibling keeps only
// its first bytes (the file systems we run on allow 255 bytes to a name).
constexpr std::size_t max_name_bytes = 255;
constexpr std::size_t uuid_text_length = 36;
constexpr std::string_view sibling_suffix = ".tmp";
// How often a sibling made by its name is made again after a sweep took it before its lock.
constexpr int max_sibling_tries = 16;

AppError not_a_regular_file() { return AppError::io(IoErrorKind::InvalidInput, "not a regular file"); }

// What the kernel's protected_symlinks allows: in a sticky world-writable folder only a link of
// ours or of the folder's owner is followed, so that another user cannot point our writes at our
// own files.
bool may_follow(struct stat const& folder, struct stat const& link)
{
    bool const shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// The folder a write goes to and the name it replaces there.
struct Place {
    FileDescriptor folder; // O_PATH
    fs::path folder_path;  // for the caller's own steps and for messages
    std::string name;
    std::optional<mode_t> replaced_mode; // of the regular file there; none when the name is free
    struct stat replaced {};             // that file, when there is one
};

enum class Links : std::uint8_t { AsTheKernel, None };
enum class Ending : std::uint8_t { File, Folder };

class Walk {
public:
    static Result<Walk> start(fs::path const& path)
    {
        TRY(outside_path(path.native()));
        TRY(refuse_unrooted_path(path)); // (5)
        Walk walk;
        TRY(walk.restart());
        walk.named_ = path;
        walk.push(path);
        walk.user_names_ = walk.pending_.size();
        return walk;
    }

    // Goes on from the folder reached, with the names of `path` (plain names only).
    Result<void> go_on_with(fs::path const& path)
    {
        for (auto const& part : path)
            if (part.empty() || part == "." || part == ".." || part.is_absolute())
                return std::unexpected(AppError::invalid_input("a path below a filled folder holds no . or .."));
        if (path.empty())
            return std::unexpected(AppError::invalid_input("a path below a filled folder names a file"));
        filled_ = at_path_;
        named_ /= path;
        push(path);
        return {};
    }

    // Walks the names still to come. Ending::Folder: all of them are folders and nothing is given;
    // Ending::File: the last one is the file a write replaces.
    // With `made`, a folder name of the path itself that is missing is made (0755 less the umask,
    // so nobody else may write into it) and named there; a name a link led to never is.
    Result<std::optional<Place>> walk(Links links, Ending ending, std::vector<fs::path>* made = nullptr)
    {
        while (!pending_.empty()) {
            auto name = std::move(pending_.back());
            pending_.pop_back();
            bool const last = pending_.empty();
            bool const named_by_path = pending_.size() < user_names_;
            if (named_by_path)
                user_names_ = pending_.size();
            if (name == "." || name == "..") {
                if (last && ending == Ending::File)
                    return std::unexpected(file_name_needed(named_));
                if (name == "..")
                    TRY(enter(".."));
                continue;
            }
            struct stat entry {};
            if (::fstatat(at_.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
                // A free last name is where a new file goes, unless a link led to it.
                if (errno == ENOENT && last && ending == Ending::File && !through_last_link_)
                    return std::optional<Place>(Place{std::move(at_), at_path_, std::move(name), std::nullopt});
                if (errno == ENOENT && made && ending == Ending::Folder && named_by_path) {
                    TRY(refuse_store_name(name)); // (4)
                    if (::mkdirat(at_.get(), name.c_str(), 0755) == 0)
                        made->push_back(at_path_ / name);
                    else if (errno != EEXIST)
                        return std::unexpected(AppError::io_from_errno(errno));
                    pending_.push_back(std::move(name)); // judged again, as made
                    user_names_ = pending_.size();
                    continue;
                }
                return std::unexpected(AppError::io_from_errno(errno));
            }
            if (S_ISLNK(entry.st_mode)) {
                TRY(follow(name, entry, links)); // (2)
                through_last_link_ = through_last_link_ || last;
                continue;
            }
            if (last && ending == Ending::File) {
                if (S_ISDIR(entry.st_mode))
                    return std::unexpected(file_name_needed(named_));
                if (!S_ISREG(entry.st_mode))
                    return std::unexpected(not_a_regular_file());
                return std::optional<Place>(
                    Place{std::move(at_), at_path_, std::move(name), entry.st_mode & mode_t{0777}, entry});
            }
            if (!S_ISDIR(entry.st_mode))
                return std::unexpected(AppError::io_from_errno(ENOTDIR));
            TRY(enter(name));
        }
        if (ending == Ending::File)
            return std::unexpected(file_name_needed(named_));
        through_last_link_ = false;
        return std::optional<Place>();
    }

private:
    Result<void> restart()
    {
        at_.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!at_.valid())
            return std::unexpected(AppError::io_from_errno(errno));
        at_path_ = fs::path("/");
        return {};
    }

    // A folder made at a name of the store would stand where SQLite makes its journal.
    Result<void> refuse_store_name(std::string const& name) const
    {
        struct stat folder {};
        if (::fstat(at_.get(), &folder) != 0)
            return std::unexpected(AppError::io_from_errno(errno));
        return refuse_store_file(folder, name, nullptr);
    }

    // The names of `path`, the first to be walked last in the list.
    void push(fs::path const& path)
    {
        std::vector<std::string> names;
        for (auto const& part : path.relative_path())
            if (!part.empty())
                names.push_back(part.string());
        pending_.insert(pending_.end(), names.rbegin(), names.rend());
    }

    Result<void> enter(std::string const& name)
    {
        FileDescriptor next(::openat(at_.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid())
            return std::unexpected(AppError::io_from_errno(errno));
        at_ = std::move(next);
        // Every walk begins at the root (5), whose ".." is itself.
        at_path_ = name == ".." ? at_path_.parent_path() : at_path_ / name;
        return {};
    }

    Result<void> follow(std::string const& name, struct stat const& link, Links links)
    {
        // The caller tells its user what the input laid, not the kernel's word for a loop.
        if (links == Links::None)
            return std::unexpected(AppError::io(IoErrorKind::InvalidInput,
                                                "the folder holds a symbolic link at " +
                                                    (at_path_ / name).lexically_relative(filled_).string()));
        if (++followed_ > max_followed_links)
            return std::unexpected(AppError::io_from_errno(ELOOP));
        struct stat folder {};
        if (::fstat(at_.get(), &folder) != 0)
            return std::unexpected(AppError::io_from_errno(errno));
        if (!may_follow(folder, link))
            return std::unexpected(not_a_regular_file());
        std::string target(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 255) + 1, '\0');
        for (;;) {
            auto const length = ::readlinkat(at_.get(), name.c_str(), target.data(), target.size());
            if (length < 0)
                return std::unexpected(AppError::io_from_errno(errno));
            if (static_cast<std::size_t>(length) < target.size()) {
                target.resize(static_cast<std::size_t>(length));
                break;
            }
            target.resize(target.size() * 2); // the link grew since it was judged
        }
        if (target.empty())
            return std::unexpected(AppError::io_from_errno(ENOENT));
        fs::path const to(target);
        if (to.is_absolute())
            TRY(restart());
        push(to);
        return {};
    }

    Walk() = default;

    FileDescriptor at_;
    fs::path at_path_;
    fs::path named_; // the path the walk was given, for its words
    std::vector<std::string> pending_; // the names still to walk, the next one last
    fs::path filled_;                  // the folder that outside input filled, once reached
    int followed_ = 0;
    bool through_last_link_ = false;
    std::size_t user_names_ = 0; // how many of the names at the bottom of pending_ the path itself gave
};

// (4) The kernel's own judgement of an in-place write (ACLs included) for the user; a process that
// may write any file (root) still leaves alone a file whose mode grants writing to no one, which
// is how a user marks a file read-only.
Result<void> refuse_read_only(Place const& place)
{
    if ((*place.replaced_mode & mode_t{0222}) == 0)
        return std::unexpected(AppError::io_from_errno(EACCES));
    if (::faccessat(place.folder.get(), place.name.c_str(), W_OK, AT_EACCESS) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    return {};
}

Result<void> refuse_store_file_at(Place const& place)
{
    struct stat folder {};
    if (::fstat(place.folder.get(), &folder) != 0)
        return std::unexpected(AppError::io_from_errno(errno));
    return refuse_store_file(folder, place.name, place.replaced_mode ? &place.replaced : nullptr);
}

// A path the user named or one of the data folder: a file its user made read-only is refused as
// an in-place write of it would be.
Result<Place> place_of(fs::path const& path)
{
    auto walk = TRY(Walk::start(path));
    // "out/backups/" is a folder the user named, even where none stands: the walk of its names
    // would otherwise take its last one for the file.
    if (names_folder(path.native()))
        return std::unexpected(file_name_needed(path));
    auto place = std::move(*TRY(walk.walk(Links::AsTheKernel, Ending::File)));
    TRY(refuse_store_file_at(place));
    if (place.replaced_mode)
        TRY(refuse_read_only(place));
    return place;
}

// The modes in a filled folder are outside input's, not the user's: a file of it is replaced
// whatever they say.
Result<Place> place_of(FileInFilledFolder const& file)
{
    auto walk = TRY(Walk::start(file.folder));
    TRY(walk.walk(Links::AsTheKernel, Ending::Folder));
    TRY(walk.go_on_with(file.relative));
    auto place = std::move(*TRY(walk.walk(Links::None, Ending::File)));
    TRY(refuse_store_file_at(place));
    return place;
}

// "." and the file's name (its first bytes, where the whole would not leave room), then ".".
std::string sibling_prefix(std::string_view name)
{
    auto const room = max_name_bytes - 2 - uuid_text_length - sibling_suffix.size();
    return "." + std::string(name.substr(0, room)) + ".";
}

std::string new_sibling_name(std::string_view name)
{
    return sibling_prefix(name) + new_uuid_v4() + std::string(sibling_suffix);
}

bool is_sibling_name(std::string_view entry, std::string_view prefix)
{
    return entry.size() == prefix.size() + uuid_text_length + sibling_suffix.size() && entry.starts_with(prefix) &&
           entry.ends_with(sibling_suffix) && parse_uuid_text(entry.substr(prefix.size(), uuid_text_length));
}

// The prefix of the name `entry` would be a sibling of ("." name "."), if it has a sibling's
// form; empty otherwise.
std::string_view sibling_prefix_of(std::string_view entry)
{
    auto const tail = uuid_text_length + sibling_suffix.size();
    if (entry.size() < tail + 3 || !entry.starts_with('.') || !entry.ends_with(sibling_suffix))
        return {};
    auto const prefix = entry.substr(0, entry.size() - tail);
    if (!prefix.ends_with('.') || !parse_uuid_text(entry.substr(prefix.size(), uuid_text_length)))
        return {};
    return prefix;
}

// Calls `visit` with each entry of `folder`; nothing when it cannot be listed.
template <class Visit>
void for_each_entry(int folder, Visit const& visit)
{
    int const listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0)
        return;
    DIR* listing = ::fdopendir(listed);
    if (listing == nullptr) {
        ::close(listed);
        return;
    }
    ScopeGuard close_listing([&] { ::closedir(listing); });
    while (auto const* entry = ::readdir(listing))
        visit(*entry);
}

// The names in `folder` that `keep` takes; none when it cannot be listed.
template <class Keep>
std::vector<std::string> folder_names(int folder, Keep const& keep)
{
    std::vector<std::string> found;
    for_each_entry(folder, [&](dirent const& entry) {
        if (keep(std::string_view(entry.d_name)))
            found.emplace_back(entry.d_name);
    });
    return found;
}

// Removes those of the siblings `found` in `folder` that are regular files no write holds (3).
// How many went.
std::size_t remove_unheld_siblings(int folder, std::vector<std::string> const& found)
{
    std::size_t removed = 0;
    for (auto const& sibling : found) {
        FileDescriptor opened(
            ::openat(folder, sibling.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat held {};
        struct stat named {};
        if (!opened.valid() || ::fstat(opened.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
            ::flock(opened.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // Still the file that was locked: a write that began since made a new one under a new name.
        if (::fstatat(folder, sibling.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
            named.st_dev == held.st_dev && ::unlinkat(folder, sibling.c_str(), 0) == 0)
            ++removed;
    }
    return removed;
}

// Removes the siblings a killed write of `name` left in `folder`: regular files of core's name
// that no write holds (3). How many went.
std::size_t sweep_siblings(int folder, std::string_view name)
{
    auto const prefix = sibling_prefix(name);
    return remove_unheld_siblings(
        folder, folder_names(folder, [&](std::string_view entry) { return is_sibling_name(entry, prefix); }));
}

// The same within a run: the folder was listed at the run's first write into it.
std::size_t sweep_kept_siblings(AtomicWriteRun::Kept& run, int folder, std::string_view name)
{
    struct stat info {};
    if (::fstat(folder, &info) != 0)
        return sweep_siblings(folder, name);
    auto [kept, fresh] = run.folders.try_emplace({info.st_dev, info.st_ino});
    if (fresh)
        for (auto& entry : folder_names(folder, [](std::string_view entry) { return !sibling_prefix_of(entry).empty(); }))
            kept->second[std::string(sibling_prefix_of(entry))].push_back(std::move(entry));
    auto const mine = kept->second.extract(sibling_prefix(name));
    return mine.empty() ? 0 : remove_unheld_siblings(folder, mine.mapped());
}

// A sibling written whole (and synced, unless it is a copy the program can make again), not yet
// renamed. Its owner removes it unless committed.
class Sibling {
public:
    Sibling(Place place, FileDurability durability) : place_(std::move(place)), durability_(durability) {}
    Sibling(Sibling&& other) noexcept
        : place_(std::move(other.place_)), durability_(other.durability_), fd_(std::move(other.fd_)),
          name_(std::exchange(other.name_, {}))
    {
    }
    Sibling& operator=(Sibling&&) = delete;
    ~Sibling()
    {
        if (!name_.empty())
            ::unlinkat(place_.folder.get(), name_.c_str(), 0);
    }

    std::expected<void, AtomicWriteFailure> write(std::string_view bytes, unsigned mode)
    {
        if (current_run != nullptr)
            sweep_kept_siblings(*current_run, place_.folder.get(), place_.name);
        else
            sweep_siblings(place_.folder.get(), place_.name);
        auto const final_mode = place_.replaced_mode.value_or(static_cast<mode_t>(mode));
        if (auto made = make(final_mode); !made)
            return failure(AtomicWriteStage::Temporary, std::move(made).error());
        // The replaced file's mode as it was, which the umask would have narrowed.
        if (place_.replaced_mode && ::fchmod(fd_.get(), final_mode) != 0)
            return failure(AtomicWriteStage::Temporary, AppError::io_from_errno(errno));
        if (auto written = write_all(fd_.get(), bytes); !written)
            return failure(AtomicWriteStage::Write, std::move(written).error());
        if (durability_ == FileDurability::Synced && ::fsync(fd_.get()) != 0)
            return failure(AtomicWriteStage::Write, AppError::io_from_errno(errno));
        return {};
    }

    Result<void> commit()
    {
        if (::renameat(place_.folder.get(), name_.c_str(), place_.folder.get(), place_.name.c_str()) != 0)
            return std::unexpected(AppError::io_from_errno(errno));
        name_.clear();
        // A close error after a sync reports nothing new; the lock goes with the descriptor.
        fd_.reset();
        if (durability_ == FileDurability::Rebuildable)
            return {};
        // The rename itself is durable only once the folder's entry is on disk.
        FileDescriptor folder(::openat(place_.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.valid())
            ::fsync(folder.get());
        return {};
    }

private:
    static std::unexpected<AtomicWriteFailure> failure(AtomicWriteStage stage, AppError error)
    {
        return std::unexpected(AtomicWriteFailure{stage, std::move(error)});
    }

    std::string new_name() const { return new_sibling_name(place_.name); }

    // The sibling, locked before a sweep can find it (3): made without a name, locked, then
    // named. Where the file system makes no file without a name (or /proc is not there to name
    // it by), it is made by its name and locked, and made again when a sweep took it in between.
    Result<void> make(mode_t mode)
    {
        int const folder = place_.folder.get();
        fd_.reset(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
        if (fd_.valid()) {
            (void)::flock(fd_.get(), LOCK_EX);
            auto const opened = "/proc/self/fd/" + std::to_string(fd_.get());
            auto name = new_name();
            if (::linkat(AT_FDCWD, opened.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                name_ = std::move(name);
                return {};
            }
            fd_.reset();
        }
        for (int tries = 1;; ++tries) {
            auto name = new_name();
            fd_.reset(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (!fd_.valid())
                return std::unexpected(AppError::io_from_errno(errno));
            (void)::flock(fd_.get(), LOCK_EX);
            struct stat held {};
            struct stat named {};
            if (::fstat(fd_.get(), &held) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
                name_ = std::move(name);
                return {};
            }
            fd_.reset();
            if (tries == max_sibling_tries)
                return std::unexpected(AppError::io_from_errno(EAGAIN));
        }
    }

    Place place_;
    FileDurability durability_;
    FileDescriptor fd_;
    std::string name_; // empty once renamed
};

std::expected<void, AtomicWriteFailure> check_failure(AppError error)
{
    return std::unexpected(AtomicWriteFailure{AtomicWriteStage::Check, std::move(error)});
}

std::expected<void, AtomicWriteFailure> replace(Result<Place> place, std::string_view bytes, unsigned mode,
                                                FileDurability durability)
{
    if (!place)
        return check_failure(std::move(place).error());
    Sibling sibling(std::move(*place), durability);
    if (auto written = sibling.write(bytes, mode); !written)
        return written;
    if (auto committed = sibling.commit(); !committed)
        return std::unexpected(AtomicWriteFailure{AtomicWriteStage::Commit, std::move(committed).error()});
    return {};
}

Result<void> without_stage(std::expected<void, AtomicWriteFailure> written)
{
    if (!written)
        return std::unexpected(std::move(written).error().error);
    return {};
}

} // namespace

Result<void> refuse_unrooted_path(fs::path const& path)
{
    if (path.empty())
        return std::unexpected(AppError::io_from_errno(ENOENT));
    if (!path.is_absolute())
        return std::unexpected(AppError::io(IoErrorKind::InvalidInput, "not an absolute path"));
    return {};
}

Result<fs::path> file_to_replace(fs::path const& path)
{
    auto place = TRY(place_of(path));
    return place.folder_path / place.name;
}

AtomicWriteRun::AtomicWriteRun()
{
    if (current_run != nullptr)
        return;
    kept_ = std::make_unique<Kept>();
    current_run = kept_.get();
}

AtomicWriteRun::~AtomicWriteRun()
{
    if (kept_)
        current_run = nullptr;
}

std::size_t remove_atomic_write_leftovers(fs::path const& path)
{
    auto place = place_of(path);
    return place ? sweep_siblings(place->folder.get(), place->name) : 0;
}

fs::path new_hidden_sibling(fs::path const& path)
{
    return path.parent_path() / new_sibling_name(path.filename().native());
}

std::size_t remove_atomic_write_leftovers_in(fs::path const& root, std::span<std::string_view const> folders)
{
    // Each folder is opened through the one above it, never by its path, so a link laid on the way
    // leads the sweep nowhere else; only the root itself may be a link.
    FileDescriptor top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.valid())
        return 0;
    auto const open_below = [](int folder, char const* name) {
        return FileDescriptor(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    };
    std::size_t removed = 0;
    for (auto const folder : folders) {
        if (folder.empty())
            continue; // names no folder, not the root
        std::vector<FileDescriptor> reached;
        reached.emplace_back(::fcntl(top.get(), F_DUPFD_CLOEXEC, 0));
        for (auto const part : std::views::split(folder, '/')) {
            std::string const name(part.begin(), part.end());
            std::vector<FileDescriptor> next;
            if (name.empty() || name == "." || name == "..") {
                reached.clear(); // a malformed name names no folder
                break;
            }
            for (auto const& parent : reached) {
                if (!parent.valid())
                    continue;
                if (name != "*") {
                    next.push_back(open_below(parent.get(), name.c_str()));
                    continue;
                }
                for (auto const& entry : folder_names(parent.get(), [](std::string_view entry) {
                         return entry != "." && entry != "..";
                     }))
                    if (auto opened = open_below(parent.get(), entry.c_str()); opened.valid())
                        next.push_back(std::move(opened));
            }
            reached = std::move(next);
        }
        for (auto const& found : reached)
            if (found.valid())
                removed += remove_unheld_siblings(
                    found.get(),
                    folder_names(found.get(), [](std::string_view entry) { return !sibling_prefix_of(entry).empty(); }));
    }
    return removed;
}

std::expected<void, AtomicWriteFailure> write_file_atomically_staged(fs::path const& path, std::string_view bytes,
                                                                    unsigned mode, FileDurability durability)
{
    return replace(place_of(path), bytes, mode, durability);
}

std::expected<void, AtomicWriteFailure> write_file_atomically_staged(FileInFilledFolder const& file,
                                                                    std::string_view bytes, unsigned mode,
                                                                    FileDurability durability)
{
    return replace(place_of(file), bytes, mode, durability);
}

Result<void> write_file_atomically(fs::path const& path, std::string_view bytes, unsigned mode,
                                   FileDurability durability)
{
    return without_stage(write_file_atomically_staged(path, bytes, mode, durability));
}

Result<void> write_file_atomically(FileInFilledFolder const& file, std::string_view bytes, unsigned mode,
                                   FileDurability durability)
{
    return without_stage(write_file_atomically_staged(file, bytes, mode, durability));
}

Result<std::vector<fs::path>> create_user_folder(fs::path const& path)
{
    auto walk = TRY(Walk::start(path));
    std::vector<fs::path> made;
    if (auto walked = walk.walk(Links::AsTheKernel, Ending::Folder, &made); !walked) {
        remove_made_folders(made);
        return std::unexpected(std::move(walked).error());
    }
    return made;
}

void remove_made_folders(std::span<fs::path const> made)
{
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder)
        ::rmdir(folder->c_str()); // only while empty: what another write put there stays
}

std::expected<void, AtomicWriteFailure> write_files_atomically(std::span<FileToWrite const> files)
{
    return write_files_atomically(files, [] { return Result<void>(); });
}

std::expected<void, AtomicWriteFailure> write_files_atomically(std::span<FileToWrite const> files,
                                                               std::function<Result<void>()> const& before_commit)
{
    std::vector<Sibling> written;
    written.reserve(files.size());
    for (auto const& file : files) {
        auto place = place_of(file.path);
        if (!place)
            return check_failure(std::move(place).error());
        written.emplace_back(std::move(*place), FileDurability::Synced);
        if (auto done = written.back().write(file.bytes, file.mode); !done)
            return done;
    }
    // What goes in beside the files is part of the write: the old files are still in place.
    if (auto ready = before_commit(); !ready)
        return std::unexpected(AtomicWriteFailure{AtomicWriteStage::Write, std::move(ready).error()});
    for (auto& sibling : written)
        if (auto committed = sibling.commit(); !committed)
            return std::unexpected(AtomicWriteFailure{AtomicWriteStage::Commit, std::move(committed).error()});
    return {};
}

} // namespace tarvex

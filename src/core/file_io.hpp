#pragma once
// Small helpers over file descriptors, shared by everything that writes files by hand.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/file_descriptor.hpp"
#include "core/result.hpp"

namespace tarvex {

// Writes every byte to `fd`, continuing after short writes and EINTR. On failure some bytes
// may have been written; the error carries the errno of the failing write.
[[nodiscard]] Result<void> write_all(int fd, std::span<std::uint8_t const> bytes);
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

// A path text from outside (a command's argument, a route's body, a config file) names a file only
// when it holds no NUL: the system ends a path at the first NUL and would act on another one.
[[nodiscard]] bool is_path_text(std::string_view text);
// The path of such a text, or invalid_input when it holds a NUL; nothing is touched.
[[nodiscard]] Result<std::filesystem::path> outside_path(std::string_view text);
// What a command does at a path a user named: reads what stands there, or writes there.
enum class PathUse : std::uint8_t { Read, Write };
// The path a user's text names (typed, pasted, chosen). One rule for every command that takes
// such a path:
// - the text as given names the entry that stands under it, even one whose name begins or ends in
//   a blank ("notes.json " beside "notes.json");
// - only a text that names nothing loses the white space around it (trim_unicode_whitespace): a
//   pasted line brings its line ending, a typed one a blank, and neither is then part of the name;
// - a write never replaces an entry under a name other than the one given: where the text names
//   nothing and the text without its white space names an entry, the write is refused in words
//   that quote both (io InvalidInput), and a read takes that entry.
// A text holding a NUL is refused as invalid input. Only a text with white space around it is
// looked up (lstat: a link is an entry, whatever it points to).
[[nodiscard]] Result<std::filesystem::path> user_path(std::string_view text, PathUse use);

// A path text that ends in '/' (or in a "." or ".." name) names a folder, never a file: "out/backups/"
// is the folder backups, whether it stands there or not. The text decides, before anything would
// normalise the ending away (std::filesystem's filename() of it is empty, and a walk of its names
// drops it).
[[nodiscard]] bool names_folder(std::string_view text);
// The failure of a write that needs a file and was given a folder (by such a text, or a folder
// standing at the path): io InvalidInput, in words that ask for a file name and name the path.
[[nodiscard]] AppError file_name_needed(std::filesystem::path const& path);

// A path a write is given names its place from the root: the empty path names nothing (io
// ENOENT), and a relative one would resolve against the program's working folder, which nobody
// chose as a target (io InvalidInput "not an absolute path"). Every write below refuses both
// before it touches anything.
[[nodiscard]] Result<void> refuse_unrooted_path(std::filesystem::path const& path);

// Replacing a file. A write replaces `path` with `bytes` so that a reader sees the old file or the
// new one, never a part: the bytes go to a hidden sibling `.<name>.<uuid>.tmp` (same folder, same
// file system), which is synced, renamed over the file, and the folder is synced. A failure
// removes the sibling and leaves the old file whole. Before it writes, a write removes the
// siblings that killed writes of the same file left (a sibling another write still holds stays).
//
// Only a regular file is replaced: a folder, or a path whose text names one (file_name_needed),
// a link to nothing (ENOENT) and anything else (a FIFO, a socket, a device: io "not a regular
// file") fail with nothing written. A path holding a NUL fails as invalid input, one that is not
// absolute as above.
//
// Links. A path the user named, or one in the data folder, follows its links as the kernel's
// `fs.protected_symlinks` would: a link in a sticky world-writable folder (/tmp) is followed only
// when it is ours or the folder owner's; another's fails with io "not a regular file". The file a
// link ends at is replaced in its own folder, and the link stays. A file in a folder that outside
// input filled is named by `FileInFilledFolder`: nothing below that folder is followed.
//
// Modes. The new file takes the mode of the file it replaces (through a link, the mode of the
// file the link ends at); a new file gets `mode` less the umask, so a file of the user's private
// data passes `private_file_mode` and is 0600 whatever the umask. The sibling is made with that
// mode. The name is replaced, not the content: another hard link to the old file keeps the old
// content, so a reader never sees a file being rewritten in place.
//
// Refusals. A file its user may not write is not replaced, as an in-place write of it would be
// refused: the kernel's judgement of writing it (EACCES), and a file whose mode grants writing to
// no one (0444) even to a process that may write anything (root). The file of a folder that
// outside input filled is replaced whatever its mode. A file of the program's own store
// (`core/store_files.hpp`) is never replaced nor made, whichever link leads there.

// A file below a folder that outside input filled (an unpacked archive, a cloned repository, an
// imported folder), such as the record an installer writes after unpacking. Links on the way to
// `folder` are the user's and are followed as for any path; below it none is, the last name
// included: the input may have laid a link at the very name the record is written to. Such a
// write fails as invalid input with "the folder holds a symbolic link at " and the link's path
// below `folder`.
// `relative` holds plain names only ("" , "." and ".." are refused).
struct FileInFilledFolder {
    std::filesystem::path folder;
    std::filesystem::path relative;
};

// Whether a replacing write reaches the disk before it returns. What the user keeps does: the
// sibling and the folder's entry are synced. A copy the program can make again from what it keeps
// (a copy staged for a run, a cache, a scratch file for a child) is not synced: writing thousands
// of them costs no flush each, and a crash costs at most such a copy, which its reader finds not
// whole and makes again.
enum class FileDurability : std::uint8_t { Synced, Rebuildable };

[[nodiscard]] Result<void> write_file_atomically(std::filesystem::path const& path, std::string_view bytes,
                                                 unsigned mode = 0666,
                                                 FileDurability durability = FileDurability::Synced);
[[nodiscard]] Result<void> write_file_atomically(FileInFilledFolder const& file, std::string_view bytes,
                                                 unsigned mode = 0666,
                                                 FileDurability durability = FileDurability::Synced);
// Where a write that replaces `path` puts its bytes, by that rule: the path itself when nothing or
// a regular file stands there, the regular file a link ends at; else the failure above.
[[nodiscard]] Result<std::filesystem::path> file_to_replace(std::filesystem::path const& path);

// Removes the hidden siblings that killed writes of `path` left beside the file a write of it
// replaces (through a link, beside the file the link ends at). A sibling that a running write
// holds stays. How many went.
std::size_t remove_atomic_write_leftovers(std::filesystem::path const& path);
// A fresh path for a hidden sibling of `path` in the form a replacing write names its own
// (".<name>.<uuid>.tmp", the name cut where the whole would not fit), for bytes another writer
// (a child's output) puts there before they take the path's place: a kill leaves the sibling
// where the next write of `path` removes it.
[[nodiscard]] std::filesystem::path new_hidden_sibling(std::filesystem::path const& path);
// The same for every name in the folders `folders` give below `root`, for a start: a name that is
// never written again (a record named by its id) would keep a killed write's sibling for good.
// Each folder is a path of plain names from `root`, where "*" stands for each folder at that
// place ("memory-profiles/*/*/skill-review/candidates"); only the folder itself is looked
// through, not the folders below it. So only the folders the program's own replacing writes
// write into are swept, never content a user or an agent laid beside them, whose files may have
// the sibling form too. Only names of that form with a real UUID go, and only regular files no
// write holds; no link below `root` is followed. How many went.
std::size_t remove_atomic_write_leftovers_in(std::filesystem::path const& root,
                                             std::span<std::string_view const> folders);

// A run of many replacing writes into a few folders on this thread (a restore that writes
// thousands of records beside each other). While one lives, a write looks through its folder for
// leftovers once per run, at the run's first write there, and keeps what it found; a later write
// of a name removes the leftovers of that name among those kept. n writes into one folder list it
// once, not n times. A leftover another process leaves there while the run lasts stays for a
// write after it. A run inside a run is the outer one; a run is not held across a suspension.
class AtomicWriteRun {
public:
    AtomicWriteRun();
    ~AtomicWriteRun();
    AtomicWriteRun(AtomicWriteRun const&) = delete;
    AtomicWriteRun& operator=(AtomicWriteRun const&) = delete;

    struct Kept;

private:
    std::unique_ptr<Kept> kept_; // none for a run inside a run
};

// Creates `path` only when nothing is there, not even a dangling link (O_EXCL), and writes
// `bytes` into it. io with EEXIST when something is (a folder too), file_name_needed for a text
// that names a folder; a failed write removes the new file. A name of the program's own store
// (its journal, not there yet) and a path not absolute are refused as above.
[[nodiscard]] Result<void> write_new_file(std::filesystem::path const& path, std::string_view bytes,
                                          unsigned mode = 0666);

// The same for callers whose failure texts name the step that failed: checking the target (the
// walk to it and the refusals above), making the hidden sibling, writing and syncing its bytes,
// or renaming it over the target.
enum class AtomicWriteStage : std::uint8_t { Check, Temporary, Write, Commit };
struct AtomicWriteFailure {
    AtomicWriteStage stage;
    AppError error;
};
[[nodiscard]] std::expected<void, AtomicWriteFailure>
write_file_atomically_staged(std::filesystem::path const& path, std::string_view bytes, unsigned mode = 0666,
                             FileDurability durability = FileDurability::Synced);
[[nodiscard]] std::expected<void, AtomicWriteFailure>
write_file_atomically_staged(FileInFilledFolder const& file, std::string_view bytes, unsigned mode = 0666,
                             FileDurability durability = FileDurability::Synced);

// Several files replaced as one save (an export of two files): every target is checked and every
// sibling written before the first file is replaced, so a target that cannot be written leaves
// every file as it was. Only a rename that fails after others succeeded (Commit) leaves the
// earlier files replaced. Each file by the rules above.
struct FileToWrite {
    std::filesystem::path path;
    std::string_view bytes;
    unsigned mode = 0666;
};
[[nodiscard]] std::expected<void, AtomicWriteFailure> write_files_atomically(std::span<FileToWrite const> files);
// The same with a step of the caller's (a folder switched in beside the files) once every sibling
// is written and before the first rename: its failure is a Temporary one and leaves every file as
// it was.
[[nodiscard]] std::expected<void, AtomicWriteFailure>
write_files_atomically(std::span<FileToWrite const> files, std::function<Result<void>()> const& before_commit);

// Makes the folder a user named for a write, with its missing parents. Links on the way are
// followed as a write's are (a link refused there refuses the folder before anything is made),
// and only a name of the path itself is made, never one a link leads to; each new folder is 0755
// less the umask, so no other user may write into it whatever the umask. No folder is made at a
// name of the program's own store (SQLite could no longer make its journal there), and a path
// that is empty or not absolute names none. The folders it made, outermost first, for
// remove_made_folders to take back after a failure.
[[nodiscard]] Result<std::vector<std::filesystem::path>> create_user_folder(std::filesystem::path const& path);
// Removes those folders again, innermost first, each only while it is empty.
void remove_made_folders(std::span<std::filesystem::path const> made);

// The whole of a regular file, at most `max_bytes`: the one reader of a file a user or an agent
// names. The open never waits (a FIFO without a writer would hold it for ever) and the opened file
// must be regular: a FIFO, a device or a folder fails with io, as does a file larger than
// `max_bytes` (EFBIG, judged by its size before a byte is read, so a sparse giant costs nothing).
// A path holding a NUL fails as invalid input.
[[nodiscard]] Result<std::string> read_regular_file(std::filesystem::path const& path, std::size_t max_bytes);

// Whether the last component of a path may be a symbolic link.
enum class FinalLink : std::uint8_t { Follow, Refuse };

// The same open and the same judgement for a reader that streams a file too large to hold (a
// copy): the descriptor and the size the file had when it was opened. With FinalLink::Refuse a
// link in the file's place fails the open (ELOOP).
struct OpenedRegularFile {
    FileDescriptor fd;
    std::uint64_t size = 0;
};
[[nodiscard]] Result<OpenedRegularFile> open_regular_file(std::filesystem::path const& path, std::uint64_t max_bytes,
                                                         FinalLink final_link = FinalLink::Follow);
// What is left of such a file, at most `max_bytes` (EFBIG for one that grew past it): for a reader
// that names "too large" apart from "cannot read" by the opened file's size.
[[nodiscard]] Result<std::string> read_opened_file(OpenedRegularFile const& file, std::size_t max_bytes);

// Moves a file or folder by one rename that never replaces what is at `to` (an empty folder
// included): 0, or the errno (EEXIST when something is there).
[[nodiscard]] int move_entry_no_replace(std::filesystem::path const& from, std::filesystem::path const& to);

// The whole file as bytes, or the error of the open or of a read. With FinalLink::Refuse a link
// in the file's place fails the open (ELOOP) instead of being read through.
[[nodiscard]] std::expected<std::string, std::error_code> read_file_bytes(std::filesystem::path const& path,
                                                                          FinalLink final_link = FinalLink::Follow);
// The first `max_bytes` of a file (all of a shorter one), opened as read_file_bytes opens it: for a
// reader that needs only what a record states first.
[[nodiscard]] std::expected<std::string, std::error_code> read_file_head(std::filesystem::path const& path,
                                                                         std::size_t max_bytes);

// What holds the user's data (chats, logs) is readable by its owner only, whatever the umask.
inline constexpr unsigned private_directory_mode = 0700;
inline constexpr unsigned private_file_mode = 0600;

// The mode of a file installed from outside (a repository, an archive, a folder a user imports):
// of its source's mode only the owner's execute bit counts, as it does for git, so a program the
// source ships stays runnable and no set-id, sticky, group- or other-writable bit, nor a mode that
// would hide the file from its owner, is ever taken from outside.
[[nodiscard]] constexpr unsigned installed_file_mode(unsigned source_mode)
{
    return (source_mode & 0100) != 0 ? 0755 : 0644;
}

// Creates `directory` and its missing parents with mode 0700 (the XDG rule for directories a
// program creates), and tightens an existing `directory` itself to 0700; existing parents are
// left as they are. Fails only when the directory cannot be created; a directory that cannot
// be tightened (another owner) is logged and kept.
[[nodiscard]] Result<void> ensure_private_directory(std::filesystem::path const& directory);
// The same for callers that report the system's error themselves: the errno of the failing
// step, or no error.
[[nodiscard]] std::error_code ensure_private_directory_code(std::filesystem::path const& directory);

// Opens `file` with `flags` | O_CREAT | O_CLOEXEC, created 0600, and tightens an existing file
// to 0600. The descriptor, or the error of the open.
[[nodiscard]] Result<int> open_private_file(std::filesystem::path const& file, int flags);

// Tightens an existing file to 0600; a missing one is left missing.
void make_file_private(std::filesystem::path const& file);

} // namespace tarvex

#pragma once
// Safe unpacking of gzip-compressed tar archives, held in memory or read from a file, and of zip
// archive files (libarchive stays in the .cpp). Entries are judged by their tar type flag (a
// zip's by the mode it records), by a table each installer gives; only regular files and
// directories are written (and, where the caller allows them, symbolic links that stay in their
// own folder), every entry path must stay inside the target directory, and the number of entries
// and the declared bytes are bounded. Names are read as UTF-8 whatever the process locale.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// What splitting does with "." as the very first segment: refuse the path, or drop it as
// everywhere else ("./bin/node" as archivers write it).
enum class LeadingDot : std::uint8_t { Refuse, Drop };

// Splits a relative path on "/" and "\" alike; empty and "." segments are dropped. None when the
// path is rooted (a leading separator, hence also "\\server\share"), starts with a drive prefix
// ("C:", "c:x"), holds ".." anywhere, or starts with "." under LeadingDot::Refuse. The segments
// may be empty (the path was "." or "./").
[[nodiscard]] std::optional<std::vector<std::string>> split_portable_relative_path(std::string_view text,
                                                                                   LeadingDot leading_dot);

// A plain relative path: not empty, splits under LeadingDot::Refuse into at least one segment.
[[nodiscard]] bool is_safe_relative_path(std::string_view text);

enum class ArchiveFault : std::uint8_t {
    Unreadable,            // no archive to read: not gzip (or zip), no tar in the gzip, bytes after the gzip stream
    EntryInvalid,          // the next entry could not be read (damaged data, bad header)
    EntryLimitExceeded,    // more entries than the limit
    EntryTypeUnsafe,       // a type flag the rules refuse (links, devices, FIFOs, sparse, "7", "g", ...)
    PathInvalid,           // the entry's path is not UTF-8
    PathTraversal,         // rooted, drive-prefixed or ".." path
    DuplicatePath,         // two entries with the same path ("\" and "/" alike), as the rules see it
    EntrySizeInvalid,      // a file entry without a readable size
    SizeOverflow,          // the running total of declared sizes overflowed
    ExtractedSizeExceeded, // the running total of declared sizes (and of what decodes after a tar's end) passed the limit
    DirectoryCreateFailed, // a directory entry's directory could not be created
    ParentCreateFailed,    // a file entry's parent directory could not be created
    UnpackFailed,          // a file could not be written (or its data was cut short)
    LinkTargetMissing,     // a symbolic link without a target
    LinkUnsafe,            // a link target that is absolute or leaves the link's own folder
    ThroughLink,           // an entry whose path goes through a link the archive made
    EntrySizeMismatch,     // in memory: an entry's data is not as long as its declared size
};

// Which links an archive may hold: none, or symbolic links whose target, joined to the link's
// own folder, is made of plain names only (no "." or ".." anywhere, not rooted), so a link points
// only to its folder or below it. Nothing is ever written through such a link.
enum class ArchiveLinks : std::uint8_t { Refuse, ConfinedSymlinks };

// What an installer does with an entry of one kind: write it, pass over it (it counts toward
// no limit but the bytes: its data is decoded to pass it), or refuse the archive.
enum class EntryAction : std::uint8_t { Unpack, Ignore, Refuse };

// The kinds by the tar header's type flag. Regular files ("0" or NUL) are always written and hard
// links ("1") always refused; symbolic links ("2") follow ArchiveLinks. GNU long-name and
// long-link records and PAX per-entry headers ("L", "K", "x", "X") belong to the entry after
// them; every other record, a PAX global header ("g") included, is an entry of its own.
struct ArchiveEntryTable {
    EntryAction directories = EntryAction::Unpack; // "5"
    EntryAction other = EntryAction::Refuse;       // "3", "4", "6", "7", "D", "N", "S", "g", unknown
};

// A second entry of a path already written: refused (ASCII letter case counting or not), or
// written in the earlier one's place, whatever either is: what stood there goes (a folder with its
// content, a link by itself), but a folder over a folder keeps its content.
enum class RepeatedPaths : std::uint8_t { Refuse, RefuseIgnoringCase, Replace };

// How entry paths, types and links are judged.
struct ArchiveRules {
    LeadingDot leading_dot = LeadingDot::Drop;
    ArchiveLinks links = ArchiveLinks::Refuse;
    ArchiveEntryTable table = {};
    RepeatedPaths repeats = RepeatedPaths::Refuse;
};

struct ArchiveFailure {
    ArchiveFault fault;
    // The underlying error's description for faults that have one; empty otherwise.
    std::string cause;
    // The entry's path as the archive holds it, for faults of one readable entry; empty otherwise.
    std::string path = {};
    // EntryTypeUnsafe: the entry was a symbolic or hard link (not a device, FIFO or sparse file).
    bool link = false;
    // The entry's path as the archive writes it, after the selection's leading segments and
    // prefix (extract_tar_gz_selected) or the skipped segments (read_tar_gz_files); otherwise the
    // whole path. Empty where `path` is.
    std::string relative = {};
};

struct ArchiveLimits {
    std::uint64_t max_entries = 200000;
    // The regular files' declared sizes, and with them what the gzip stream decodes to after
    // the tar's end beyond the padding of one tar record (10240 bytes): that is decoded too, to
    // check the stream.
    std::uint64_t max_total_bytes = std::uint64_t{1} << 31;
    // Regular files; passing it is EntryLimitExceeded, checked before the file is written.
    std::uint64_t max_files = UINT64_MAX;
    // Everything the gzip stream decodes to: every header, the data of every entry, taken or
    // passed over (outside a selection too), and what follows the tar's end. An entry whose data
    // would pass it is ExtractedSizeExceeded before its data is decoded, and so is a stream that
    // passes it on the way. A reader that passes over entries the other limits do not see (a
    // selection of one folder, a repository read whole) gives one; a zip's passed-over entries
    // are never decoded.
    std::uint64_t max_decoded_bytes = UINT64_MAX;
};

// Which entries extract_tar_gz_selected keeps: after `skip_leading` leading segments, which must
// be plain names (an archive's top folder, whatever its name), the path must go on with every
// segment of `prefix`; the rest of the path names the entry under the target.
struct ArchiveSelection {
    std::size_t skip_leading = 0;
    std::vector<std::string> prefix;
    // A symbolic or hard link outside the selection: skipped with the rest, or refusing the archive
    // (EntryTypeUnsafe), for a repository whose every folder must be free of links.
    EntryAction links_elsewhere = EntryAction::Ignore;
};

// Unpacks the archive into target, which must exist (the caller made it), under the default rules
// except that repeated paths are refused ignoring ASCII letter case. Entry paths are normalised
// with split_portable_relative_path (a leading "." dropped) and entries that normalise to nothing
// are skipped but counted, their data with the files'. Files get their data, modification time and
// the installed mode (0755 when the entry's owner may execute it, else 0644: installed_file_mode);
// ownership, set-id and sticky bits and extended attributes are never applied. On failure,
// whatever was written so far stays: removing target is the caller's.
[[nodiscard]] std::expected<void, ArchiveFailure> extract_tar_gz(std::span<std::byte const> archive,
                                                                 std::filesystem::path const& target,
                                                                 ArchiveLimits const& limits = {});

// The same for the selected entries only: every other entry is skipped unread and unchecked,
// whatever its type or path, but for a link where the selection refuses links elsewhere, and
// counts only toward max_decoded_bytes. The other rules and limits hold for the selected
// entries; the selected folder itself maps to target.
// Answers how many entries were selected, ignored ones included (none: the folder is not in the
// archive).
[[nodiscard]] std::expected<std::uint64_t, ArchiveFailure>
extract_tar_gz_selected(std::span<std::byte const> archive, std::filesystem::path const& target,
                        ArchiveSelection const& selection, ArchiveRules const& rules,
                        ArchiveLimits const& limits = {});

// The same for an archive file, read as a stream (a download too large to hold in memory), under
// the given rules.
[[nodiscard]] std::expected<void, ArchiveFailure> extract_tar_gz_file(std::filesystem::path const& archive,
                                                                      std::filesystem::path const& target,
                                                                      ArchiveRules const& rules,
                                                                      ArchiveLimits const& limits = {});

// The same for a zip archive file: its entries, judged by the modes it records, under the same
// rules and limits.
[[nodiscard]] std::expected<void, ArchiveFailure> extract_zip_file(std::filesystem::path const& archive,
                                                                   std::filesystem::path const& target,
                                                                   ArchiveRules const& rules,
                                                                   ArchiveLimits const& limits = {});

// An archive read into memory: path to the file's bytes.
using ArchiveFiles = std::map<std::string, std::string>;

// Reads the regular files of the archive into memory, keyed by their path after `skip_leading`
// leading segments (an archive's top folder, whatever its name), the segments joined by "/".
// Keys are exact: names that differ only in letter case are two files, and a later entry of the
// same path replaces the earlier one. Links fail with EntryTypeUnsafe; only type flag "0" or NUL
// is a regular file, every other entry (directories, devices, FIFOs, sparse files, "7", "g", ...)
// and entries with nothing left after the skipped segments are passed over.
// Paths are refused as extract_tar_gz refuses them. max_files bounds the distinct paths,
// max_total_bytes the declared sizes (of every entry with data, those passed over too, whose
// data is decoded all the same) and the bytes actually inflated for the regular files; a file
// whose data is not its declared size fails with EntrySizeMismatch.
[[nodiscard]] std::expected<ArchiveFiles, ArchiveFailure> read_tar_gz_files(std::span<std::byte const> archive,
                                                                           std::size_t skip_leading,
                                                                           ArchiveLimits const& limits = {});

} // namespace tarvex

#include "core/archive.hpp"

#include "core/error.hpp"
#include "core/scope_guard.hpp"
#include "core/text.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarvex {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string os_error_text(int error_number) { return AppError::io_from_errno(error_number).message(); }

std::string archive_error_text(struct archive* reader) {
    char const* text = archive_error_string(reader);
    return text != nullptr ? std::string{text} : std::string{"unknown archive error"};
}

ArchiveFailure failure(ArchiveFault fault, std::string cause = {}) { return ArchiveFailure{fault, std::move(cause)}; }

// Writes one regular file's data as it streams by; the file must not exist yet.
std::expected<void, ArchiveFailure> write_file_entry(struct archive* reader, struct archive_entry* entry,
                                                     std::filesystem::path const& destination) {
    auto const mode = static_cast<mode_t>(archive_entry_perm(entry)) & 0755;
    int const fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return std::unexpected(failure(ArchiveFault::UnpackFailed, os_error_text(errno)));
    }
    ScopeGuard close_file{[fd] { ::close(fd); }};
    void const* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written_end = 0;
    for (;;) {
        int const status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status != ARCHIVE_OK) {
            return std::unexpected(failure(ArchiveFault::UnpackFailed, archive_error_text(reader)));
        }
        auto const* bytes = static_cast<char const*>(block);
        std::size_t done = 0;
        while (done < size) {
            ssize_t const n = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::unexpected(failure(ArchiveFault::UnpackFailed, os_error_text(errno)));
            }
            done += static_cast<std::size_t>(n);
        }
        written_end = offset + static_cast<la_int64_t>(size);
    }
    // A file whose trailing bytes were holes still gets its declared length.
    if (written_end < archive_entry_size(entry) && ::ftruncate(fd, static_cast<off_t>(archive_entry_size(entry))) != 0) {
        return std::unexpected(failure(ArchiveFault::UnpackFailed, os_error_text(errno)));
    }
    // The open mode went through the umask; the masked bits are what the entry asked for.
    if (::fchmod(fd, mode) != 0) {
        return std::unexpected(failure(ArchiveFault::UnpackFailed, os_error_text(errno)));
    }
    if (archive_entry_mtime_is_set(entry) != 0) {
        timespec const times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(archive_entry_mtime(entry)), archive_entry_mtime_nsec(entry)}};
        if (::futimens(fd, times) != 0) {
            return std::unexpected(failure(ArchiveFault::UnpackFailed, os_error_text(errno)));
        }
    }
    close_file.release();
    if (::close(fd) != 0) {
        return std::unexpected(failure(ArchiveFault::UnpackFailed, os_error_text(errno)));
    }
    return {};
}

} // namespace

std::optional<std::vector<std::string>> split_portable_relative_path(std::string_view text, LeadingDot leading_dot) {
    if (!text.empty() && is_separator(text.front())) {
        return std::nullopt;
    }
    if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
        return std::nullopt;
    }
    std::vector<std::string> segments;
    bool first = true;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_separator(text[end])) {
            ++end;
        }
        std::string_view const segment = text.substr(start, end - start);
        if (segment == "..") {
            return std::nullopt;
        }
        if (segment == "." && first && leading_dot == LeadingDot::Refuse) {
            return std::nullopt;
        }
        if (!segment.empty() && segment != ".") {
            segments.emplace_back(segment);
        }
        first = false;
        start = end + 1;
    }
    return segments;
}

bool is_safe_relative_path(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    auto const segments = split_portable_relative_path(text, LeadingDot::Refuse);
    return segments.has_value() && !segments->empty();
}

namespace {

// Where a selected entry's path goes on after the skipped segments and the prefix; none when the
// entry is not selected. Split on "/" only, as tar writes paths; empty and "." segments after the
// first are dropped.
std::optional<std::string_view> selected_rest(std::string_view path, ArchiveSelection const& selection) {
    if (path.starts_with('/')) {
        return std::nullopt;
    }
    std::size_t at = 0;
    std::size_t seen = 0;
    std::size_t const wanted = selection.skip_leading + selection.prefix.size();
    while (seen < wanted) {
        while (at < path.size() && path[at] == '/') {
            ++at;
        }
        if (at >= path.size()) {
            return std::nullopt;
        }
        auto end = path.find('/', at);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view const segment = path.substr(at, end - at);
        at = end;
        if (segment == "." && seen > 0) {
            continue;
        }
        if (seen < selection.skip_leading) {
            bool const drive = segment.size() >= 2 && is_ascii_letter(segment[0]) && segment[1] == ':';
            if (segment == "." || segment == ".." || drive) {
                return std::nullopt;
            }
        } else if (segment != selection.prefix[seen - selection.skip_leading]) {
            return std::nullopt;
        }
        ++seen;
    }
    while (at < path.size() && path[at] == '/') {
        ++at;
    }
    return path.substr(at);
}

// A link target that, read from the link's folder (`folder`, the entry's plain segments), stays
// in it: not rooted, no drive prefix, and only plain names ("." and ".." refused anywhere).
bool link_target_confined(std::string_view target) {
    if (target.empty() || is_separator(target.front())) {
        return false;
    }
    if (target.size() >= 2 && is_ascii_letter(target[0]) && target[1] == ':') {
        return false;
    }
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t end = start;
        while (end < target.size() && !is_separator(target[end])) {
            ++end;
        }
        std::string_view const segment = target.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

inline constexpr std::size_t file_read_block_bytes = 256 * 1024;

// A symbolic or hard link, whatever the rules make of it.
bool is_link_entry(struct archive_entry* entry) {
    return archive_entry_filetype(entry) == AE_IFLNK || archive_entry_hardlink(entry) != nullptr ||
           archive_entry_symlink(entry) != nullptr;
}

// The calling thread reads character data as UTF-8 while this lives: the tar reader turns names
// into the locale's encoding, which in the C locale fails for any name beyond ASCII.
class Utf8CharacterType {
public:
    Utf8CharacterType() {
        locale_t const base = ::duplocale(::uselocale(locale_t{}));
        if (base == locale_t{}) {
            return;
        }
        made_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", base);
        if (made_ == locale_t{}) {
            ::freelocale(base);
            return;
        }
        previous_ = ::uselocale(made_);
    }
    ~Utf8CharacterType() {
        if (made_ != locale_t{}) {
            ::uselocale(previous_);
            ::freelocale(made_);
        }
    }
    Utf8CharacterType(Utf8CharacterType const&) = delete;
    Utf8CharacterType& operator=(Utf8CharacterType const&) = delete;

private:
    locale_t made_{};
    locale_t previous_{};
};

inline constexpr std::size_t tar_block = 512;

// The tar header's own type flags that the tar reader folds into the entry after them.
bool belongs_to_next_entry(char flag) { return flag == 'x' || flag == 'X' || flag == 'L' || flag == 'K'; }
// Records the tar reader also folds, though each is an entry of its own.
bool folded_entry(char flag) { return flag == 'g' || flag == 'A' || flag == 'V'; }

// A header's size field: octal digits after optional spaces, or base-256 (GNU); none when it
// does not fit in 63 bits.
std::optional<std::uint64_t> header_size(char const* header) {
    auto const* field = reinterpret_cast<unsigned char const*>(header + 124);
    std::uint64_t value = 0;
    if ((field[0] & 0x80) != 0) {
        for (std::size_t i = 1; i < 12; ++i) {
            if (value >> 55 != 0) {
                return std::nullopt;
            }
            value = (value << 8) | field[i];
        }
        return (field[0] & 0x7f) == 0 ? std::optional{value} : std::nullopt;
    }
    std::size_t i = 0;
    while (i < 12 && field[i] == ' ') {
        ++i;
    }
    for (; i < 12 && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (value >> 60 != 0) {
            return std::nullopt;
        }
        value = (value << 3) | (field[i] - '0');
    }
    return value;
}

// A header's own name: the ustar prefix and name fields.
std::string header_name(char const* header) {
    std::string name(header, ::strnlen(header, 100));
    if (std::memcmp(header + 257, "ustar\0", 6) == 0 && header[345] != '\0') {
        return std::string(header + 345, ::strnlen(header + 345, 155)) + "/" + name;
    }
    return name;
}

// The decompressed tar stream between the gzip reader and the tar reader, kept from where the tar
// reader may still read, so that each entry's headers can be read again: libarchive gives an
// entry's kind from its own mapping (an unknown flag becomes a regular file, a global header is
// skipped), while the rules judge the type flag itself.
struct TarTee {
    struct archive* gzip = nullptr;
    struct archive* tar = nullptr;
    std::string kept;              // the stream from kept_start to chunk_start
    std::uint64_t kept_start = 0;
    char const* chunk = nullptr;   // the gzip reader's last block, not copied yet
    std::uint64_t chunk_start = 0;
    std::uint64_t end = 0;
    // While a header is read, everything from where it starts is kept; otherwise from where the
    // tar reader has consumed to.
    bool in_header = true;
    std::uint64_t header_start = 0;

    void keep_from(std::uint64_t low) {
        low = std::clamp(low, kept_start, end);
        kept.erase(0, static_cast<std::size_t>(std::min<std::uint64_t>(low - kept_start, kept.size())));
        std::uint64_t const from = std::max(low, chunk_start);
        if (from < end) {
            kept.append(chunk + (from - chunk_start), static_cast<std::size_t>(end - from));
        }
        kept_start = low;
        chunk = nullptr;
        chunk_start = end;
    }
    // Copies n bytes of the stream at `at`; false when they are not held.
    bool read(std::uint64_t at, char* out, std::size_t n) const {
        if (at < kept_start || at + n > end) {
            return false;
        }
        for (std::size_t done = 0; done < n; ++done) {
            std::uint64_t const offset = at + done;
            out[done] = offset < chunk_start ? kept[static_cast<std::size_t>(offset - kept_start)]
                                             : chunk[offset - chunk_start];
        }
        return true;
    }
};

la_ssize_t tee_read(struct archive* tar, void* client, void const** buffer) {
    auto& tee = *static_cast<TarTee*>(client);
    la_int64_t const consumed = tee.in_header ? -1 : archive_filter_bytes(tar, 0);
    tee.keep_from(consumed < 0 ? tee.header_start : static_cast<std::uint64_t>(consumed));
    for (;;) {
        void const* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int const status = archive_read_data_block(tee.gzip, &block, &size, &offset);
        if (status == ARCHIVE_EOF) {
            return 0;
        }
        if (status != ARCHIVE_OK) {
            archive_set_error(tar, EIO, "%s", archive_error_text(tee.gzip).c_str());
            return -1;
        }
        if (size == 0) {
            continue;
        }
        tee.chunk = static_cast<char const*>(block);
        tee.chunk_start = tee.end;
        tee.end += size;
        *buffer = block;
        return static_cast<la_ssize_t>(size);
    }
}

// How a record's type flag reads, after the tar reader's own view of the entry is checked to
// agree with it.
enum class EntryKind : std::uint8_t { File, Directory, Symlink, HardLink, Other };

// One entry: a record that the tar reader gave (`entry` set), or a folded record of its own
// kind ("g", ...), which has only its own name.
struct TarItem {
    struct archive_entry* entry = nullptr;
    std::string_view path;
    EntryKind kind = EntryKind::Other;
    bool link = false; // a symbolic or hard link, whatever its flag
};

EntryKind entry_kind(struct archive_entry* entry, char flag) {
    auto const type = archive_entry_filetype(entry);
    bool const plain = archive_entry_hardlink(entry) == nullptr && archive_entry_sparse_count(entry) == 0;
    switch (flag) {
    case '0':
    case '\0':
        // A regular file named with a trailing "/" is read as a directory, as old writers meant.
        if (type == AE_IFDIR && plain) {
            return EntryKind::Directory;
        }
        return type == AE_IFREG && plain && archive_entry_symlink(entry) == nullptr ? EntryKind::File : EntryKind::Other;
    case '5': return type == AE_IFDIR && plain ? EntryKind::Directory : EntryKind::Other;
    case '2': return type == AE_IFLNK && plain ? EntryKind::Symlink : EntryKind::Other;
    case '1': return EntryKind::HardLink;
    default: return EntryKind::Other;
    }
}

// A gzip tar reader over the source `open` attaches to, that reads names as UTF-8 and each
// entry's type flag from its header.
class TarStream {
public:
    template <class Open>
    static std::expected<std::unique_ptr<TarStream>, ArchiveFailure> open(Open open) {
        std::unique_ptr<TarStream> stream(new TarStream);
        stream->gzip_.reset(archive_read_new());
        stream->tar_.reset(archive_read_new());
        if (!stream->gzip_ || !stream->tar_) {
            return std::unexpected(failure(ArchiveFault::EntryInvalid, "cannot allocate the archive reader"));
        }
        struct archive* const gzip = stream->gzip_.get();
        archive_read_support_filter_gzip(gzip);
        archive_read_support_format_raw(gzip);
        struct archive_entry* whole = nullptr;
        if (open(gzip) != ARCHIVE_OK || archive_read_next_header(gzip, &whole) != ARCHIVE_OK) {
            return std::unexpected(failure(ArchiveFault::EntryInvalid, archive_error_text(gzip)));
        }
        stream->tee_.gzip = gzip;
        stream->tee_.tar = stream->tar_.get();
        archive_read_support_format_tar(stream->tar_.get());
        if (archive_read_open(stream->tar_.get(), &stream->tee_, nullptr, &tee_read, nullptr) != ARCHIVE_OK) {
            return std::unexpected(failure(ArchiveFault::EntryInvalid, archive_error_text(stream->tar_.get())));
        }
        return stream;
    }

    struct archive* reader() const { return tar_.get(); }

    // The next entry, its path checked to be UTF-8; none at the end of the archive.
    std::expected<std::optional<TarItem>, ArchiveFailure> next() {
        if (!pending_.empty()) {
            folded_ = std::move(pending_.front());
            pending_.erase(pending_.begin());
            return TarItem{nullptr, folded_, EntryKind::Other, false};
        }
        if (waiting_) {
            waiting_ = false;
            return *std::exchange(item_, std::nullopt);
        }
        if (at_end_) {
            return std::nullopt;
        }
        struct archive* const tar = tar_.get();
        if (started_ && archive_read_data_skip(tar) != ARCHIVE_OK) {
            return std::unexpected(failure(ArchiveFault::EntryInvalid, archive_error_text(tar)));
        }
        la_int64_t const consumed = archive_filter_bytes(tar, 0);
        tee_.header_start = consumed < 0 ? tee_.kept_start : static_cast<std::uint64_t>(consumed);
        tee_.in_header = true;
        struct archive_entry* entry = nullptr;
        int const status = archive_read_next_header(tar, &entry);
        started_ = true;
        if (status == ARCHIVE_EOF) {
            at_end_ = true;
            if (auto read = read_headers(true, nullptr); !read) {
                return std::unexpected(std::move(read).error());
            }
            return next();
        }
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            return std::unexpected(failure(ArchiveFault::EntryInvalid, archive_error_text(tar)));
        }
        char const* raw_path = archive_entry_pathname(entry);
        std::string_view const path = raw_path != nullptr ? std::string_view{raw_path} : std::string_view{};
        if (raw_path == nullptr || !is_valid_utf8(path)) {
            std::string cause = status == ARCHIVE_WARN ? archive_error_text(tar) : "the entry's path is not valid UTF-8";
            return std::unexpected(ArchiveFailure{ArchiveFault::PathInvalid, std::move(cause), {}});
        }
        if (status != ARCHIVE_OK) {
            // Other warnings (an unknown PAX keyword, say) are faults too: nothing half-understood is read.
            return std::unexpected(failure(ArchiveFault::EntryInvalid, archive_error_text(tar)));
        }
        char flag = 0;
        if (auto read = read_headers(false, &flag); !read) {
            return std::unexpected(std::move(read).error());
        }
        TarItem item{entry, path, entry_kind(entry, flag), is_link_entry(entry) || flag == '1' || flag == '2'};
        if (!pending_.empty()) {
            item_ = item;
            waiting_ = true;
            return next();
        }
        return item;
    }

private:
    TarStream() = default;

    // Reads again the headers from where the last one started: the records folded into the entry,
    // then the entry's own header, whose flag is stored in `flag`; at the end of the archive, the
    // folded records before it. Records of their own are queued as entries.
    std::expected<void, ArchiveFailure> read_headers(bool at_end, char* flag) {
        std::uint64_t at = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_read_header_position(tar_.get()), 0));
        char header[tar_block];
        // The tar reader allows 32 records in one entry's headers.
        for (int record = 0; record < 40; ++record) {
            if (!tee_.read(at, header, tar_block)) {
                if (at_end) {
                    break;
                }
                return std::unexpected(failure(ArchiveFault::EntryInvalid, "the entry's header cannot be read again"));
            }
            if (std::all_of(header, header + tar_block, [](char c) { return c == '\0'; })) {
                if (at_end) {
                    break;
                }
                return std::unexpected(failure(ArchiveFault::EntryInvalid, "the entry's header cannot be read again"));
            }
            char const type = header[156];
            if (!belongs_to_next_entry(type) && !folded_entry(type)) {
                if (at_end) {
                    break;
                }
                *flag = type;
                tee_.in_header = false;
                return {};
            }
            if (folded_entry(type)) {
                pending_.push_back(header_name(header));
            }
            auto const size = header_size(header);
            if (!size) {
                return std::unexpected(failure(ArchiveFault::EntryInvalid, "a header's size cannot be read"));
            }
            // The tar reader skips a volume header's data-less block only.
            at += tar_block + (type == 'V' ? 0 : (*size + tar_block - 1) / tar_block * tar_block);
        }
        if (!at_end) {
            return std::unexpected(failure(ArchiveFault::EntryInvalid, "the entry's header cannot be read again"));
        }
        tee_.in_header = false;
        return {};
    }

    using Reader = std::unique_ptr<struct archive, int (*)(struct archive*)>;
    Utf8CharacterType character_type_;
    Reader gzip_{nullptr, &archive_read_free};
    Reader tar_{nullptr, &archive_read_free};
    TarTee tee_;
    std::vector<std::string> pending_; // names of folded records of their own, in order
    std::string folded_;
    std::optional<TarItem> item_;
    bool waiting_ = false;
    bool started_ = false;
    bool at_end_ = false;
};

// A zip reader over the file `open` attaches to, with the tar stream's view of each entry. A zip
// has no type flags: an entry's kind is the mode its central directory records.
class ZipStream {
public:
    template <class Open>
    static std::expected<std::unique_ptr<ZipStream>, ArchiveFailure> open(Open open) {
        std::unique_ptr<ZipStream> stream(new ZipStream);
        stream->zip_.reset(archive_read_new());
        if (!stream->zip_) {
            return std::unexpected(failure(ArchiveFault::EntryInvalid, "cannot allocate the archive reader"));
        }
        archive_read_support_format_zip(stream->zip_.get());
        if (open(stream->zip_.get()) != ARCHIVE_OK) {
            return std::unexpected(failure(ArchiveFault::EntryInvalid, archive_error_text(stream->zip_.get())));
        }
        return stream;
    }

    struct archive* reader() const { return zip_.get(); }

    // The next entry, its path checked to be UTF-8; none at the end of the archive.
    std::expected<std::optional<TarItem>, ArchiveFailure> next() {
        struct archive* const zip = zip_.get();
        struct archive_entry* entry = nullptr;
        int const status = archive_read_next_header(zip, &entry);
        if (status == ARCHIVE_EOF) {
            return std::nullopt;
        }
        char const* raw_path = status == ARCHIVE_OK ? archive_entry_pathname(entry) : nullptr;
        std::string_view const path = raw_path != nullptr ? std::string_view{raw_path} : std::string_view{};
        if (status == ARCHIVE_WARN || (status == ARCHIVE_OK && (raw_path == nullptr || !is_valid_utf8(path)))) {
            std::string cause = status == ARCHIVE_WARN ? archive_error_text(zip) : "the entry's path is not valid UTF-8";
            return std::unexpected(ArchiveFailure{ArchiveFault::PathInvalid, std::move(cause), {}});
        }
        if (status != ARCHIVE_OK) {
            return std::unexpected(failure(ArchiveFault::EntryInvalid, archive_error_text(zip)));
        }
        bool const plain = archive_entry_hardlink(entry) == nullptr && archive_entry_sparse_count(entry) == 0;
        EntryKind kind = EntryKind::Other;
        switch (archive_entry_filetype(entry)) {
        case AE_IFREG: kind = plain && archive_entry_symlink(entry) == nullptr ? EntryKind::File : EntryKind::Other; break;
        case AE_IFDIR: kind = plain ? EntryKind::Directory : EntryKind::Other; break;
        case AE_IFLNK: kind = plain ? EntryKind::Symlink : EntryKind::Other; break;
        default: break;
        }
        return TarItem{entry, path, kind, is_link_entry(entry)};
    }

private:
    ZipStream() = default;

    Utf8CharacterType character_type_;
    std::unique_ptr<struct archive, int (*)(struct archive*)> zip_{nullptr, &archive_read_free};
};

// What the rules do with an entry of this kind.
EntryAction entry_action(EntryKind kind, ArchiveRules const& rules) {
    switch (kind) {
    case EntryKind::File: return EntryAction::Unpack;
    case EntryKind::Directory: return rules.table.directories;
    case EntryKind::Symlink: return rules.links == ArchiveLinks::ConfinedSymlinks ? EntryAction::Unpack : EntryAction::Refuse;
    case EntryKind::HardLink: return EntryAction::Refuse;
    case EntryKind::Other: break;
    }
    return rules.table.other;
}

// The steps shared by every form: `open` attaches the source to the reader, `select` answers the
// path under target of an entry to keep, or none to skip it unread.
template <class Stream, class Open, class Select>
std::expected<std::uint64_t, ArchiveFailure> extract_entries(Open open, std::filesystem::path const& target,
                                                             ArchiveRules const& rules, ArchiveLimits const& limits,
                                                             Select select,
                                                             EntryAction links_elsewhere = EntryAction::Ignore) {
    auto opened = Stream::open(open);
    if (!opened) {
        return std::unexpected(std::move(opened).error());
    }
    Stream& stream = **opened;
    struct archive* const reader = stream.reader();
    std::unordered_set<std::string> link_keys;

    std::uint64_t selected = 0;
    std::uint64_t entries = 0;
    std::uint64_t files = 0;
    std::uint64_t total = 0;
    std::unordered_set<std::string> keys;
    std::unordered_set<std::string> file_keys; // exact paths of the files written
    for (;;) {
        auto next = stream.next();
        if (!next) {
            return std::unexpected(std::move(next).error());
        }
        if (!*next) {
            return selected;
        }
        TarItem const item = **next;
        std::string_view const path = item.path;
        std::optional<std::string_view> const kept = select(path);
        if (!kept) {
            if (item.link && links_elsewhere == EntryAction::Refuse) {
                return std::unexpected(
                    ArchiveFailure{ArchiveFault::EntryTypeUnsafe, {}, std::string(path), true, std::string(path)});
            }
            continue;
        }
        ++selected;
        auto const fail = [&](ArchiveFault fault, std::string cause = {}) {
            return std::unexpected(ArchiveFailure{fault, std::move(cause), std::string(path), false, std::string(*kept)});
        };
        EntryAction const action = entry_action(item.kind, rules);
        if (action == EntryAction::Ignore) {
            continue;
        }
        if (++entries > limits.max_entries) {
            return fail(ArchiveFault::EntryLimitExceeded);
        }
        if (action == EntryAction::Refuse) {
            auto unsafe = fail(ArchiveFault::EntryTypeUnsafe);
            unsafe.error().link = item.link;
            return unsafe;
        }
        struct archive_entry* const entry = item.entry;
        bool const is_link = item.kind == EntryKind::Symlink;
        bool const is_directory = item.kind == EntryKind::Directory;
        auto const segments = split_portable_relative_path(*kept, rules.leading_dot);
        if (!segments) {
            return fail(ArchiveFault::PathTraversal);
        }
        if (segments->empty()) {
            if (is_link) {
                return fail(ArchiveFault::PathTraversal);
            }
            continue; // the target folder itself, which the caller made
        }
        std::string key;
        std::filesystem::path destination = target;
        for (auto const& segment : *segments) {
            if (!key.empty()) {
                // Every folder above the entry must be a real one: a link the archive made
                // could point anywhere its target says, and nothing is written through one.
                // Letter case is ignored here, in case the target folder's file system ignores it.
                if (link_keys.contains(ascii_lowercase(key))) {
                    return fail(ArchiveFault::ThroughLink);
                }
                key += '/';
            }
            key += segment;
            destination /= segment;
        }
        bool const is_file = !is_link && !is_directory;
        if (!keys.insert(rules.repeats == RepeatedPaths::RefuseIgnoringCase ? ascii_lowercase(key) : key).second) {
            if (rules.repeats != RepeatedPaths::Replace || !is_file || !file_keys.contains(key)) {
                return fail(ArchiveFault::DuplicatePath);
            }
            // The later file takes the earlier one's place; nothing is written into the old one.
            if (::unlink(destination.c_str()) != 0 && errno != ENOENT) {
                return fail(ArchiveFault::UnpackFailed, os_error_text(errno));
            }
        }
        std::error_code ec;
        if (is_link) {
            char const* raw_target = archive_entry_symlink(entry);
            if (raw_target == nullptr || *raw_target == '\0') {
                return fail(ArchiveFault::LinkTargetMissing);
            }
            if (!is_valid_utf8(raw_target) || !link_target_confined(raw_target)) {
                return fail(ArchiveFault::LinkUnsafe);
            }
            std::filesystem::create_directories(destination.parent_path(), ec);
            if (ec) {
                return fail(ArchiveFault::ParentCreateFailed, os_error_text(ec.value()));
            }
            if (::symlink(raw_target, destination.c_str()) != 0) {
                return fail(ArchiveFault::UnpackFailed, os_error_text(errno));
            }
            link_keys.insert(ascii_lowercase(key));
            continue;
        }
        if (is_directory) {
            std::filesystem::create_directories(destination, ec);
            if (ec) {
                return fail(ArchiveFault::DirectoryCreateFailed, os_error_text(ec.value()));
            }
            continue;
        }
        if (++files > limits.max_files) {
            return fail(ArchiveFault::EntryLimitExceeded);
        }
        if (archive_entry_size_is_set(entry) == 0 || archive_entry_size(entry) < 0) {
            return fail(ArchiveFault::EntrySizeInvalid, "the entry declares no size");
        }
        auto const size = static_cast<std::uint64_t>(archive_entry_size(entry));
        if (total > UINT64_MAX - size) {
            return fail(ArchiveFault::SizeOverflow);
        }
        total += size;
        if (total > limits.max_total_bytes) {
            return fail(ArchiveFault::ExtractedSizeExceeded);
        }
        std::filesystem::create_directories(destination.parent_path(), ec);
        if (ec) {
            return fail(ArchiveFault::ParentCreateFailed, os_error_text(ec.value()));
        }
        if (auto written = write_file_entry(reader, entry, destination); !written) {
            return fail(written.error().fault, std::move(written.error().cause));
        }
        file_keys.insert(key);
    }
}

} // namespace

namespace {

auto from_memory(std::span<std::byte const> archive) {
    return [archive](struct archive* reader) { return archive_read_open_memory(reader, archive.data(), archive.size()); };
}

std::optional<std::string_view> every_entry(std::string_view path) { return path; }

} // namespace

std::expected<void, ArchiveFailure> extract_tar_gz(std::span<std::byte const> archive,
                                                   std::filesystem::path const& target, ArchiveLimits const& limits) {
    // Its archives come from a platform whose file systems ignore letter case.
    ArchiveRules const rules{.repeats = RepeatedPaths::RefuseIgnoringCase};
    auto extracted = extract_entries<TarStream>(from_memory(archive), target, rules, limits, &every_entry);
    if (!extracted) {
        return std::unexpected(std::move(extracted).error());
    }
    return {};
}

namespace {

// Every entry of an archive file, read by name as it streams by. A zip reader opened so seeks to
// its central directory, which holds the entries' modes and the sizes a streamed read may lack.
template <class Stream>
std::expected<void, ArchiveFailure> extract_file(std::filesystem::path const& archive, std::filesystem::path const& target,
                                                 ArchiveRules const& rules, ArchiveLimits const& limits) {
    auto open = [&archive](struct archive* reader) {
        return archive_read_open_filename(reader, archive.c_str(), file_read_block_bytes);
    };
    auto extracted = extract_entries<Stream>(open, target, rules, limits, &every_entry);
    if (!extracted) {
        return std::unexpected(std::move(extracted).error());
    }
    return {};
}

} // namespace

std::expected<void, ArchiveFailure> extract_tar_gz_file(std::filesystem::path const& archive,
                                                        std::filesystem::path const& target, ArchiveRules const& rules,
                                                        ArchiveLimits const& limits) {
    return extract_file<TarStream>(archive, target, rules, limits);
}

std::expected<void, ArchiveFailure> extract_zip_file(std::filesystem::path const& archive,
                                                     std::filesystem::path const& target, ArchiveRules const& rules,
                                                     ArchiveLimits const& limits) {
    return extract_file<ZipStream>(archive, target, rules, limits);
}

std::expected<std::uint64_t, ArchiveFailure> extract_tar_gz_selected(std::span<std::byte const> archive,
                                                                     std::filesystem::path const& target,
                                                                     ArchiveSelection const& selection,
                                                                     ArchiveRules const& rules,
                                                                     ArchiveLimits const& limits) {
    return extract_entries<TarStream>(
        from_memory(archive), target, rules, limits,
        [&selection](std::string_view path) { return selected_rest(path, selection); }, selection.links_elsewhere);
}

std::expected<ArchiveFiles, ArchiveFailure> read_tar_gz_files(std::span<std::byte const> archive, std::size_t skip_leading,
                                                             ArchiveLimits const& limits) {
    auto opened = TarStream::open(from_memory(archive));
    if (!opened) {
        return std::unexpected(std::move(opened).error());
    }
    TarStream& stream = **opened;
    struct archive* const reader = stream.reader();
    ArchiveSelection const selection{skip_leading, {}};
    ArchiveFiles files;
    std::uint64_t entries = 0;
    std::uint64_t declared_total = 0;
    std::uint64_t inflated_total = 0;
    for (;;) {
        auto next = stream.next();
        if (!next) {
            return std::unexpected(std::move(next).error());
        }
        if (!*next) {
            return files;
        }
        TarItem const item = **next;
        struct archive_entry* const entry = item.entry;
        std::string_view const path = item.path;
        auto const rest = selected_rest(path, selection);
        auto const fail = [&](ArchiveFault fault, std::string cause = {}) {
            return std::unexpected(
                ArchiveFailure{fault, std::move(cause), std::string(path), false, std::string(rest.value_or(path))});
        };
        if (++entries > limits.max_entries) {
            return fail(ArchiveFault::EntryLimitExceeded);
        }
        if (item.link || item.kind == EntryKind::Symlink || item.kind == EntryKind::HardLink) {
            auto unsafe = fail(ArchiveFault::EntryTypeUnsafe);
            unsafe.error().link = true;
            return unsafe;
        }
        if (item.kind != EntryKind::File) {
            continue;
        }
        if (archive_entry_size_is_set(entry) == 0 || archive_entry_size(entry) < 0) {
            return fail(ArchiveFault::EntrySizeInvalid, "the entry declares no size");
        }
        auto const size = static_cast<std::uint64_t>(archive_entry_size(entry));
        // Counted before the path is looked at: a file whose path is then passed over weighs too.
        if (declared_total > UINT64_MAX - size) {
            return fail(ArchiveFault::SizeOverflow);
        }
        declared_total += size;
        if (declared_total > limits.max_total_bytes) {
            return fail(ArchiveFault::ExtractedSizeExceeded);
        }
        if (!rest) {
            if (path.starts_with('/')) {
                return fail(ArchiveFault::PathTraversal);
            }
            continue; // nothing left after the skipped segments
        }
        auto const segments = split_portable_relative_path(*rest, LeadingDot::Drop);
        if (!segments) {
            return fail(ArchiveFault::PathTraversal);
        }
        if (segments->empty()) {
            continue;
        }
        std::string key;
        for (auto const& segment : *segments) {
            if (!key.empty()) {
                key += '/';
            }
            key += segment;
        }
        std::string data;
        data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, limits.max_total_bytes)) + 1);
        void const* block = nullptr;
        std::size_t block_size = 0;
        la_int64_t offset = 0;
        for (;;) {
            int const read = archive_read_data_block(reader, &block, &block_size, &offset);
            if (read == ARCHIVE_EOF) {
                break;
            }
            if (read != ARCHIVE_OK) {
                return fail(ArchiveFault::UnpackFailed, archive_error_text(reader));
            }
            // The inflated bytes are counted as they come, whatever the header claimed.
            inflated_total += block_size;
            if (data.size() + block_size > size) {
                return fail(ArchiveFault::EntrySizeMismatch);
            }
            if (inflated_total > limits.max_total_bytes) {
                return fail(ArchiveFault::ExtractedSizeExceeded);
            }
            data.append(static_cast<char const*>(block), block_size);
        }
        if (data.size() != size) {
            return fail(ArchiveFault::EntrySizeMismatch);
        }
        files.insert_or_assign(std::move(key), std::move(data));
        if (files.size() > limits.max_files) {
            return fail(ArchiveFault::EntryLimitExceeded);
        }
    }
}

} // namespace tarvex

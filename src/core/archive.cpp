#include "core/archive.hpp"

#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/scope_guard.hpp"
#include "core/text.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cerrno>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarvex {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string os_error_text(int error_number) { return AppError::io_from_errno(error_number).message(); }

std::string archive_error_text(struct archive* reader)
{
    char const* text = archive_error_string(reader);
    return text != nullptr ? std::string{text} : std::string{"unknown archive error"};
}

ArchiveFailure failure(ArchiveFault fault, std::string cause = {}) { return ArchiveFailure{fault, std::move(cause)}; }

// Writes one regular file's data as it streams by; the file must not exist yet.
std::expected<void, ArchiveFailure> write_file_entry(struct archive* reader, struct archive_entry* entry,
                                                     std::filesystem::path const& destination)
{
    auto const mode = static_cast<mode_t>(installed_file_mode(archive_entry_perm(entry)));
    int const fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return std::unexpected(failure(ArchiveFault::UnpackFailed, os_error_text(errno)));
    ScopeGuard close_file{[fd] { ::close(fd); }};
    void const* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written_end = 0;
    for (;;) {
        int const status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            return std::unexpected(failure(ArchiveFault::UnpackFailed, archive_error_text(reader)));
        // What a reader decodes past the declared size (a zip's deflate stream may run on) is
        // never written.
        auto const declared = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
        if (offset < 0 || static_cast<std::uint64_t>(offset) + size > declared)
            return std::unexpected(
                failure(ArchiveFault::EntrySizeMismatch, "the entry's data is longer than its declared size"));
        auto const* bytes = static_cast<char const*>(block);
        std::size_t done = 0;
        while (done < size) {
            ssize_t const n = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(failure(ArchiveFault::UnpackFailed, os_error_text(errno)));
            }
            done += static_cast<std::size_t>(n);
        }
        written_end = offset + static_cast<la_int64_t>(size);
    }
    // A file whose trailing bytes were holes still gets its declared length.
    if (written_end < archive_entry_size(entry) && ::ftruncate(fd, static_cast<off_t>(archive_entry_size(entry))) != 0)
        return std::unexpected(failure(ArchiveFault::UnpackFailed, os_error_text(errno)));
    // The open mode went through the umask; the file gets the installed mode whatever it is.
    if (::fchmod(fd, mode) != 0)
        return std::unexpected(failure(ArchiveFault::UnpackFailed, os_error_text(errno)));
    if (archive_entry_mtime_is_set(entry) != 0) {
        timespec const times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(archive_entry_mtime(entry)), archive_entry_mtime_nsec(entry)}};
        if (::futimens(fd, times) != 0)
            return std::unexpected(failure(ArchiveFault::UnpackFailed, os_error_text(errno)));
    }
    close_file.release();
    if (::close(fd) != 0)
        return std::unexpected(failure(ArchiveFault::UnpackFailed, os_error_text(errno)));
    return {};
}

} // namespace

std::optional<std::vector<std::string>> split_portable_relative_path(std::string_view text, LeadingDot leading_dot)
{
    if (!text.empty() && is_separator(text.front()))
        return std::nullopt;
    if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':')
        return std::nullopt;
    std::vector<std::string> segments;
    bool first = true;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_separator(text[end]))
            ++end;
        std::string_view const segment = text.substr(start, end - start);
        if (segment == "..")
            return std::nullopt;
        if (segment == "." && first && leading_dot == LeadingDot::Refuse)
            return std::nullopt;
        if (!segment.empty() && segment != ".")
            segments.emplace_back(segment);
        first = false;
        start = end + 1;
    }
    return segments;
}

bool is_safe_relative_path(std::string_view text)
{
    if (text.empty())
        return false;
    auto const segments = split_portable_relative_path(text, LeadingDot::Refuse);
    return segments.has_value() && !segments->empty();
}

namespace {

// Where a selected entry's path goes on after the skipped segments and the prefix; none when the
// entry is not selected. Split on "/" only, as tar writes paths; empty and "." segments after the
// first are dropped.
std::optional<std::string_view> selected_rest(std::string_view path, ArchiveSelection const& selection)
{
    if (path.starts_with('/'))
        return std::nullopt;
    std::size_t at = 0;
    std::size_t seen = 0;
    std::size_t const wanted = selection.skip_leading + selection.prefix.size();
    while (seen < wanted) {
        while (at < path.size() && path[at] == '/')
            ++at;
        if (at >= path.size())
            return std::nullopt;
        auto end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view const segment = path.substr(at, end - at);
        at = end;
        if (segment == "." && seen > 0)
            continue;
        if (seen < selection.skip_leading) {
            bool const drive = segment.size() >= 2 && is_ascii_letter(segment[0]) && segment[1] == ':';
            if (segment == "." || segment == ".." || drive)
                return std::nullopt;
        } else if (segment != selection.prefix[seen - selection.skip_leading]) {
            return std::nullopt;
        }
        ++seen;
    }
    while (at < path.size() && path[at] == '/')
        ++at;
    return path.substr(at);
}

// A link target that, read from the link's folder (`folder`, the entry's plain segments), stays
// in it: not rooted, no drive prefix, and only plain names ("." and ".." refused anywhere).
bool link_target_confined(std::string_view target)
{
    if (target.empty() || is_separator(target.front()))
        return false;
    if (target.size() >= 2 && is_ascii_letter(target[0]) && target[1] == ':')
        return false;
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t end = start;
        while (end < target.size() && !is_separator(target[end]))
            ++end;
        std::string_view const segment = target.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        start = end + 1;
    }
    return true;
}

inline constexpr std::size_t file_read_block_bytes = 256 * 1024;

// A symbolic or hard link, whatever the rules make of it.
bool is_link_entry(struct archive_entry* entry)
{
    return archive_entry_filetype(entry) == AE_IFLNK || archive_entry_hardlink(entry) != nullptr ||
           archive_entry_symlink(entry) != nullptr;
}

// The calling thread reads character data as UTF-8 while this lives: the tar reader turns names
// into the locale's encoding, which in the C locale fails for any name beyond ASCII.
class Utf8CharacterType {
public:
    Utf8CharacterType()
    {
        locale_t const base = ::duplocale(::uselocale(locale_t{}));
        if (base == locale_t{})
            return;
        made_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", base);
        if (made_ == locale_t{}) {
            ::freelocale(base);
            return;
        }
        previous_ = ::uselocale(made_);
    }
    ~Utf8CharacterType()
    {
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
// The record GNU tar, bsdtar and Python's tarfile fill their last one to, with zeros.
inline constexpr std::size_t tar_record = 20 * tar_block;

// The tar header's own type flags that the tar reader folds into the entry after them.
bool belongs_to_next_entry(char flag) { return flag == 'x' || flag == 'X' || flag == 'L' || flag == 'K'; }
// Records the tar reader also folds, though each is an entry of its own.
bool folded_entry(char flag) { return flag == 'g' || flag == 'A' || flag == 'V'; }

// A header's size field: octal digits after optional spaces, or base-256 (GNU); none when it
// does not fit in 63 bits.
std::optional<std::uint64_t> header_size(char const* header)
{
    auto const* field = reinterpret_cast<unsigned char const*>(header + 124);
    std::uint64_t value = 0;
    if ((field[0] & 0x80) != 0) {
        for (std::size_t i = 1; i < 12; ++i) {
            if (value >> 55 != 0)
                return std::nullopt;
            value = (value << 8) | field[i];
        }
        return (field[0] & 0x7f) == 0 ? std::optional{value} : std::nullopt;
    }
    std::size_t i = 0;
    while (i < 12 && field[i] == ' ')
        ++i;
    for (; i < 12 && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (value >> 60 != 0)
            return std::nullopt;
        value = (value << 3) | (field[i] - '0');
    }
    return value;
}

// A header's own name: the ustar prefix and name fields.
std::string header_name(char const* header)
{
    std::string name(header, ::strnlen(header, 100));
    if (std::memcmp(header + 257, "ustar\0", 6) == 0 && header[345] != '\0')
        return std::string(header + 345, ::strnlen(header + 345, 155)) + "/" + name;
    return name;
}

// The gzip decoder over the archive's bytes as `source` (a raw reader) gives them. It reads every
// member of the stream and then nothing but the zero bytes that gzip and Python's gzip allow as
// padding; anything else after the stream, or bytes that do not start one, makes the archive
// unreadable, where libarchive's own decoder would pass over them.
class GzipInflater {
public:
    enum class Read : std::uint8_t { Data, End, Failed };

    explicit GzipInflater(struct archive* source) : source_(source) {}
    ~GzipInflater()
    {
        if (initialised_)
            ::inflateEnd(&z_);
    }
    GzipInflater(GzipInflater const&) = delete;
    GzipInflater& operator=(GzipInflater const&) = delete;

    // The next decompressed bytes, valid until the next call.
    Read next(char const** out, std::size_t* size)
    {
        for (;;) {
            if (state_ == State::Done)
                return Read::End;
            if (state_ == State::Failed)
                return Read::Failed;
            if (z_.avail_in == 0 && !input_end_ && !fill())
                return Read::Failed;
            if (state_ == State::Between || state_ == State::Padding) {
                if (z_.avail_in == 0) {
                    if (input_end_)
                        state_ = State::Done;
                    continue;
                }
                if (state_ == State::Between && *z_.next_in != 0) {
                    ::inflateReset(&z_);
                    header_ = {};
                    ::inflateGetHeader(&z_, &header_);
                    state_ = State::Member;
                    continue;
                }
                while (z_.avail_in > 0 && *z_.next_in == 0) {
                    ++z_.next_in;
                    --z_.avail_in;
                }
                state_ = State::Padding;
                if (z_.avail_in > 0)
                    return fail("bytes follow the gzip stream", Unreadable::Yes);
                continue;
            }
            if (z_.avail_in == 0 && input_end_) {
                if (!started_ || header_.done != 1)
                    return fail(members_ > 0 ? "bytes follow the gzip stream" : "the archive is not gzip", Unreadable::Yes);
                return fail("the gzip stream is cut short", Unreadable::No);
            }
            if (!initialised_) {
                // 16 + the largest window: a gzip wrapper only, never raw deflate or zlib.
                if (::inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK)
                    return fail("cannot start the gzip decoder", Unreadable::No);
                initialised_ = true;
                ::inflateGetHeader(&z_, &header_);
            }
            started_ = true;
            z_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
            z_.avail_out = static_cast<uInt>(buffer_.size());
            int const status = ::inflate(&z_, Z_NO_FLUSH);
            std::size_t const produced = buffer_.size() - z_.avail_out;
            if (status == Z_STREAM_END) {
                state_ = State::Between;
                ++members_;
            } else if (status != Z_OK && status != Z_BUF_ERROR) {
                // A member whose header is not read whole (zlib marks a wrong one -1) is no gzip.
                if (header_.done != 1)
                    return fail(members_ == 0 ? "the archive is not gzip" : "bytes follow the gzip stream", Unreadable::Yes);
                return fail(z_.msg != nullptr ? z_.msg : "damaged gzip data", Unreadable::No);
            }
            if (produced > 0) {
                *out = buffer_.data();
                *size = produced;
                return Read::Data;
            }
        }
    }

    std::string const& error() const { return error_; }
    // The failure was no gzip stream at all, or bytes after it, rather than damaged data.
    bool unreadable() const { return unreadable_; }

private:
    enum class State : std::uint8_t { Member, Between, Padding, Done, Failed };
    enum class Unreadable : bool { No, Yes };

    bool fill()
    {
        for (;;) {
            void const* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            int const status = archive_read_data_block(source_, &block, &size, &offset);
            if (status == ARCHIVE_EOF) {
                input_end_ = true;
                return true;
            }
            if (status != ARCHIVE_OK) {
                fail(archive_error_text(source_), Unreadable::No);
                return false;
            }
            if (size == 0)
                continue;
            z_.next_in = static_cast<Bytef*>(const_cast<void*>(block));
            z_.avail_in = static_cast<uInt>(size);
            return true;
        }
    }
    Read fail(std::string text, Unreadable unreadable)
    {
        error_ = std::move(text);
        unreadable_ = unreadable == Unreadable::Yes;
        state_ = State::Failed;
        return Read::Failed;
    }

    struct archive* source_;
    z_stream z_{};
    gz_header header_{};
    bool initialised_ = false;
    bool started_ = false;
    bool input_end_ = false;
    std::uint64_t members_ = 0;
    State state_ = State::Member;
    std::string error_;
    bool unreadable_ = false;
    std::vector<char> buffer_ = std::vector<char>(file_read_block_bytes);
};

// The decompressed tar stream between the gzip reader and the tar reader, kept from where the tar
// reader may still read, so that each entry's headers can be read again: libarchive gives an
// entry's kind from its own mapping (an unknown flag becomes a regular file, a global header is
// skipped), while the rules judge the type flag itself.
struct TarTee {
    GzipInflater* gzip = nullptr;
    struct archive* tar = nullptr;
    std::string kept; // the stream from kept_start to chunk_start
    std::uint64_t kept_start = 0;
    char const* chunk = nullptr; // the gzip reader's last block, not copied yet
    std::uint64_t chunk_start = 0;
    std::uint64_t end = 0;
    // While a header is read, everything from where it starts is kept; otherwise from where the
    // tar reader has consumed to.
    bool in_header = true;
    std::uint64_t header_start = 0;
    // What the stream may decode to, headers and entries passed over included; passing it fails
    // the read, and `over_bound` says why.
    std::uint64_t bound = UINT64_MAX;
    bool over_bound = false;

    void keep_from(std::uint64_t low)
    {
        low = std::clamp(low, kept_start, end);
        kept.erase(0, static_cast<std::size_t>(std::min<std::uint64_t>(low - kept_start, kept.size())));
        std::uint64_t const from = std::max(low, chunk_start);
        if (from < end)
            kept.append(chunk + (from - chunk_start), static_cast<std::size_t>(end - from));
        kept_start = low;
        chunk = nullptr;
        chunk_start = end;
    }
    // Copies n bytes of the stream at `at`; false when they are not held.
    bool read(std::uint64_t at, char* out, std::size_t n) const
    {
        if (at < kept_start || at + n > end)
            return false;
        for (std::size_t done = 0; done < n; ++done) {
            std::uint64_t const offset = at + done;
            out[done] = offset < chunk_start ? kept[static_cast<std::size_t>(offset - kept_start)] : chunk[offset - chunk_start];
        }
        return true;
    }
};

la_ssize_t tee_read(struct archive* tar, void* client, void const** buffer)
{
    auto& tee = *static_cast<TarTee*>(client);
    la_int64_t const consumed = tee.in_header ? -1 : archive_filter_bytes(tar, 0);
    tee.keep_from(consumed < 0 ? tee.header_start : static_cast<std::uint64_t>(consumed));
    char const* block = nullptr;
    std::size_t size = 0;
    switch (tee.gzip->next(&block, &size)) {
    case GzipInflater::Read::End: return 0;
    case GzipInflater::Read::Failed: archive_set_error(tar, EIO, "%s", tee.gzip->error().c_str()); return -1;
    case GzipInflater::Read::Data: break;
    }
    if (size > tee.bound - std::min(tee.end, tee.bound)) {
        tee.over_bound = true;
        archive_set_error(tar, EFBIG, "the archive decodes to more than its bound");
        return -1;
    }
    tee.chunk = block;
    tee.chunk_start = tee.end;
    tee.end += size;
    *buffer = block;
    return static_cast<la_ssize_t>(size);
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

EntryKind entry_kind(struct archive_entry* entry, char flag)
{
    auto const type = archive_entry_filetype(entry);
    bool const plain = archive_entry_hardlink(entry) == nullptr && archive_entry_sparse_count(entry) == 0;
    switch (flag) {
    case '0':
    case '\0':
        // A regular file named with a trailing "/" is read as a directory, as old writers meant.
        if (type == AE_IFDIR && plain)
            return EntryKind::Directory;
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
    // `decoded_bound` bounds what the gzip stream may decode to, headers and entries passed over
    // included.
    template <class Open>
    static std::expected<std::unique_ptr<TarStream>, ArchiveFailure> open(Open open, std::uint64_t decoded_bound)
    {
        std::unique_ptr<TarStream> stream(new TarStream);
        stream->gzip_.reset(archive_read_new());
        stream->tar_.reset(archive_read_new());
        if (!stream->gzip_ || !stream->tar_)
            return std::unexpected(failure(ArchiveFault::EntryInvalid, "cannot allocate the archive reader"));
        // The bytes as they stand: our own inflater decodes them and sees that they are one
        // whole gzip stream.
        struct archive* const source = stream->gzip_.get();
        archive_read_support_format_raw(source);
        struct archive_entry* whole = nullptr;
        if (open(source) != ARCHIVE_OK)
            return std::unexpected(failure(ArchiveFault::Unreadable, archive_error_text(source)));
        if (archive_read_next_header(source, &whole) != ARCHIVE_OK) {
            // The raw reader finds no bytes at all.
            return std::unexpected(failure(ArchiveFault::Unreadable, "the archive is not gzip"));
        }
        stream->inflater_.emplace(source);
        stream->tee_.gzip = &*stream->inflater_;
        stream->tee_.tar = stream->tar_.get();
        stream->tee_.bound = decoded_bound;
        archive_read_support_format_tar(stream->tar_.get());
        // Opening reads the first block already: a failure here is an archive that cannot be opened.
        if (archive_read_open(stream->tar_.get(), &stream->tee_, nullptr, &tee_read, nullptr) != ARCHIVE_OK) {
            auto const& decoder = stream->inflater_->error();
            return std::unexpected(
                failure(ArchiveFault::Unreadable, decoder.empty() ? archive_error_text(stream->tar_.get()) : decoder));
        }
        return stream;
    }

    struct archive* reader() const { return tar_.get(); }
    // A read failed because the stream decoded to more than its bound.
    bool over_bound() const { return tee_.over_bound; }

    // The next entry, its path checked to be UTF-8; none at the end of the archive. An entry whose
    // data would take the stream past its decoded bound is ExtractedSizeExceeded before any of
    // that data is decoded, whether the entry is taken or passed over. The gzip
    // stream after the tar's end is decoded to the stream's own end, and passing `allowance`
    // bytes there (what the limits leave), beside the padding of one tar record, is
    // ExtractedSizeExceeded: nothing else counts them.
    std::expected<std::optional<TarItem>, ArchiveFailure> next(std::uint64_t allowance)
    {
        if (!pending_.empty()) {
            folded_ = std::move(pending_.front());
            pending_.erase(pending_.begin());
            return TarItem{nullptr, folded_, EntryKind::Other, false};
        }
        if (waiting_) {
            waiting_ = false;
            return *std::exchange(item_, std::nullopt);
        }
        if (at_end_)
            return std::nullopt;
        struct archive* const tar = tar_.get();
        if (started_ && archive_read_data_skip(tar) != ARCHIVE_OK)
            return std::unexpected(read_failure(archive_error_text(tar)));
        bool const first = !started_;
        la_int64_t const consumed = archive_filter_bytes(tar, 0);
        tee_.header_start = consumed < 0 ? tee_.kept_start : static_cast<std::uint64_t>(consumed);
        tee_.in_header = true;
        struct archive_entry* entry = nullptr;
        int const status = archive_read_next_header(tar, &entry);
        started_ = true;
        if (status == ARCHIVE_EOF) {
            at_end_ = true;
            if (auto read = read_headers(true, nullptr); !read)
                return std::unexpected(std::move(read).error());
            // The rest of the stream is read too, so that bytes after it are found.
            auto const read_to = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_filter_bytes(tar, 0), 0));
            std::uint64_t past_end = tee_.end - std::min(read_to, tee_.end);
            std::uint64_t const bound = allowance > UINT64_MAX - tar_record ? UINT64_MAX : allowance + tar_record;
            std::uint64_t decoded = tee_.end;
            char const* block = nullptr;
            std::size_t size = 0;
            GzipInflater::Read drained = GzipInflater::Read::Data;
            while (past_end <= bound && decoded <= tee_.bound && drained == GzipInflater::Read::Data) {
                drained = inflater_->next(&block, &size);
                if (drained == GzipInflater::Read::Data) {
                    past_end += size;
                    decoded += size;
                }
            }
            if (past_end > bound || decoded > tee_.bound)
                return std::unexpected(failure(ArchiveFault::ExtractedSizeExceeded,
                                               "the gzip stream goes on past the tar's end beyond the size limit"));
            if (drained == GzipInflater::Read::Failed)
                return std::unexpected(read_failure(inflater_->error()));
            return next(allowance);
        }
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            // No first header: whatever the gzip stream holds is not a tar archive.
            if (first && !inflater_->unreadable())
                return std::unexpected(failure(ArchiveFault::Unreadable, archive_error_text(tar)));
            return std::unexpected(read_failure(archive_error_text(tar)));
        }
        char const* raw_path = archive_entry_pathname(entry);
        std::string_view path = raw_path != nullptr ? std::string_view{raw_path} : std::string_view{};
        if (raw_path == nullptr || !is_valid_utf8(path)) {
            std::string cause = status == ARCHIVE_WARN ? archive_error_text(tar) : "the entry's path is not valid UTF-8";
            return std::unexpected(ArchiveFailure{ArchiveFault::PathInvalid, std::move(cause), {}});
        }
        if (status != ARCHIVE_OK) {
            // Other warnings (an unknown PAX keyword, say) are faults too: nothing half-understood is read.
            return std::unexpected(failure(ArchiveFault::EntryInvalid, archive_error_text(tar)));
        }
        char flag = 0;
        if (auto read = read_headers(false, &flag); !read)
            return std::unexpected(std::move(read).error());
        // The tar reader gives PAX names in Unicode's composed form; names are their bytes as
        // stored, so a decomposed name and its composed twin stay two paths.
        if (pax_path_) {
            if (pax_path_->find('\0') != std::string::npos || !is_valid_utf8(*pax_path_))
                return std::unexpected(ArchiveFailure{ArchiveFault::PathInvalid, "the entry's path is not valid UTF-8", {}});
            archive_entry_copy_pathname(entry, pax_path_->c_str());
            path = archive_entry_pathname(entry);
        }
        if (pax_link_ && pax_link_->find('\0') == std::string::npos) {
            if (archive_entry_symlink(entry) != nullptr)
                archive_entry_copy_symlink(entry, pax_link_->c_str());
            else if (archive_entry_hardlink(entry) != nullptr)
                archive_entry_copy_hardlink(entry, pax_link_->c_str());
        }
        if (own_data_end_ > tee_.bound) {
            return std::unexpected(ArchiveFailure{ArchiveFault::ExtractedSizeExceeded,
                                                  "the archive decodes to more than its bound", std::string(path), false,
                                                  std::string(path)});
        }
        TarItem item{entry, path, entry_kind(entry, flag), is_link_entry(entry) || flag == '1' || flag == '2'};
        if (!pending_.empty()) {
            item_ = item;
            waiting_ = true;
            return next(allowance);
        }
        return item;
    }

private:
    TarStream() = default;

    // Reads again the headers from where the last one started: the records folded into the entry,
    // then the entry's own header, whose flag is stored in `flag`; at the end of the archive, the
    // folded records before it. Records of their own are queued as entries.
    std::expected<void, ArchiveFailure> read_headers(bool at_end, char* flag)
    {
        std::uint64_t at = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_read_header_position(tar_.get()), 0));
        char header[tar_block];
        pax_path_.reset();
        pax_link_.reset();
        // The tar reader allows 32 records in one entry's headers.
        for (int record = 0; record < 40; ++record) {
            if (!tee_.read(at, header, tar_block)) {
                if (at_end)
                    break;
                return std::unexpected(failure(ArchiveFault::EntryInvalid, "the entry's header cannot be read again"));
            }
            if (std::all_of(header, header + tar_block, [](char c) { return c == '\0'; })) {
                if (at_end)
                    break;
                return std::unexpected(failure(ArchiveFault::EntryInvalid, "the entry's header cannot be read again"));
            }
            char const type = header[156];
            if (!belongs_to_next_entry(type) && !folded_entry(type)) {
                if (at_end)
                    break;
                *flag = type;
                // What decoding the entry's data takes the stream to: its header's own size field,
                // the bytes stored whatever the entry's kind.
                auto const stored = header_size(header).value_or(UINT64_MAX);
                std::uint64_t const blocks = stored / tar_block + (stored % tar_block != 0 ? 1 : 0);
                std::uint64_t const after = at + tar_block;
                own_data_end_ = blocks > (UINT64_MAX - after) / tar_block ? UINT64_MAX : after + blocks * tar_block;
                tee_.in_header = false;
                return {};
            }
            if (folded_entry(type))
                pending_.push_back(header_name(header));
            auto const size = header_size(header);
            if (!size)
                return std::unexpected(failure(ArchiveFault::EntryInvalid, "a header's size cannot be read"));
            if ((type == 'x' || type == 'X') && !at_end) {
                std::string records(static_cast<std::size_t>(std::min<std::uint64_t>(*size, max_pax_header_bytes)), '\0');
                if (*size > max_pax_header_bytes || !tee_.read(at + tar_block, records.data(), records.size()) ||
                    !read_pax_names(records))
                    return std::unexpected(failure(ArchiveFault::EntryInvalid, "a PAX header cannot be read again"));
            }
            // The tar reader skips a volume header's data-less block only.
            at += tar_block + (type == 'V' ? 0 : (*size + tar_block - 1) / tar_block * tar_block);
        }
        if (!at_end)
            return std::unexpected(failure(ArchiveFault::EntryInvalid, "the entry's header cannot be read again"));
        tee_.in_header = false;
        return {};
    }

    // The "path" and "linkpath" records of a PAX header's "LENGTH KEY=VALUE\n" records, as
    // stored; false when the records do not parse.
    bool read_pax_names(std::string_view records)
    {
        while (!records.empty()) {
            std::size_t const space = records.find(' ');
            if (space == 0 || space == std::string_view::npos || space > 20)
                return false;
            std::uint64_t length = 0;
            for (char c : records.substr(0, space)) {
                if (c < '0' || c > '9')
                    return false;
                length = length * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (length <= space + 1 || length > records.size() || records[length - 1] != '\n')
                return false;
            std::string_view const record = records.substr(space + 1, length - space - 2);
            std::size_t const equals = record.find('=');
            if (equals == std::string_view::npos)
                return false;
            std::string_view const key = record.substr(0, equals);
            if (key == "path")
                pax_path_ = std::string(record.substr(equals + 1));
            else if (key == "linkpath")
                pax_link_ = std::string(record.substr(equals + 1));
            records.remove_prefix(length);
        }
        return true;
    }

    // A failure of the tar reader or below it: the gzip stream's own, where it failed.
    ArchiveFailure read_failure(std::string tar_text) const
    {
        if (tee_.over_bound)
            return failure(ArchiveFault::ExtractedSizeExceeded, std::move(tar_text));
        if (inflater_ && inflater_->unreadable())
            return failure(ArchiveFault::Unreadable, inflater_->error());
        return failure(ArchiveFault::EntryInvalid, std::move(tar_text));
    }

    // The tar reader holds an entry's headers in memory, PAX ones up to this size.
    static constexpr std::uint64_t max_pax_header_bytes = 1 << 20;

    using Reader = std::unique_ptr<struct archive, int (*)(struct archive*)>;
    Utf8CharacterType character_type_;
    Reader gzip_{nullptr, &archive_read_free};
    std::optional<GzipInflater> inflater_;
    Reader tar_{nullptr, &archive_read_free};
    TarTee tee_;
    std::optional<std::string> pax_path_; // the entry's names in its PAX header, as stored
    std::optional<std::string> pax_link_;
    std::vector<std::string> pending_; // names of folded records of their own, in order
    std::string folded_;
    std::optional<TarItem> item_;
    std::uint64_t own_data_end_ = 0; // where the last entry's data ends in the decoded stream
    bool waiting_ = false;
    bool started_ = false;
    bool at_end_ = false;
};

// An archive file, attached to a reader by name.
struct ArchiveFile {
    std::filesystem::path const& path;
    int operator()(struct archive* reader) const
    {
        return archive_read_open_filename(reader, path.c_str(), file_read_block_bytes);
    }
};

std::uint32_t le16(unsigned char const* p) { return p[0] | (std::uint32_t{p[1]} << 8); }
std::uint32_t le32(unsigned char const* p) { return le16(p) | (le16(p + 2) << 16); }
std::uint64_t le64(unsigned char const* p) { return le32(p) | (std::uint64_t{le32(p + 4)} << 32); }

bool read_at(int fd, std::uint64_t at, void* out, std::size_t size)
{
    auto* bytes = static_cast<char*>(out);
    while (size > 0) {
        ssize_t const n = ::pread(fd, bytes, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

// What the zip reader hides of an entry: its mode as recorded (the reader makes a FIFO a regular
// file) and where its local header lies, for its name's bytes (the reader composes UTF-8 names).
struct ZipRecord {
    std::uint64_t local_header = 0;
    std::uint32_t mode = 0;
    bool unix_mode = false;
};

// The central directory's records in the order of their local headers, the order the zip reader
// gives entries in. Offsets are corrected for bytes before the archive as the reader corrects them.
std::expected<std::vector<ZipRecord>, ArchiveFailure> read_zip_directory(int fd)
{
    auto const unreadable = [](std::string text) { return std::unexpected(failure(ArchiveFault::Unreadable, std::move(text))); };
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return unreadable(os_error_text(errno));
    auto const file_size = static_cast<std::uint64_t>(info.st_size);
    std::size_t const tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, 22 + 65535));
    std::vector<unsigned char> tail(tail_size);
    if (tail_size < 22 || !read_at(fd, file_size - tail_size, tail.data(), tail_size))
        return unreadable("the archive is not zip");
    std::size_t end = tail_size - 22 + 1;
    while (end > 0 && std::memcmp(tail.data() + end - 1, "PK\5\6", 4) != 0)
        --end;
    if (end == 0)
        return unreadable("the archive is not zip");
    std::size_t const eocd = end - 1;
    std::uint64_t const eocd_at = file_size - tail_size + eocd;
    std::uint64_t cd_size = le32(tail.data() + eocd + 12);
    std::uint64_t cd_offset = le32(tail.data() + eocd + 16);
    std::uint64_t cd_start = eocd_at - std::min(cd_size, eocd_at);
    std::uint64_t cd_end = eocd_at;
    if (eocd >= 20 && std::memcmp(tail.data() + eocd - 20, "PK\6\7", 4) == 0) {
        unsigned char record[56];
        std::uint64_t const at = le64(tail.data() + eocd - 20 + 8);
        if (!read_at(fd, at, record, sizeof record) || std::memcmp(record, "PK\6\6", 4) != 0)
            return unreadable("the zip64 directory cannot be read");
        cd_size = le64(record + 40);
        cd_offset = le64(record + 48);
        cd_start = cd_offset;
        cd_end = at;
    }
    std::uint64_t const correction = cd_start - std::min(cd_offset, cd_start);
    if (cd_start > cd_end || cd_end - cd_start > (std::uint64_t{1} << 32))
        return unreadable("the zip directory cannot be read");
    std::vector<unsigned char> directory(static_cast<std::size_t>(cd_end - cd_start));
    if (!read_at(fd, cd_start, directory.data(), directory.size()))
        return unreadable("the zip directory cannot be read");
    std::vector<ZipRecord> records;
    std::size_t at = 0;
    while (at + 46 <= directory.size() && std::memcmp(directory.data() + at, "PK\1\2", 4) == 0) {
        unsigned char const* const p = directory.data() + at;
        std::size_t const name = le16(p + 28), extra = le16(p + 30), comment = le16(p + 32);
        if (at + 46 + name + extra + comment > directory.size())
            return unreadable("the zip directory cannot be read");
        std::uint64_t offset = le32(p + 42);
        if (offset == 0xffffffff) {
            // The zip64 field holds, in order, only the values whose 32-bit fields are full.
            for (std::size_t field = 0; field + 4 <= extra;) {
                unsigned char const* const x = p + 46 + name + field;
                std::size_t const length = le16(x + 2);
                if (le16(x) == 0x0001) {
                    std::size_t skip = (le32(p + 24) == 0xffffffff ? 8 : 0) + (le32(p + 20) == 0xffffffff ? 8 : 0);
                    if (skip + 8 > length || field + 4 + length > extra)
                        return unreadable("the zip directory cannot be read");
                    offset = le64(x + 4 + skip);
                }
                field += 4 + length;
            }
        }
        records.push_back({offset + correction, le32(p + 38) >> 16, p[5] == 3});
        at += 46 + name + extra + comment;
    }
    std::sort(
        records.begin(), records.end(), [](auto const& a, auto const& b) { return a.local_header < b.local_header; });
    auto const twice = std::adjacent_find(records.begin(), records.end(),
                                          [](auto const& a, auto const& b) { return a.local_header == b.local_header; });
    if (twice != records.end())
        return unreadable("two zip entries share one local header");
    return records;
}

// A zip reader over an archive file, with the tar stream's view of each entry. A zip has no type
// flags: an entry's kind is the mode its central directory records.
class ZipStream {
public:
    // Entries passed over are seeked past, not decoded, so no decoded bound is needed.
    static std::expected<std::unique_ptr<ZipStream>, ArchiveFailure> open(ArchiveFile const& file,
                                                                         std::uint64_t /*decoded_bound*/)
    {
        std::unique_ptr<ZipStream> stream(new ZipStream);
        stream->zip_.reset(archive_read_new());
        if (!stream->zip_)
            return std::unexpected(failure(ArchiveFault::EntryInvalid, "cannot allocate the archive reader"));
        archive_read_support_format_zip(stream->zip_.get());
        if (file(stream->zip_.get()) != ARCHIVE_OK)
            return std::unexpected(failure(ArchiveFault::Unreadable, archive_error_text(stream->zip_.get())));
        stream->fd_ = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (stream->fd_ < 0)
            return std::unexpected(failure(ArchiveFault::Unreadable, os_error_text(errno)));
        auto records = read_zip_directory(stream->fd_);
        if (!records)
            return std::unexpected(std::move(records).error());
        stream->records_ = std::move(*records);
        return stream;
    }
    ~ZipStream()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ZipStream(ZipStream const&) = delete;
    ZipStream& operator=(ZipStream const&) = delete;

    struct archive* reader() const { return zip_.get(); }
    bool over_bound() const { return false; }

    // The next entry, its path checked to be UTF-8; none at the end of the archive. Nothing is
    // decoded past a zip's last entry, so no allowance is needed there.
    std::expected<std::optional<TarItem>, ArchiveFailure> next(std::uint64_t /*allowance*/)
    {
        struct archive* const zip = zip_.get();
        struct archive_entry* entry = nullptr;
        int const status = archive_read_next_header(zip, &entry);
        if (status == ARCHIVE_EOF) {
            if (next_record_ != records_.size())
                return std::unexpected(failure(ArchiveFault::EntryInvalid, "the zip directory names entries not read"));
            return std::nullopt;
        }
        bool const first = next_record_ == 0;
        if (status == ARCHIVE_OK || status == ARCHIVE_WARN) {
            if (auto stored = read_stored_name(entry); !stored)
                return std::unexpected(std::move(stored).error());
        }
        char const* raw_path = status == ARCHIVE_OK ? archive_entry_pathname(entry) : nullptr;
        std::string_view const path = raw_path != nullptr ? std::string_view{raw_path} : std::string_view{};
        if (status == ARCHIVE_WARN || (status == ARCHIVE_OK && (raw_path == nullptr || !is_valid_utf8(path)))) {
            std::string cause = status == ARCHIVE_WARN ? archive_error_text(zip) : "the entry's path is not valid UTF-8";
            return std::unexpected(ArchiveFailure{ArchiveFault::PathInvalid, std::move(cause), {}});
        }
        if (status != ARCHIVE_OK) {
            return std::unexpected(
                failure(first ? ArchiveFault::Unreadable : ArchiveFault::EntryInvalid, archive_error_text(zip)));
        }
        bool const plain = archive_entry_hardlink(entry) == nullptr && archive_entry_sparse_count(entry) == 0;
        EntryKind kind = EntryKind::Other;
        switch (archive_entry_filetype(entry)) {
        case AE_IFREG: kind = plain && archive_entry_symlink(entry) == nullptr ? EntryKind::File : EntryKind::Other; break;
        case AE_IFDIR: kind = plain ? EntryKind::Directory : EntryKind::Other; break;
        case AE_IFLNK: kind = plain ? EntryKind::Symlink : EntryKind::Other; break;
        default: break;
        }
        // A type the recorded mode names that the reader turned into another (a FIFO into a file).
        auto const recorded = records_[next_record_ - 1];
        auto const type = recorded.mode & AE_IFMT;
        if (recorded.unix_mode && type != 0 && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            kind = EntryKind::Other;
        return TarItem{entry, path, kind, is_link_entry(entry)};
    }

private:
    ZipStream() = default;

    // Puts the entry's name as its local header stores it (or its Unicode path field, when that
    // field's checksum matches the name) in place of the reader's composed one. The local header
    // is the next record's, checked by where the reader stands after it.
    std::expected<void, ArchiveFailure> read_stored_name(struct archive_entry* entry)
    {
        auto const again = [] { return failure(ArchiveFault::EntryInvalid, "the entry's header cannot be read again"); };
        if (next_record_ >= records_.size())
            return std::unexpected(again());
        std::uint64_t const at = records_[next_record_++].local_header;
        unsigned char header[30];
        if (!read_at(fd_, at, header, sizeof header) || std::memcmp(header, "PK\3\4", 4) != 0)
            return std::unexpected(again());
        std::size_t const name_size = le16(header + 26), extra_size = le16(header + 28);
        std::string name(name_size, '\0');
        std::vector<unsigned char> extra(extra_size);
        if (!read_at(fd_, at + 30, name.data(), name_size) || !read_at(fd_, at + 30 + name_size, extra.data(), extra_size))
            return std::unexpected(again());
        auto const header_end = static_cast<la_int64_t>(at + 30 + name_size + extra_size);
        la_int64_t const now = archive_filter_bytes(zip_.get(), 0);
        // A link's target is read with its header.
        if (now != header_end && !(archive_entry_filetype(entry) == AE_IFLNK && now > header_end))
            return std::unexpected(again());
        for (std::size_t field = 0; field + 4 <= extra.size();) {
            std::size_t const length = le16(extra.data() + field + 2);
            if (field + 4 + length > extra.size())
                break;
            unsigned char const* const data = extra.data() + field + 4;
            auto const checksum = ::crc32(0, reinterpret_cast<Bytef const*>(name.data()), static_cast<uInt>(name.size()));
            if (le16(extra.data() + field) == 0x7075 && length >= 5 && data[0] == 1 && le32(data + 1) == checksum) {
                name.assign(reinterpret_cast<char const*>(data + 5), length - 5);
                break;
            }
            field += 4 + length;
        }
        if (name.find('\0') != std::string::npos || !is_valid_utf8(name))
            return std::unexpected(ArchiveFailure{ArchiveFault::PathInvalid, "the entry's path is not valid UTF-8", {}});
        archive_entry_copy_pathname(entry, name.c_str());
        return {};
    }

    Utf8CharacterType character_type_;
    std::unique_ptr<struct archive, int (*)(struct archive*)> zip_{nullptr, &archive_read_free};
    int fd_ = -1;
    std::vector<ZipRecord> records_;
    std::size_t next_record_ = 0;
};

// What the rules do with an entry of this kind.
EntryAction entry_action(EntryKind kind, ArchiveRules const& rules)
{
    switch (kind) {
    case EntryKind::File: return EntryAction::Unpack;
    case EntryKind::Directory: return rules.table.directories;
    case EntryKind::Symlink: return rules.links == ArchiveLinks::ConfinedSymlinks ? EntryAction::Unpack : EntryAction::Refuse;
    case EntryKind::HardLink: return EntryAction::Refuse;
    case EntryKind::Other: break;
    }
    return rules.table.other;
}

// What the entries laid so far, by exact path, so that a later entry of a path can take the
// earlier one's place, and which of them are links, letter case ignored in case the target
// folder's file system ignores it. The links are kept as a tree of their lower-cased segments, so
// that the folders above an entry are looked up one segment at a time: a path of many segments
// costs its length, not its length times its segments.
class LaidPaths {
public:
    std::optional<EntryKind> at(std::string const& key) const
    {
        auto const found = laid_.find(key);
        return found == laid_.end() ? std::nullopt : std::optional{found->second};
    }
    // Whether a link laid so far stands at one of the folders above the last segment.
    bool through_link(std::span<std::string const> segments) const
    {
        if (links_laid_ == 0)
            return false;
        std::size_t node = 0;
        for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
            auto const found = children_.find(edge(node, segments[i]));
            if (found == children_.end())
                return false;
            node = found->second;
            if (links_at_[node] > 0)
                return true;
        }
        return false;
    }
    void lay(std::string const& key, EntryKind kind)
    {
        if (laid_.try_emplace(key, kind).second && kind == EntryKind::Symlink)
            count_link(key, +1);
    }
    // What stood at `key` was taken away, with everything below it.
    void forget(std::string const& key)
    {
        auto const drop = [this](std::map<std::string, EntryKind>::iterator at) {
            if (at->second == EntryKind::Symlink)
                count_link(at->first, -1);
            return laid_.erase(at);
        };
        if (auto const found = laid_.find(key); found != laid_.end())
            drop(found);
        std::string const below = key + '/';
        for (auto at = laid_.lower_bound(below); at != laid_.end() && at->first.starts_with(below);)
            at = drop(at);
    }

private:
    // A child's name in the tree: its parent's number and its own lower-cased segment.
    static std::string edge(std::size_t parent, std::string_view segment)
    {
        return std::to_string(parent) + '/' + ascii_lowercase(segment);
    }
    void count_link(std::string_view key, int step)
    {
        std::size_t node = 0;
        std::size_t start = 0;
        while (start <= key.size()) {
            auto end = key.find('/', start);
            if (end == std::string_view::npos)
                end = key.size();
            auto [found, added] = children_.try_emplace(edge(node, key.substr(start, end - start)), links_at_.size());
            if (added)
                links_at_.push_back(0);
            node = found->second;
            start = end + 1;
        }
        links_at_[node] += step;
        links_laid_ += step;
    }

    std::map<std::string, EntryKind> laid_;
    std::unordered_map<std::string, std::size_t> children_;
    std::vector<int> links_at_ = std::vector<int>(1); // per node: the links laid at its path
    int links_laid_ = 0;
};

// The steps shared by every form: `open` attaches the source to the reader, `select` answers the
// path under target of an entry to keep, or none to skip it unread.
template <class Stream, class Open, class Select>
std::expected<std::uint64_t, ArchiveFailure> extract_entries(Open open, std::filesystem::path const& target,
                                                             ArchiveRules const& rules, ArchiveLimits const& limits,
                                                             Select select, EntryAction links_elsewhere = EntryAction::Ignore)
{
    auto opened = Stream::open(open, limits.max_decoded_bytes);
    if (!opened)
        return std::unexpected(std::move(opened).error());
    Stream& stream = **opened;
    struct archive* const reader = stream.reader();
    LaidPaths laid;

    std::uint64_t selected = 0;
    std::uint64_t entries = 0;
    std::uint64_t files = 0;
    std::uint64_t total = 0;
    std::unordered_set<std::string> keys; // the paths entries named, as rules that refuse repeats compare them
    // Adds an entry's declared data to the running total, which the limit bounds.
    auto const weigh = [&](struct archive_entry* entry) -> std::expected<void, ArchiveFault> {
        bool const sized = entry != nullptr && archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0;
        auto const size = sized ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
        if (total > UINT64_MAX - size)
            return std::unexpected(ArchiveFault::SizeOverflow);
        total += size;
        if (total > limits.max_total_bytes)
            return std::unexpected(ArchiveFault::ExtractedSizeExceeded);
        return {};
    };
    for (;;) {
        auto next = stream.next(limits.max_total_bytes - total);
        if (!next)
            return std::unexpected(std::move(next).error());
        if (!*next)
            return selected;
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
            // Its data is decoded to pass it over, so it weighs with the files.
            if (auto weighed = weigh(item.entry); !weighed)
                return fail(weighed.error());
            continue;
        }
        if (++entries > limits.max_entries)
            return fail(ArchiveFault::EntryLimitExceeded);
        if (action == EntryAction::Refuse) {
            auto unsafe = fail(ArchiveFault::EntryTypeUnsafe);
            unsafe.error().link = item.link;
            return unsafe;
        }
        struct archive_entry* const entry = item.entry;
        bool const is_link = item.kind == EntryKind::Symlink;
        bool const is_directory = item.kind == EntryKind::Directory;
        auto const segments = split_portable_relative_path(*kept, rules.leading_dot);
        if (!segments)
            return fail(ArchiveFault::PathTraversal);
        if (segments->empty()) {
            if (is_link)
                return fail(ArchiveFault::PathTraversal);
            if (auto weighed = weigh(entry); !weighed)
                return fail(weighed.error());
            continue; // the target folder itself, which the caller made
        }
        // Every folder above the entry must be a real one: a link the archive made could point
        // anywhere its target says, and nothing is written through one.
        if (laid.through_link(*segments))
            return fail(ArchiveFault::ThroughLink);
        std::string key;
        for (auto const& segment : *segments) {
            if (!key.empty())
                key += '/';
            key += segment;
        }
        std::filesystem::path const destination = target / key;
        std::error_code ec;
        if (rules.repeats != RepeatedPaths::Replace) {
            if (!keys.insert(rules.repeats == RepeatedPaths::RefuseIgnoringCase ? ascii_lowercase(key) : key).second)
                return fail(ArchiveFault::DuplicatePath);
        } else if (auto const earlier = laid.at(key); earlier && !(is_directory && *earlier == EntryKind::Directory)) {
            // The later entry takes the earlier one's place, whatever either is: a folder goes
            // with its content, a link by itself (never what it names), and nothing is written
            // into what stood there. A folder over a folder keeps what lies in it.
            std::filesystem::remove_all(destination, ec);
            if (ec)
                return fail(ArchiveFault::UnpackFailed, os_error_text(ec.value()));
            laid.forget(key);
        }
        if (is_link) {
            char const* raw_target = archive_entry_symlink(entry);
            if (raw_target == nullptr || *raw_target == '\0')
                return fail(ArchiveFault::LinkTargetMissing);
            if (!is_valid_utf8(raw_target) || !link_target_confined(raw_target))
                return fail(ArchiveFault::LinkUnsafe);
            std::filesystem::create_directories(destination.parent_path(), ec);
            if (ec)
                return fail(ArchiveFault::ParentCreateFailed, os_error_text(ec.value()));
            if (::symlink(raw_target, destination.c_str()) != 0)
                return fail(ArchiveFault::UnpackFailed, os_error_text(errno));
            laid.lay(key, EntryKind::Symlink);
            continue;
        }
        if (is_directory) {
            std::filesystem::create_directories(destination, ec);
            if (ec)
                return fail(ArchiveFault::DirectoryCreateFailed, os_error_text(ec.value()));
            laid.lay(key, EntryKind::Directory);
            continue;
        }
        if (++files > limits.max_files)
            return fail(ArchiveFault::EntryLimitExceeded);
        if (archive_entry_size_is_set(entry) == 0 || archive_entry_size(entry) < 0)
            return fail(ArchiveFault::EntrySizeInvalid, "the entry declares no size");
        if (auto weighed = weigh(entry); !weighed)
            return fail(weighed.error());
        std::filesystem::create_directories(destination.parent_path(), ec);
        if (ec)
            return fail(ArchiveFault::ParentCreateFailed, os_error_text(ec.value()));
        if (auto written = write_file_entry(reader, entry, destination); !written) {
            if (stream.over_bound())
                return fail(ArchiveFault::ExtractedSizeExceeded, std::move(written.error().cause));
            return fail(written.error().fault, std::move(written.error().cause));
        }
        laid.lay(key, EntryKind::File);
    }
}

} // namespace

namespace {

auto from_memory(std::span<std::byte const> archive)
{
    return [archive](struct archive* reader) { return archive_read_open_memory(reader, archive.data(), archive.size()); };
}

std::optional<std::string_view> every_entry(std::string_view path) { return path; }

} // namespace

std::expected<void, ArchiveFailure> extract_tar_gz(std::span<std::byte const> archive, std::filesystem::path const& target,
                                                   ArchiveLimits const& limits)
{
    // Its archives come from a platform whose file systems ignore letter case.
    ArchiveRules const rules{.repeats = RepeatedPaths::RefuseIgnoringCase};
    auto extracted = extract_entries<TarStream>(from_memory(archive), target, rules, limits, &every_entry);
    if (!extracted)
        return std::unexpected(std::move(extracted).error());
    return {};
}

namespace {

// Every entry of an archive file, read by name as it streams by. A zip reader opened so seeks to
// its central directory, which holds the entries' modes and the sizes a streamed read may lack.
template <class Stream>
std::expected<void, ArchiveFailure> extract_file(std::filesystem::path const& archive, std::filesystem::path const& target,
                                                 ArchiveRules const& rules, ArchiveLimits const& limits)
{
    auto extracted = extract_entries<Stream>(ArchiveFile{archive}, target, rules, limits, &every_entry);
    if (!extracted)
        return std::unexpected(std::move(extracted).error());
    return {};
}

} // namespace

std::expected<void, ArchiveFailure> extract_tar_gz_file(std::filesystem::path const& archive, std::filesystem::path const& target,
                                                        ArchiveRules const& rules, ArchiveLimits const& limits)
{
    return extract_file<TarStream>(archive, target, rules, limits);
}

std::expected<void, ArchiveFailure> extract_zip_file(std::filesystem::path const& archive, std::filesystem::path const& target,
                                                     ArchiveRules const& rules, ArchiveLimits const& limits)
{
    return extract_file<ZipStream>(archive, target, rules, limits);
}

std::expected<std::uint64_t, ArchiveFailure> extract_tar_gz_selected(std::span<std::byte const> archive,
                                                                     std::filesystem::path const& target,
                                                                     ArchiveSelection const& selection, ArchiveRules const& rules,
                                                                     ArchiveLimits const& limits)
{
    return extract_entries<TarStream>(
        from_memory(archive), target, rules, limits,
        [&selection](std::string_view path) { return selected_rest(path, selection); }, selection.links_elsewhere);
}

std::expected<ArchiveFiles, ArchiveFailure> read_tar_gz_files(std::span<std::byte const> archive, std::size_t skip_leading,
                                                              ArchiveLimits const& limits)
{
    auto opened = TarStream::open(from_memory(archive), limits.max_decoded_bytes);
    if (!opened)
        return std::unexpected(std::move(opened).error());
    TarStream& stream = **opened;
    struct archive* const reader = stream.reader();
    ArchiveSelection const selection{skip_leading, {}};
    ArchiveFiles files;
    std::uint64_t entries = 0;
    std::uint64_t declared_total = 0;
    std::uint64_t inflated_total = 0;
    for (;;) {
        auto next = stream.next(limits.max_total_bytes - declared_total);
        if (!next)
            return std::unexpected(std::move(next).error());
        if (!*next)
            return files;
        TarItem const item = **next;
        struct archive_entry* const entry = item.entry;
        std::string_view const path = item.path;
        auto const rest = selected_rest(path, selection);
        auto const fail = [&](ArchiveFault fault, std::string cause = {}) {
            return std::unexpected(
                ArchiveFailure{fault, std::move(cause), std::string(path), false, std::string(rest.value_or(path))});
        };
        if (++entries > limits.max_entries)
            return fail(ArchiveFault::EntryLimitExceeded);
        if (item.link || item.kind == EntryKind::Symlink || item.kind == EntryKind::HardLink) {
            auto unsafe = fail(ArchiveFault::EntryTypeUnsafe);
            unsafe.error().link = true;
            return unsafe;
        }
        bool const is_file = item.kind == EntryKind::File;
        bool const sized = entry != nullptr && archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) >= 0;
        if (is_file && !sized)
            return fail(ArchiveFault::EntrySizeInvalid, "the entry declares no size");
        auto const size = sized ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
        // Counted before the path is looked at: a file whose path is then passed over weighs
        // too, and so does the data of an entry of another kind, which is decoded to pass it.
        if (declared_total > UINT64_MAX - size)
            return fail(ArchiveFault::SizeOverflow);
        declared_total += size;
        if (declared_total > limits.max_total_bytes)
            return fail(ArchiveFault::ExtractedSizeExceeded);
        if (!is_file)
            continue;
        if (!rest) {
            if (path.starts_with('/'))
                return fail(ArchiveFault::PathTraversal);
            continue; // nothing left after the skipped segments
        }
        auto const segments = split_portable_relative_path(*rest, LeadingDot::Drop);
        if (!segments)
            return fail(ArchiveFault::PathTraversal);
        if (segments->empty())
            continue;
        std::string key;
        for (auto const& segment : *segments) {
            if (!key.empty())
                key += '/';
            key += segment;
        }
        std::string data;
        data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, limits.max_total_bytes)) + 1);
        void const* block = nullptr;
        std::size_t block_size = 0;
        la_int64_t offset = 0;
        for (;;) {
            int const read = archive_read_data_block(reader, &block, &block_size, &offset);
            if (read == ARCHIVE_EOF)
                break;
            if (read != ARCHIVE_OK)
                return fail(stream.over_bound() ? ArchiveFault::ExtractedSizeExceeded : ArchiveFault::UnpackFailed,
                            archive_error_text(reader));
            // The inflated bytes are counted as they come, whatever the header claimed.
            inflated_total += block_size;
            if (data.size() + block_size > size)
                return fail(ArchiveFault::EntrySizeMismatch);
            if (inflated_total > limits.max_total_bytes)
                return fail(ArchiveFault::ExtractedSizeExceeded);
            data.append(static_cast<char const*>(block), block_size);
        }
        if (data.size() != size)
            return fail(ArchiveFault::EntrySizeMismatch);
        files.insert_or_assign(std::move(key), std::move(data));
        if (files.size() > limits.max_files)
            return fail(ArchiveFault::EntryLimitExceeded);
    }
}

} // namespace tarvex
